// The web desk's sessions and gate, without a server: the one-time link, the
// cookie, the Origin and Host checks, and the page's headers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <algorithm>
#include <map>
#include <regex>

#include "service/web/assets.hpp"
#include "service/web/desk.hpp"

namespace kelbra::service::web {
namespace {

using namespace std::chrono_literals;

// Sessions' time only moves when a test moves it.
struct Clock : util::SetClock {
  // Every test starts from the same default instant in UTC, so the times in its comments count
  // from 0.
  Clock() : util::SetClock(util::TimeZone::utc(), util::Instant{}) {}
};

// Names are compared exactly, case included, and the first match wins. A header that is absent
// gives an empty string, which is how the tests below ask that one was not sent.
std::string header(const Response& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return {};
}

// kOrigin and kHost spell this number out, and the gate's cases use near misses of it (8124,
// 81234), so a change here has to be made there too.
constexpr std::uint16_t kPort = 8123;
// The desk takes its port as something to call, so the tests hand it this function and not the
// number.
std::uint16_t port() { return kPort; }
// Every token id stands, as a clerk's token named after it.
std::optional<Holder> any_token(const std::string& id) { return Holder{id, "clerk"}; }
const std::string kOrigin = "http://127.0.0.1:8123";
const std::string kHost = "127.0.0.1:8123";

// Opens the link a token gets and returns the cookie header a browser then sends.
std::string sign_in(WebDesk& desk, const std::string& token_id = "front") {
  // The link comes back as JSON with a full URL. A request carries the path and the host apart, so
  // the origin is cut off the front to leave the target.
  auto link = desk.link_for(token_id);
  auto url = nlohmann::json::parse(link.body).at("url").get<std::string>();
  auto target = url.substr(kOrigin.size());
  // The fields of a Request are, in order: method, target, Host, Origin, Cookie, whether it asks
  // for an event stream, and If-None-Match.
  auto r = desk.handle({"GET", target, kHost, "", "", false, {}});
  EXPECT_EQ(r->status, 303);
  auto cookie = header(*r, "Set-Cookie");
  // The attributes after the first semicolon are for the browser and are not sent back. The
  // unrelated cookie in front makes every signed-in request also check that the desk finds its own
  // among several.
  return "theme=dark; " + cookie.substr(0, cookie.find(';'));
}

TEST(Sessions, ATicketIsTakenOnceAndOnlyWhileFresh) {
  Clock clock;
  Sessions s({.link_life = 60s, .idle = 3600s}, clock);
  auto ticket = s.issue_link("front");
  EXPECT_EQ(ticket.size(), 64u);
  // Issuing a second link leaves the first one good: it is redeemed on the next line.
  EXPECT_NE(ticket, s.issue_link("front"));
  auto id = s.redeem(ticket);
  ASSERT_TRUE(id);
  EXPECT_EQ(s.token_of(*id), "front");
  EXPECT_FALSE(s.redeem(ticket)) << "a link opens one session only";

  auto late = s.issue_link("front");
  // The life of a link excludes its last instant: at exactly 60 s it is already refused.
  clock.advance(60s);
  EXPECT_FALSE(s.redeem(late));
  EXPECT_FALSE(s.redeem(""));
}

TEST(Sessions, IdleSessionsEndUseKeepsThemAlive) {
  Clock clock;
  Sessions s({.link_life = 60s, .idle = 100s}, clock);
  auto a = *s.redeem(s.issue_link("a"));
  auto b = *s.redeem(s.issue_link("b"));
  clock.advance(60s);
  // This lookup is a step of the test as well as a check: it counts as a use and restarts a's idle
  // time at 60 s. Without it a would be idle for 120 s at the end, past the limit of 100 s, just
  // as b is.
  EXPECT_TRUE(s.token_of(a));
  clock.advance(60s);  // b idle for 120 s, a for 60 s
  EXPECT_TRUE(s.token_of(a));
  EXPECT_FALSE(s.token_of(b));
}

TEST(Sessions, EndAndEndAllAndTheOldestMakesRoom) {
  Clock clock;
  Sessions s({.link_life = 60s, .idle = 3600s, .most_sessions = 2}, clock);
  auto a = *s.redeem(s.issue_link("front"));
  // The steps of one second give each session its own time of last use, a at 0 s and b at 1 s, so
  // it is certain which one must go when c exceeds the limit of two.
  clock.advance(1s);
  auto b = *s.redeem(s.issue_link("front"));
  clock.advance(1s);
  auto c = *s.redeem(s.issue_link("night"));
  EXPECT_FALSE(s.token_of(a)) << "the session idle longest made room";
  EXPECT_TRUE(s.token_of(b));
  // Ending a token's sessions also voids its links that nobody has opened yet; otherwise this one
  // could start a new session after end_all.
  auto pending = s.issue_link("front");
  s.end_all("front");
  EXPECT_FALSE(s.token_of(b));
  EXPECT_FALSE(s.redeem(pending));
  EXPECT_TRUE(s.token_of(c));
  s.end(c);
  EXPECT_FALSE(s.token_of(c));
}

// An open event stream asks whether its session stands without using it:
// a page left open does not keep an idle session alive. Each way a session
// ends, but expiry, tells the server at once (expiry its streams find).
TEST(Sessions, PeekingDoesNotKeepASessionAliveAndEveryEndIsToldOnce) {
  Clock clock;
  Sessions s({.link_life = 60s, .idle = 100s, .most_sessions = 2}, clock);
  int told = 0;
  s.on_end([&] { ++told; });
  auto a = *s.redeem(s.issue_link("front"));
  clock.advance(60s);
  // peek answers with the token id as token_of does, but leaves the time of last use at 0 s.
  EXPECT_EQ(s.peek(a), "front");
  clock.advance(60s);  // 120 s since a was last used, though peeked at 60 s
  EXPECT_FALSE(s.peek(a));
  EXPECT_FALSE(s.token_of(a));
  EXPECT_EQ(told, 0) << "expiry is found by asking";

  auto b = *s.redeem(s.issue_link("front"));
  auto c = *s.redeem(s.issue_link("night"));
  // The expired session takes up no place: b and c both fit under the limit of two, and nothing is
  // reported as ended.
  EXPECT_EQ(told, 0);
  clock.advance(1s);
  // c is now last used at 121 s and b at 120 s, so b is the one to go when d opens.
  EXPECT_TRUE(s.token_of(c));
  auto d = *s.redeem(s.issue_link("night"));  // b, used longest ago, makes room
  EXPECT_FALSE(s.peek(b));
  EXPECT_EQ(told, 1);
  s.end(c);
  EXPECT_EQ(told, 2);
  s.end(c);
  EXPECT_EQ(told, 2) << "a session already gone is not told again";
  s.end_all("front");
  EXPECT_EQ(told, 2) << "no session of front was left";
  // c has already been ended, so d is the one session of this token left, and the count rises by
  // one.
  s.end_all("night");
  EXPECT_EQ(told, 3);
  EXPECT_FALSE(s.peek(d));
  // An empty callback takes the listener away: ending e still works and the count stays at 3.
  s.on_end({});
  auto e = *s.redeem(s.issue_link("front"));
  s.end(e);
  EXPECT_EQ(told, 3);
}

TEST(WebDesk, AStreamsSessionStandsUntilSignOutExpiryOrRevocation) {
  Clock clock;
  bool known = true;
  // The lookup reads known by reference, so the test can revoke the token later without telling
  // the desk.
  WebDesk desk(
      port, [&](const std::string& id) { return known ? any_token(id) : std::nullopt; }, {.idle = 100s}, clock);
  // Three separate sessions of the same token, one for each way to end.
  const auto out = sign_in(desk), idle = sign_in(desk), revoked = sign_in(desk);
  for (const auto& c : {out, idle, revoked}) EXPECT_TRUE(desk.still_signed_in(c));
  EXPECT_FALSE(desk.still_signed_in("theme=dark"));
  EXPECT_FALSE(desk.still_signed_in("kelbra_desk=" + std::string(64, '0')));

  EXPECT_EQ(desk.handle({"POST", "/desk/signout", kHost, kOrigin, out, false, {}})->status, 204);
  EXPECT_FALSE(desk.still_signed_in(out));
  // Signing out ends the session of that cookie and leaves the token's other sessions standing.
  EXPECT_TRUE(desk.still_signed_in(idle));

  clock.advance(60s);
  // A request through the gate counts as a use, so this session's idle time starts again at 60 s
  // while the other's runs on from 0.
  EXPECT_EQ(desk.check({"GET", "/v1/encoders", kHost, "", revoked, false, {}}).kind, Gate::Kind::Allowed);
  clock.advance(60s);  // idle unused for 120 s, revoked for 60 s
  EXPECT_FALSE(desk.still_signed_in(idle));
  EXPECT_TRUE(desk.still_signed_in(revoked));
  // The session has been idle for just 60 s of its 100, so the refusal that follows can come from
  // the token lookup alone.
  known = false;
  EXPECT_FALSE(desk.still_signed_in(revoked));
}

TEST(WebDesk, OpeningTheLinkSetsAStrictHttpOnlyCookieAndLeavesTheTicketOffTheUrl) {
  // No settings are passed, so the 60 seconds in expires_in below are the default life of a link.
  WebDesk desk(port, any_token);
  auto link = desk.link_for("front");
  EXPECT_EQ(link.status, 201);
  auto body = nlohmann::json::parse(link.body);
  EXPECT_EQ(body["expires_in"], 60);
  auto url = body["url"].get<std::string>();
  // This has to stop the test on failure, because the next step cuts the origin off by its length.
  ASSERT_TRUE(url.starts_with(kOrigin + "/desk/enter?ticket="));
  auto target = url.substr(kOrigin.size());

  auto r = desk.handle({"GET", target, kHost, "", "", false, {}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 303);
  EXPECT_EQ(header(*r, "Location"), "/");
  // The whole header must match, so a missing attribute fails here and so does an added one, such
  // as a Domain.
  EXPECT_TRUE(std::regex_match(header(*r, "Set-Cookie"),
                               std::regex("kelbra_desk=[0-9a-f]{64}; Path=/; HttpOnly; SameSite=Strict")));

  // A used link still leads to the page, with a note in the URL that the page can act on, but sets
  // no cookie.
  auto again = desk.handle({"GET", target, kHost, "", "", false, {}});
  EXPECT_EQ(header(*again, "Location"), "/?signin=expired");
  EXPECT_EQ(header(*again, "Set-Cookie"), "");
}

// The cases share one session, and none of them ends it. Together they fix the rules: the Host
// must be ours to the last digit, a change or an event stream must name our Origin, and a plain
// read may come without an Origin but not with a foreign one.
TEST(WebDesk, TheGate) {
  WebDesk desk(port, any_token);
  const auto cookie = sign_in(desk);
  struct Case {
    const char* what;
    Request request;
    Gate::Kind expected;
  };
  const Case cases[] = {
      {"read with the cookie", {"GET", "/v1/rooms", kHost, "", cookie, false, {}}, Gate::Kind::Allowed},
      {"read from the page", {"GET", "/v1/rooms", kHost, kOrigin, cookie, false, {}}, Gate::Kind::Allowed},
      {"change from the page", {"POST", "/v1/jobs", kHost, kOrigin, cookie, false, {}}, Gate::Kind::Allowed},
      {"localhost is the same service",
       {"POST", "/v1/jobs", "localhost:8123", "http://localhost:8123", cookie, false, {}},
       Gate::Kind::Allowed},
      {"event stream from the page", {"GET", "/v1/events", kHost, kOrigin, cookie, true, {}}, Gate::Kind::Allowed},
      {"change without a session", {"POST", "/v1/jobs", kHost, kOrigin, "", false, {}}, Gate::Kind::NoSession},
      {"change with an ended session",
       {"POST", "/v1/jobs", kHost, kOrigin, "kelbra_desk=" + std::string(64, 'a'), false, {}},
       Gate::Kind::NoSession},
      {"change from a foreign site",
       {"POST", "/v1/jobs", kHost, "http://evil.example", cookie, false, {}},
       Gate::Kind::ForeignOrigin},
      {"change from another port",
       {"DELETE", "/v1/jobs/1", kHost, "http://127.0.0.1:8124", cookie, false, {}},
       Gate::Kind::ForeignOrigin},
      {"https is another origin",
       {"POST", "/v1/jobs", kHost, "https://127.0.0.1:8123", cookie, false, {}},
       Gate::Kind::ForeignOrigin},
      {"change with no Origin", {"POST", "/v1/jobs", kHost, "", cookie, false, {}}, Gate::Kind::ForeignOrigin},
      {"read from a foreign site",
       {"GET", "/v1/journal", kHost, "http://evil.example", cookie, false, {}},
       Gate::Kind::ForeignOrigin},
      {"event stream from a foreign site",
       {"GET", "/v1/events", kHost, "http://evil.example", cookie, true, {}},
       Gate::Kind::ForeignOrigin},
      {"event stream with no Origin", {"GET", "/v1/events", kHost, "", cookie, true, {}}, Gate::Kind::ForeignOrigin},
      {"a rebound host name",
       {"GET", "/v1/rooms", "evil.example:8123", "", cookie, false, {}},
       Gate::Kind::ForeignOrigin},
      {"a host name that only begins like ours",
       {"GET", "/v1/rooms", "127.0.0.1:81234", "", cookie, false, {}},
       Gate::Kind::ForeignOrigin},
  };
  for (const auto& c : cases) {
    auto gate = desk.check(c.request);
    EXPECT_EQ(gate.kind, c.expected) << c.what;
    // The actor is "web:" and the token's name, which any_token makes equal to its id. A refusal
    // must instead carry a message.
    if (gate.kind == Gate::Kind::Allowed)
      EXPECT_EQ(gate.actor, "web:front") << c.what;
    else
      EXPECT_FALSE(gate.message.empty()) << c.what;
  }
}

TEST(WebDesk, SignOutNeedsTheOwnOriginAndEndsTheSession) {
  WebDesk desk(port, any_token);
  const auto cookie = sign_in(desk);
  auto foreign = desk.handle({"POST", "/desk/signout", kHost, "http://evil.example", cookie, false, {}});
  EXPECT_EQ(foreign->status, 403);
  // The refused sign-out must have left the session as it was.
  EXPECT_EQ(desk.handle({"GET", "/desk/session", kHost, "", cookie, false, {}})->status, 200);

  auto out = desk.handle({"POST", "/desk/signout", kHost, kOrigin, cookie, false, {}});
  EXPECT_EQ(out->status, 204);
  // Max-Age=0 makes the browser drop the cookie at once. The request after this sends the old
  // cookie all the same, to show that the session has ended in the desk too.
  EXPECT_TRUE(header(*out, "Set-Cookie").ends_with("Max-Age=0"));
  auto session = desk.handle({"GET", "/desk/session", kHost, "", cookie, false, {}});
  EXPECT_EQ(session->status, 401);
  // The signed-out page speaks the clerk's language too, and tells a clerk what to do, not a command.
  const auto refused = nlohmann::json::parse(session->body);
  EXPECT_FALSE(refused["languages"].empty());
  EXPECT_EQ(refused["error"]["message"].get<std::string>().find("kelbra desk"), std::string::npos);
  EXPECT_EQ(desk.check({"POST", "/v1/jobs", kHost, kOrigin, cookie, false, {}}).kind, Gate::Kind::NoSession);
}

// Sessions are bound to the token itself: revoking clerk1 and making it
// again gives a token of the same name and another id.
TEST(WebDesk, ARevokedTokenEndsItsSessionsAndOneMadeAgainUnderItsNameDoesNotReviveThem) {
  std::map<std::string, Holder> tokens = {{"id-1", {"clerk1", "manager"}}};
  // The lookup reads the map by reference and reports an id it does not find as no holder, so
  // replacing the map is all it takes to revoke a token.
  WebDesk desk(port, [&](const std::string& id) -> std::optional<Holder> {
    const auto t = tokens.find(id);
    return t == tokens.end() ? std::nullopt : std::optional<Holder>(t->second);
  });
  int ended = 0;
  desk.sessions().on_end([&] { ++ended; });
  const auto cookie = sign_in(desk, "id-1");
  const Gate before = desk.check({"POST", "/v1/jobs", kHost, kOrigin, cookie, false, {}});
  EXPECT_EQ(before.kind, Gate::Kind::Allowed);
  EXPECT_EQ(before.actor, "web:clerk1");
  EXPECT_EQ(before.role, "manager");
  auto session = desk.handle({"GET", "/desk/session", kHost, "", cookie, false, {}});
  const auto answer = nlohmann::json::parse(session->body);
  EXPECT_EQ(answer["name"], "clerk1");
  EXPECT_EQ(answer["role"], "manager");
  // The page's languages, one catalogue each: English and German at least.
  for (const char* language : {"en", "de"})
    EXPECT_NE(std::ranges::find(answer["languages"], language), answer["languages"].end()) << language;

  tokens = {{"id-2", {"clerk1", "clerk"}}};  // kelbra token revoke clerk1 && kelbra token add clerk1
  // The call must follow the change to the map: sessions are judged by what the lookup says at
  // that moment.
  desk.end_revoked();                        // the token file was read again
  EXPECT_EQ(ended, 1) << "the session ended when the revocation was seen, so its streams close";
  EXPECT_EQ(desk.check({"POST", "/v1/jobs", kHost, kOrigin, cookie, false, {}}).kind, Gate::Kind::NoSession);
  EXPECT_FALSE(desk.still_signed_in(cookie));
  const auto fresh = sign_in(desk, "id-2");
  // The role is that of the new token, clerk, and not the manager role the old one of this name
  // had.
  EXPECT_EQ(desk.check({"POST", "/v1/jobs", kHost, kOrigin, fresh, false, {}}).role, "clerk");
  EXPECT_EQ(desk.check({"POST", "/v1/jobs", kHost, kOrigin, cookie, false, {}}).kind, Gate::Kind::NoSession);
}

TEST(WebDesk, ThePageAndItsHeaders) {
  WebDesk desk(port, any_token);
  // The page and its assets are served without a session, since someone signed out needs them as
  // well.
  auto page = desk.handle({"GET", "/", kHost, "", "", false, {}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->content_type, "text/html; charset=utf-8");
  EXPECT_NE(page->body.find("<main"), std::string::npos);
  const auto csp = header(*page, "Content-Security-Policy");
  EXPECT_NE(csp.find("script-src 'self'"), std::string::npos);
  EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos);
  // One search covers each 'unsafe-...' keyword, such as 'unsafe-inline' and 'unsafe-eval'.
  EXPECT_EQ(csp.find("unsafe"), std::string::npos);
  EXPECT_EQ(header(*page, "X-Frame-Options"), "DENY");

  auto js = desk.handle({"GET", "/desk/assets/app.js", kHost, "", "", false, {}});
  EXPECT_EQ(js->status, 200);
  EXPECT_EQ(js->content_type, "text/javascript; charset=utf-8");

  auto missing = desk.handle({"GET", "/desk/assets/nothing.js", kHost, "", "", false, {}});
  EXPECT_EQ(missing->status, 404);
  EXPECT_FALSE(header(*missing, "Content-Security-Policy").empty());
  EXPECT_EQ(desk.handle({"POST", "/", kHost, kOrigin, "", false, {}})->status, 404);
  EXPECT_EQ(desk.handle({"GET", "/", "evil.example:8123", "", "", false, {}})->status, 403);
  // For a path that is not the desk's own, handle gives no response at all, which differs from the
  // 404 for an unknown asset.
  EXPECT_FALSE(desk.handle({"GET", "/v1/rooms", kHost, "", "", false, {}}));
}

// Each file carries a digest as its ETag; a browser that holds it gets 304
// and no body, a file changed since (another digest) comes whole.
TEST(WebDesk, AFileTheBrowserHoldsIsNotSentAgain) {
  WebDesk desk(port, any_token);
  auto js = desk.handle({"GET", "/desk/assets/app.js", kHost, "", "", false, {}});
  const auto etag = header(*js, "ETag");
  // The quotes are part of the tag, so the value is 34 characters long: 32 digits and two quotes.
  ASSERT_TRUE(std::regex_match(etag, std::regex(R"("[0-9a-f]{32}")"))) << etag;
  EXPECT_NE(header(*desk.handle({"GET", "/", kHost, "", "", false, {}}), "ETag"), etag);
  // The tag matches alone, marked weak, within a list, or through the asterisk. The case built
  // with substr drops the last digit, leaving 31 between the quotes, so a tag that merely begins
  // alike must not match.
  const struct {
    std::string if_none_match;
    int status;
  } cases[] = {
      {etag, 304}, {"W/" + etag, 304}, {R"("0000", )" + etag, 304},
      {"*", 304},  {R"("0000")", 200}, {etag.substr(0, etag.size() - 2) + "\"", 200},
      {"", 200},
  };
  for (const auto& c : cases)
    for (const char* method : {"GET", "HEAD"}) {
      auto r = desk.handle({method, "/desk/assets/app.js", kHost, "", "", false, c.if_none_match});
      EXPECT_EQ(r->status, c.status) << method << " If-None-Match: " << c.if_none_match;
      EXPECT_EQ(header(*r, "ETag"), etag);
      EXPECT_EQ(header(*r, "Cache-Control"), "no-cache");
      EXPECT_FALSE(header(*r, "Content-Security-Policy").empty());
      // This holds for HEAD too: with status 200 the desk's response includes the body.
      EXPECT_EQ(r->body.empty(), c.status == 304);
    }
}

// The policy forbids inline script and style, so a file that had any would
// break in the browser: every script is a module file, no element carries
// a handler or a style attribute.
TEST(WebDesk, NoFileOfThePageNeedsInlineScriptOrStyle) {
  // Finds an opening script tag with no src before its closing bracket: <script type="module"> is
  // caught, <script src="a.js"> is not.
  const std::regex inline_script(R"(<script(?![^>]*\bsrc=)[^>]*>)");
  // The space required before the name keeps data-style= from counting as a style attribute.
  const std::regex attribute(R"(<[^>]*\s(on[a-z]+|style)\s*=)", std::regex::icase);
  const std::regex javascript_url(R"(javascript:)", std::regex::icase);
  // With an empty list the loop would check nothing and the test would still pass.
  ASSERT_FALSE(assets().empty());
  for (const auto& a : assets()) {
    if (!a.path.ends_with(".html")) continue;
    const std::string body(a.body);
    EXPECT_FALSE(std::regex_search(body, inline_script)) << a.path;
    EXPECT_FALSE(std::regex_search(body, attribute)) << a.path;
    EXPECT_FALSE(std::regex_search(body, javascript_url)) << a.path;
  }
}

}  // namespace
}  // namespace kelbra::service::web
