// The HTTP API under /v1: the checks every request passes (Host, Origin,
// token), the routes, and the JSON errors that name the refused field.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "service/front_end.hpp"
#include "service/http/message.hpp"
#include "service/roles.hpp"

namespace kelbra::service::http {

struct RouteInfo {
  std::string_view method;   // "GET", "POST", "DELETE"
  std::string_view path;     // "/v1/jobs/{id}"
  std::string_view summary;  // one line
  // The least role that may call it (a job's operation may need more);
  // nothing for the health checks, answered without a token to this computer only.
  std::optional<Role> least;
};

// Who a request was admitted as: the actor the journal names ("clerk1",
// "web:clerk1"), its token's role, and the token's id (its hash; empty for a
// web desk session, which holds no token).
struct Caller {
  std::string actor;
  Role role = Role::Clerk;
  std::string token_id;
  bool local_user = false;  // admitted on the local socket as the user the system names
};

// The actors whose jobs are a caller's own: its token's name and that
// token's web desk ("clerk1", "web:clerk1").
std::vector<std::string> own_actors(const Caller& caller);

// Which events a caller's stream carries: all of them for a manager and up;
// for a clerk the encoders' events and those of its own jobs only (a job's
// state changes, the key it wrote, its download's progress).
class EventFilter {
 public:
  explicit EventFilter(const Caller& caller);
  bool passes(std::string_view type, const Json& data);

 private:
  bool all_;
  std::vector<std::string> actors_;
  std::mutex mutex_;  // events come from every encoder's worker
  std::set<std::uint64_t> own_jobs_;
};

// Every route the server answers, the WebSocket /v1/events among them.
const std::vector<RouteInfo>& routes();

// The HTTP status that answers a refusal of that kind.
int http_status(Refusal::Kind kind);

// A JSON error: {"error": {"status", "code", "field", "message"}}.
Response error_response(int status, std::string_view code, std::string_view field, std::string_view message);

// What a listener answers: the whole API, or (service.metrics_listen) GET
// /metrics alone, without a token, on a loopback address of its own.
enum class Serves { Api, MetricsOnly };

class Api {
 public:
  explicit Api(ServiceContext& ctx);
  // listening: the addresses and port its listener binds (Host is checked
  // against them); serves: what it answers there.
  Api(ServiceContext& ctx, const ServiceSettings& listening, Serves serves);

  Outcome handle(const Request& request);

  // Host, Origin and bearer token (or the web desk's session); who asks, or
  // the response that refuses the request. A WebSocket may carry its token as
  // the subprotocol "bearer.<token>", since browsers cannot set its headers.
  std::expected<Caller, Response> admit(const Request& request) const;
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
  // The first two checks of every request: Host (421), then Origin (403).
  std::optional<Response> misdirected(const Request& request) const;
  bool host_allowed(std::string_view host) const;
  bool origin_allowed(std::string_view origin) const;
  Outcome route(const Request& request, const Caller& caller);
  Outcome metrics_only(const Request& request) const;

  ServiceContext& ctx_;
  const ServiceSettings& listening_;
  Serves serves_ = Serves::Api;
};

}  // namespace kelbra::service::http
