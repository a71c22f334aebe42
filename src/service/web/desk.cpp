// The web desk's page, sign-in link, session cookie and gate.
#include "service/web/desk.hpp"

#include <nlohmann/json.hpp>

#include "service/json.hpp"
#include "service/web/assets.hpp"

namespace kelbra::service::web {
namespace {

Response json_response(int status, const nlohmann::json& body) {
  Response r;
  r.status = status;
  r.content_type = "application/json";
  r.body = json_text(body);
  // These bodies carry sign-in links and who is signed in, which must not come back out of a
  // cache.
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

Response refusal(int status, std::string_view code, std::string_view message) {
  return json_response(status, {{"error", {{"code", code}, {"message", message}}}});
}

// Without a '?' find gives npos, and substr then takes the whole target.
std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

std::string_view query_of(std::string_view target) {
  auto q = target.find('?');
  return q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
}

// One value of an application/x-www-form-urlencoded query; the desk's own
// values are hex digits, so nothing needs decoding.
std::string_view query_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    // The '=' must follow the name directly, so "ticket2=x" is not taken for "ticket"; the size
    // test keeps that index inside the pair. In "a=1&ticket=3f" the first pair is passed over and
    // the second gives "3f". A missing name and an empty value both come back empty.
    if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=')
      return pair.substr(name.size() + 1);
    // Needed for the loop to end: npos + 1 wraps to 0, so the last pair would be read again and
    // again. holds() and session_id() stop the same way.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

std::string cookie_header(std::string_view value, bool clear) {
  // Setting and clearing share this text because a browser replaces a cookie only when name and
  // path agree. Without Max-Age the cookie lasts as long as the browser's own session; Max-Age=0
  // drops it at once.
  std::string c = std::string(kCookie) + "=" + std::string(value) + "; Path=/; HttpOnly; SameSite=Strict";
  if (clear) c += "; Max-Age=0";
  return c;
}

Response see_other(std::string location) {
  Response r;
  // After a 303 the browser fetches the new location with GET.
  r.status = 303;
  r.headers.emplace_back("Location", std::move(location));
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

// Whether an If-None-Match header names etag ("*", or one of a list; a weak
// "W/" form matches too, as a GET may compare weakly).
bool holds(std::string_view header, std::string_view etag) {
  while (!header.empty()) {
    auto comma = header.find(',');
    auto tag = header.substr(0, comma);
    while (tag.starts_with(' ')) tag.remove_prefix(1);
    while (tag.ends_with(' ')) tag.remove_suffix(1);
    // Only the weak mark goes; the quotes stay, as etag has them too. For the header W/"a", "b"
    // both "a" and "b" match.
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (tag == "*" || tag == etag) return true;
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return false;
}

constexpr std::string_view kSignIn =
    "To sign in again, open the desk from its shortcut on this computer, or ask the manager for a new sign-in link.";

// The page's languages: one catalogue each, /desk/assets/i18n/<tag>.js.
nlohmann::json languages() {
  constexpr std::string_view kFolder = "/desk/assets/i18n/", kSuffix = ".js";
  auto tags = nlohmann::json::array();
  // Built from the embedded files, so a new catalogue shows up without a change here.
  // "/desk/assets/i18n/de.js" has 23 characters; less 18 for the folder and 3 for the suffix, "de"
  // is left.
  for (const Asset& a : assets())
    if (a.path.starts_with(kFolder) && a.path.ends_with(kSuffix))
      tags.push_back(a.path.substr(kFolder.size(), a.path.size() - kFolder.size() - kSuffix.size()));
  return tags;
}

}  // namespace

const std::vector<std::pair<std::string, std::string>>& security_headers() {
  static const std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Security-Policy",
       "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
       "form-action 'self'; frame-ancestors 'none'; base-uri 'none'"},
      {"X-Frame-Options", "DENY"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"Cross-Origin-Opener-Policy", "same-origin"},
      {"Cross-Origin-Resource-Policy", "same-origin"},
  };
  return headers;
}

void add_security_headers(Response& response) {
  // Appends without looking for headers already there, so it must run once per response; handle()
  // has done it for those it returns.
  for (const auto& h : security_headers()) response.headers.push_back(h);
}

// Methods are compared as written, and one not listed counts as changing state, so an unfamiliar
// method meets the stricter Origin rule in check().
bool changes_state(std::string_view method) { return method != "GET" && method != "HEAD" && method != "OPTIONS"; }

WebDesk::WebDesk(Port port, Lookup holder, Sessions::Limits limits, const util::Clock& clock)
    : port_(std::move(port)), holder_(std::move(holder)), sessions_(limits, clock) {}

std::string WebDesk::origin() const { return "http://127.0.0.1:" + std::to_string(port_()); }

bool WebDesk::own_host(std::string_view host) const {
  const std::string port = ":" + std::to_string(port_());
  // Equal length together with the right start and end makes this an exact match: "localhost:8080"
  // passes on port 8080, while "localhost.example:8080" and a host without the port do not.
  for (std::string_view name : {"127.0.0.1", "localhost", "[::1]"})
    if (host.size() == name.size() + port.size() && host.starts_with(name) && host.ends_with(port)) return true;
  return false;
}

bool WebDesk::own_origin(std::string_view origin) const {
  constexpr std::string_view scheme = "http://";
  return origin.starts_with(scheme) && own_host(origin.substr(scheme.size()));
}

std::optional<std::string> WebDesk::session_id(std::string_view header) const {
  // The first cookie of the name wins. Its value is passed on as it came, even empty; whether it
  // names a session is for sessions_ to say.
  while (!header.empty()) {
    auto semi = header.find(';');
    auto pair = header.substr(0, semi);
    while (pair.starts_with(' ')) pair.remove_prefix(1);
    if (pair.size() > kCookie.size() && pair.starts_with(kCookie) && pair[kCookie.size()] == '=')
      return std::string(pair.substr(kCookie.size() + 1));
    if (semi == std::string_view::npos) break;
    header.remove_prefix(semi + 1);
  }
  return std::nullopt;
}

std::optional<Holder> WebDesk::clerk(std::string_view cookie_header, bool touch) {
  auto id = session_id(cookie_header);
  if (!id) return std::nullopt;
  const auto token = touch ? sessions_.token_of(*id) : sessions_.peek(*id);
  if (!token) return std::nullopt;
  // The session gives only the token's id; name and role are asked for on each call, so a changed
  // role counts from the next request. When the token no longer stands, the sessions opened with
  // it end here, not just this one.
  auto holder = holder_(*token);
  if (!holder) sessions_.end_all(*token);
  return holder;
}

void WebDesk::end_revoked() {
  sessions_.end_unless([this](const std::string& token) { return holder_(token).has_value(); });
}

// Not a use: otherwise an open event stream, checked again and again, would keep an idle session
// alive.
bool WebDesk::still_signed_in(std::string_view cookie_header) { return clerk(cookie_header, false).has_value(); }

Gate WebDesk::check(const Request& request) {
  // Host comes first because a foreign name pointed at this machine makes its page same-origin to
  // the browser, which then sends no Origin with a plain GET; only Host gives it away.
  if (!own_host(request.host))
    return {Gate::Kind::ForeignOrigin, {}, {}, "Open the desk at " + origin() + "/ on this computer."};
  // Browsers send Origin with every cross-site request and every state change;
  // one from elsewhere is refused whatever it carries.
  if (!request.origin.empty() && !own_origin(request.origin))
    return {Gate::Kind::ForeignOrigin, {}, {}, "A page of another site may not use the key service."};
  // Browsers leave Origin out of same-origin GETs, so a plain read may lack it. The WebSocket
  // handshake is a GET as well, but browsers do send Origin with it and let any site open one,
  // hence its own test.
  if ((changes_state(request.method) || request.websocket) && request.origin.empty())
    return {Gate::Kind::ForeignOrigin, {}, {}, "The desk's own page must send this request; reload it and try again."};
  // Looked up only after the origin tests, so a request from elsewhere does not count as using the
  // session.
  auto holder = clerk(request.cookie);
  if (!holder) return {Gate::Kind::NoSession, {}, {}, "You are signed out. " + std::string(kSignIn)};
  return {Gate::Kind::Allowed, "web:" + holder->name, holder->role, {}};
}

Response WebDesk::link_for(const std::string& token_id) {
  // The link carries a ticket in place of the token, which enter() trades for a session.
  auto ticket = sessions_.issue_link(token_id);
  return json_response(
      201, {{"url", origin() + "/desk/enter?ticket=" + ticket}, {"expires_in", sessions_.limits().link_life.count()}});
}

Response WebDesk::enter(std::string_view query) {
  auto id = sessions_.redeem(query_value(query, "ticket"));
  // A used, expired or missing ticket leads to the page with a note in the query, not to a bare
  // error. Success redirects as well, which takes the ticket out of the address bar.
  if (!id) return see_other("/?signin=expired");
  auto r = see_other("/");
  r.headers.emplace_back("Set-Cookie", cookie_header(*id, false));
  return r;
}

Response WebDesk::session(const Request& request) {
  auto holder = clerk(request.cookie);
  // The signed-out page, too, speaks one of the page's languages.
  if (!holder)
    return json_response(
        401, {{"error", {{"code", "signed-out"}, {"message", "You are signed out. " + std::string(kSignIn)}}},
              {"languages", languages()}});
  return json_response(200, {{"name", holder->name}, {"role", holder->role}, {"languages", languages()}});
}

Response WebDesk::sign_out(const Request& request) {
  auto gate = check(request);
  // Only a foreign origin is refused. Without a session the rest still runs, so signing out twice
  // gives 204 both times and a stale cookie is cleared.
  if (gate.kind == Gate::Kind::ForeignOrigin) return refusal(403, "foreign-origin", gate.message);
  if (auto id = session_id(request.cookie)) sessions_.end(*id);
  Response r;
  r.status = 204;
  r.headers.emplace_back("Set-Cookie", cookie_header("", true));
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

std::optional<Response> WebDesk::handle(const Request& request) {
  const auto path = path_of(request.target);
  // The slash is part of the test: "/desk" alone is not the desk's and goes back to the server.
  if (path != "/" && !path.starts_with("/desk/")) return std::nullopt;

  Response r;
  if (!own_host(request.host)) {
    r = refusal(403, "foreign-host", "Open the desk at " + origin() + "/ on this computer.");
  } else if (path == "/desk/enter" && request.method == "GET") {
    r = enter(query_of(request.target));
  } else if (path == "/desk/session" && request.method == "GET") {
    r = session(request);
  } else if (path == "/desk/signout") {
    r = request.method == "POST" ? sign_out(request) : refusal(405, "method", "Sign out with the page's button.");
  } else if (const Asset* a = find_asset(path == "/" ? "/index.html" : path);
             a && (request.method == "GET" || request.method == "HEAD")) {
    // no-cache: the browser asks each time; a file it holds is 304, no body.
    if (holds(request.if_none_match, a->etag)) {
      r.status = 304;
    } else {
      r.content_type = a->content_type;
      r.body = a->body;
    }
    // Sent with 304 as well as with the full file, so the browser can go on asking with the same
    // tag.
    r.headers.emplace_back("ETag", std::string(a->etag));
    r.headers.emplace_back("Cache-Control", "no-cache");
  } else {
    // A page that exists ends up here too when asked for with a method other than GET or HEAD.
    r = refusal(404, "not-found", "The desk has no page at " + std::string(path) + ".");
  }
  // Each branch above sets r and falls through to here, so refusals and redirects get the headers
  // too; a return from inside a branch would go out without them.
  add_security_headers(r);
  return r;
}

}  // namespace kelbra::service::web
