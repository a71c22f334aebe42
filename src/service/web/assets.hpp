// The page's files, embedded in the service at build time (embed.cmake), so
// the desk needs nothing beside the binary and fetches nothing at run time.
#pragma once

#include <span>
#include <string_view>

namespace kelbra::service::web {

struct Asset {
  std::string_view path;          // "/index.html", "/desk/assets/app.js"
  std::string_view content_type;  // with charset for text
  std::string_view body;
  std::string_view etag;  // a quoted digest of the body: a reload asks "changed?" and gets 304
};

std::span<const Asset> assets();
const Asset* find_asset(std::string_view path);

}  // namespace kelbra::service::web
