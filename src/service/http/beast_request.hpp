// A request as Beast parsed it, turned into the API's plain Request: the one
// conversion, for the server and for the fuzzer that drives the router with
// raw bytes. Included only where Beast is anyway (it is slow to compile).
#pragma once

#include <boost/beast/http.hpp>
#include <cctype>
#include <cstddef>
#include <string>

#include "service/http/message.hpp"

namespace kelbra::service::http {

// The most a request's header may take.
inline constexpr std::size_t kHeaderLimit = 8 * 1024;

inline Request plain_request(const boost::beast::http::request<boost::beast::http::string_body>& r) {
  Request out;
  out.method = std::string(r.method_string());
  out.target = std::string(r.target());
  for (const auto& f : r) {
    std::string name(f.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.headers.emplace_back(std::move(name), std::string(f.value()));
  }
  out.body = r.body();
  return out;
}

}  // namespace kelbra::service::http
