// The web desk's side of the HTTP server: the page, the one-time sign-in
// link, the session cookie, and the gate every cookie-borne /v1 request
// passes. The server hands each request over as plain strings.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/web/sessions.hpp"

namespace kelbra::service::web {

inline constexpr std::string_view kCookie = "kelbra_desk";

struct Request {
  std::string method;         // "GET", "POST", ...
  std::string target;         // path and query, as received
  std::string host;           // the Host header
  std::string origin;         // the Origin header; empty when the client sent none
  std::string cookie;         // the Cookie header
  bool websocket = false;     // an upgrade to the event stream
  std::string if_none_match;  // the If-None-Match header: the ETags the browser holds
};

struct Response {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// What the gate decided about a /v1 request that carries no bearer token.
struct Gate {
  enum class Kind {
    Allowed,        // run it as `actor`
    NoSession,      // 401: no cookie, or a session that ended
    ForeignOrigin,  // 403: a browser sent it from another site, or to another host name
  };
  Kind kind;
  std::string actor;    // "web:<token name>" when allowed
  std::string role;     // the token's role when allowed: "clerk", "manager", ...
  std::string message;  // when refused: what happened and what to do
};

// The token a session was opened with, as it stands now.
struct Holder {
  std::string name;
  std::string role;
};

class WebDesk {
 public:
  // port: where the service listens (on loopback), asked each time since a
  // service started on port 0 learns it only when bound; the only host names
  // and origins the desk accepts are this port on 127.0.0.1, localhost and
  // [::1]. holder: the token of an id (its hash) while it stands; nothing
  // once it is revoked or expired, and its sessions end with it.
  using Port = std::function<std::uint16_t()>;
  using Lookup = std::function<std::optional<Holder>(const std::string& token_id)>;
  // clock: the sessions' and links' times.
  WebDesk(Port port, Lookup holder, Sessions::Limits limits = {}, const util::Clock& clock = util::machine_clock());

  // "/", "/desk/...": answered here, security headers included; nothing for
  // any other path (the /v1 API is the server's).
  std::optional<Response> handle(const Request& request);

  // For a /v1 request without a bearer token. A state-changing method and
  // the WebSocket upgrade need the service's own Origin; every request needs
  // one of the service's own host names (no DNS rebinding).
  Gate check(const Request& request);

  // Whether the session of a request admitted by check() still stands (not
  // signed out, expired or revoked with its token), without counting as a
  // use. An open event stream is closed once it does not.
  bool still_signed_in(std::string_view cookie_header);

  // For POST /v1/desk/links, after the server checked the bearer token:
  // a one-time sign-in link for that token (its id).
  Response link_for(const std::string& token_id);

  // Ends the sessions whose token no longer stands: called when the token
  // file was read again, so that a revocation ends them at once.
  void end_revoked();

  bool own_host(std::string_view host) const;
  bool own_origin(std::string_view origin) const;
  std::string origin() const;  // "http://127.0.0.1:<port>"
  Sessions& sessions() { return sessions_; }

 private:
  std::optional<std::string> session_id(std::string_view cookie_header) const;
  // touch: whether this counts as using the session (see Sessions::peek).
  std::optional<Holder> clerk(std::string_view cookie_header, bool touch = true);
  Response enter(std::string_view query);
  Response session(const Request& request);
  Response sign_out(const Request& request);

  Port port_;
  Lookup holder_;
  Sessions sessions_;
};

// Content-Security-Policy (no inline script or style, nothing from elsewhere),
// framing refused, no sniffing, no referrer. For every response of the service.
void add_security_headers(Response& response);
const std::vector<std::pair<std::string, std::string>>& security_headers();

// A state-changing method: anything but GET, HEAD and OPTIONS.
bool changes_state(std::string_view method);

}  // namespace kelbra::service::web
