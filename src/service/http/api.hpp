// The HTTP API under /v1: the checks every request passes (Host, Origin,
// token), the routes, and the JSON errors that name the refused field.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "service/front_end.hpp"
#include "service/http/message.hpp"

namespace kelbra::service::http {

struct RouteInfo {
  std::string_view method;   // "GET", "POST", "DELETE"
  std::string_view path;     // "/v1/jobs/{id}"
  std::string_view summary;  // one line
};

// Every route the server answers, the WebSocket /v1/events among them.
const std::vector<RouteInfo>& routes();

// A JSON error: {"error": {"status", "code", "field", "message"}}.
Response error_response(int status, std::string_view code, std::string_view field, std::string_view message);

class Api {
 public:
  explicit Api(ServiceContext& ctx);

  Outcome handle(const Request& request);

  // Host, Origin and bearer token; the name of the token, or the response that
  // refuses the request. A WebSocket may carry its token as the subprotocol
  // "bearer.<token>", since browsers cannot set its headers.
  std::expected<std::string, Response> admit(const Request& request) const;
  // Whether what a request was admitted with still stands: the web desk's
  // session (not signed out, expired or revoked with its token), or the
  // bearer token (not revoked). An event stream is closed once it does not;
  // `ended` is the close reason, for the client to show.
  struct Standing {
    std::function<bool()> holds;
    std::string ended;
  };
  Standing standing(const Request& request) const;
  // The CORS headers for an allowed cross-origin request (none otherwise).
  Headers cors(const Request& request) const;

 private:
  bool host_allowed(std::string_view host) const;
  bool origin_allowed(std::string_view origin) const;
  Outcome route(const Request& request, const std::string& actor);

  ServiceContext& ctx_;
};

}  // namespace kelbra::service::http
