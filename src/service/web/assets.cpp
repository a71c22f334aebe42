// The web desk's page files as the server hands them out.
#include "service/web/assets.hpp"

#include <algorithm>

namespace kelbra::service::web {

const Asset* find_asset(std::string_view path) {
  auto all = assets();
  auto it = std::ranges::find(all, path, &Asset::path);
  return it == all.end() ? nullptr : &*it;
}

}  // namespace kelbra::service::web
