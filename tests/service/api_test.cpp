// The HTTP layer in process (Api::handle, no server): Host, Origin, token,
// role and route give a status, and every route or job a role does not cover
// is refused 403, named, and journalled.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <tuple>

#include "service/desk_directory.hpp"
#include "service/emulator_routes.hpp"
#include "service/health.hpp"
#include "service/http/api.hpp"
#include "service/web/desk.hpp"

namespace kelbra::service::http {
namespace {

using namespace std::chrono_literals;

// Runs every job at once and well.
class AtOnce : public Executor {
 public:
  // The operation and its fields are not looked at and no progress is reported. The job's id is
  // the whole result, so what a test sees depends on the gate in front of the queue and not on any
  // card work.
  service::Outcome run(EncoderKind, const Operation&, const JobSnapshot& job, const Progress&) override {
    return {Json{{"ran", job.id}}, std::nullopt};
  }
  // The rights table's room_key row is posted as a job like the other rows, and this is where the
  // fixture's executor offers that operation.
  std::vector<std::string> desk_operations() const override { return {"room_key"}; }
};

// Stands in for the emulator's controls so that its routes can be called with no emulated encoder
// behind them. An empty string means the change was made: the engineer's POST to
// /v1/emulator/d12/card is expected to give 200 with it.
class Emulator : public EmulatorControl {
 public:
  std::string place_card(EncoderKind, const std::optional<std::array<std::uint8_t, 20>>&,
                         const std::optional<std::array<std::uint8_t, 4>>&) override {
    return "";
  }
  std::string remove_card(EncoderKind) override { return ""; }
  std::string reset(EncoderKind) override { return ""; }
  std::string add_records(EncoderKind, const std::vector<std::array<std::uint8_t, 37>>&) override { return ""; }
  std::string stage_faults(EncoderKind, const std::vector<std::string_view>&) override { return ""; }
  // The state is JSON text and not a Json value, and the string passed in by reference is left as
  // it was.
  std::optional<std::string> state(EncoderKind, std::string&) override { return R"({"faults": {}})"; }
};

// A directory with one room, 0101. The route test puts that number in place of {room}, and
// params_for asks for the same room, so the two must change together with this class.
class Rooms : public DeskDirectory {
 public:
  Json rooms() override { return Json::array({{{"room", "0101"}}}); }
  // An unknown room is an empty optional, while a known room without keys is an object whose keys
  // array is empty.
  std::optional<Json> room_keys(const std::string& room) override {
    if (room != "0101") return std::nullopt;
    return Json{{"room", room}, {"keys", Json::array()}};
  }
  // Reports one room whatever the text holds, which is why an admin's table of just "x" is
  // answered 200 in the status test.
  std::expected<std::size_t, std::string> import_rooms(const std::string&, bool) override { return 1; }
};

// The port is written out again in kHost and kOwnOrigin. The three must agree, because the Host
// and Origin checks are expected to accept exactly these and sign_in cuts kOwnOrigin off the front
// of a link.
constexpr std::uint16_t kPort = 8717;
const std::string kHost = "127.0.0.1:8717";
const std::string kOwnOrigin = "http://127.0.0.1:8717";

// Builds the whole service around one Api for each test. The members stand in order of dependence:
// they are destroyed in reverse, so the Api goes before the context it was given, and the context
// before the jobs, web desk, tokens and settings it points to.
class ApiTest : public ::testing::Test {
 protected:
  // The random number keeps test processes that run at the same time out of each other's token
  // files and journals.
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("kelbra-api-test-" + std::to_string(std::random_device()()));
  // The token store reads this variable as its clock, so a test lets a token expire by adding
  // hours to it. The journal runs on the machine's clock and does not move along.
  TimePoint now = std::chrono::system_clock::now();
  ServiceSettings settings;
  // Built from dir and now, which must therefore stay declared above it. The directory itself is
  // first created in SetUp.
  TokenStore tokens{dir / "tokens", [this] { return now; }};
  AtOnce executor;
  std::unique_ptr<desk::Journal> database;
  std::unique_ptr<DatabaseJournal> journal;
  EventBus events;
  std::unique_ptr<JobService> jobs;
  Emulator emulator;
  Rooms rooms;
  std::unique_ptr<web::WebDesk> web;
  std::unique_ptr<ServiceContext> ctx;
  std::unique_ptr<Api> api;
  std::map<std::string, std::string> token;  // by name: "clerk", "manager", ... as their roles

  // Order matters here: the directory comes before the database in it, the database before the
  // journal, the journal before the jobs, and all of them before the context and the Api.
  void SetUp() override {
    std::filesystem::create_directories(dir);
    settings.state_dir = dir;
    settings.port = kPort;
    // value() throws if the database cannot be opened, which ends the test here and not at a later
    // null pointer.
    database = std::move(desk::Journal::open((dir / "journal.sqlite").string(), util::machine_clock()).value());
    journal = std::make_unique<DatabaseJournal>(*database, util::machine_clock());
    jobs = std::make_unique<JobService>(JobServiceOptions{settings.encoders, 1000}, executor, *journal, events,
                                        [](const std::string&) {});
    jobs->start();
    // The desk asks for its port and for a token's holder through callbacks. The holder is looked
    // up by token id, and an empty answer means that no token has that id any more, even if
    // another one now bears the same name.
    web = std::make_unique<web::WebDesk>([] { return kPort; },
                                         [this](const std::string& id) -> std::optional<web::Holder> {
                                           const auto h = tokens.holder_of(id);
                                           if (!h) return std::nullopt;
                                           return web::Holder{h->name, std::string(name_of(h->role))};
                                         });
    // When the store notices that its files were changed from elsewhere, the desk drops the
    // sessions whose tokens are gone. The callback uses web, so it is set after web exists.
    tokens.on_reload([this] { web->end_revoked(); });
    // Tests change settings.local_roles and ctx->health after this point and expect the existing
    // Api to follow. No health object is given here; the readiness test puts in its own.
    ctx = std::make_unique<ServiceContext>(ServiceContext{.jobs = *jobs,
                                                          .events = events,
                                                          .tokens = tokens,
                                                          .settings = settings,
                                                          .log = [](const std::string&) {},
                                                          .emulator = &emulator,
                                                          .desk = &rooms,
                                                          .web = web.get()});
    api = std::make_unique<Api>(*ctx);
    // One token per role, named after the role. Refusals therefore read "token clerk is a clerk"
    // unless a test adds a token with another name.
    for (const Role r : kRoles) token[std::string(name_of(r))] = add(std::string(name_of(r)), r);
  }
  void TearDown() override {
    // The queues stop before their journal's directory is removed. The readiness test has already
    // called stop() by then, so a second call must do no harm.
    jobs->stop();
    std::filesystem::remove_all(dir);
  }

  // Without a time the token is added with no expiry. If adding fails, the failure is recorded and
  // an empty string returned, which call() then sends as no token at all.
  std::string add(const std::string& name, Role role, std::optional<TimePoint> expires = std::nullopt) {
    std::string why;
    const auto t = tokens.add(name, why, role, expires);
    EXPECT_TRUE(t) << why;
    return t ? t->token : "";
  }

  // Sends a request through the Api as a TCP client with an optional bearer token. The extra
  // headers go behind the Host header and do not replace it, so the tests that swap the Host build
  // their requests themselves.
  Outcome call(const std::string& method, const std::string& target, const std::string& bearer,
               const std::string& body = "", Headers extra = {}) {
    Request r{method, target, {{"host", kHost}}, body};
    if (!bearer.empty()) r.headers.emplace_back("authorization", "Bearer " + bearer);
    for (auto& h : extra) r.headers.push_back(std::move(h));
    return api->handle(r);
  }
  // The status; a reply that waits for its job counts as 202.
  static int status(const Outcome& o) {
    // get_if gives null when the outcome holds something other than a finished Response, and that
    // is the case counted as 202.
    const auto* r = std::get_if<Response>(&o);
    return r ? r->status : 202;
  }
  // Throws if the reply is still waiting for its job or its body is not JSON, so the tests check
  // the status first where a refusal is in doubt.
  static Json body(const Outcome& o) { return Json::parse(std::get<Response>(o).body); }

  // Counts the refusals by role, of jobs and of routes alike, by the opening words of their
  // message, so that jobs that failed for another reason are left out. The limit caps the list:
  // with more than 1000 failed entries the count would fall short of what a test expects.
  std::size_t refusals_journalled() {
    JobFilter f;
    f.state = JobState::Error;
    f.limit = 1000;
    std::size_t n = 0;
    for (const JobSnapshot& j : jobs->list(f))
      n += j.error && j.error->message.find("this needs the ") != std::string::npos;
    return n;
  }

  // The cookie header of a web desk session opened with a token.
  std::string sign_in(const std::string& bearer) {
    // The link is asked for with the bearer token and then opened as a browser would, without it;
    // what ties the two together is the address in the reply.
    const Outcome link = call("POST", "/v1/desk/links", bearer);
    EXPECT_EQ(status(link), 201);
    const std::string url = body(link)["url"];
    const auto page = web->handle({"GET", url.substr(kOwnOrigin.size()), kHost, "", "", false, {}});
    // A client sends back just the name=value pair, so the text is cut at the first semicolon and
    // the cookie's attributes are dropped.
    for (const auto& [k, v] : page->headers)
      if (k == "Set-Cookie") return v.substr(0, v.find(';'));
    // Records the failure but does not stop the test, which goes on with an empty cookie.
    ADD_FAILURE() << "no cookie";
    return "";
  }
};

// Every job goes to the encoder named d12; the operation and its fields are all that vary.
std::string job_body(std::string_view operation, const Json& params) {
  return Json{{"encoder", "d12"}, {"operation", operation}, {"params", params}}.dump();
}

// Fields that parse for each row of the rights table.
Json params_for(const OperationRight& right) {
  // If a row's fields did not parse, the roles allowed to run it would get 400 and not 201, so a
  // new operation or card kind with required fields needs its own line here.
  if (right.operation == "room_key") return {{"room", "0101"}, {"action", "new"}, {"nights", 1}};
  if (right.operation == "erase") return {{"site", 3413624}};
  if (right.operation == "init_card") return {{"card_type", 0}};
  // Past this line only cards are left. The remaining operations are sent with no fields.
  if (right.operation != "issue") return Json::object();
  // Kind and site go on every card, and the lines below add what a kind needs besides. A floor
  // card, for example, ends up with kind, site, begin, end, building 1 and floor 2, while a kind
  // not named below stays with the first two.
  Json card = {{"kind", right.card_kind}, {"site", 3413624}};
  const std::string_view k = right.card_kind;
  if (k == "guest") card.update({{"lock", "0101-0101"}, {"begin", "2030-06-01T14:00"}, {"end", "2030-06-03T11:00"}});
  if (k == "master" || k == "building" || k == "floor" || k == "group" || k == "emergency")
    card.update({{"begin", "2030-06-01T00:00"}, {"end", "2030-12-31T00:00"}});
  if (k == "building" || k == "floor") card["building"] = 1;
  if (k == "floor") card["floor"] = 2;
  if (k == "group") card["group"] = 3;
  if (k == "room-set") card["lock"] = "0101-0101";
  if (k == "limit") card["limit"] = "01020304";
  if (k == "time-set") card["week_day"] = 1;
  return {{"card", card}};
}

// The statuses clients and the API document rely on, one per kind, with the
// code each body names.
TEST(RefusalStatus, EachKindHasItsStatusAndCode) {
  using Kind = Refusal::Kind;
  // A full queue and an unavailable service share the status 503, so a client can tell them apart
  // by the code alone.
  const std::tuple<Kind, int, std::string_view> kCases[] = {
      {Kind::BadRequest, 400, "bad_request"},  {Kind::NotFound, 404, "not_found"},
      {Kind::Conflict, 409, "conflict"},       {Kind::QueueFull, 503, "queue_full"},
      {Kind::Unavailable, 503, "unavailable"}, {Kind::Forbidden, 403, "forbidden"}};
  for (const auto& [kind, status, code] : kCases) {
    EXPECT_EQ(http_status(kind), status) << code;
    EXPECT_EQ(status_name(kind), code);
  }
}

TEST_F(ApiTest, EveryOperationAndCardKindHasItsLeastRole) {
  // Each row becomes "operation/kind", with nothing behind the slash for an operation without card
  // kinds: "issue/guest", but "erase/". The test asks that no operation or kind lacks a row; a row
  // that belongs to no operation would pass unnoticed.
  std::set<std::string> rows;
  for (const OperationRight& r : operation_rights())
    rows.insert(std::string(r.operation) + "/" + std::string(r.card_kind));
  for (const std::string& op : jobs->operations()) {
    // Issuing has no single least role, since it depends on the card, so each known kind must have
    // a row of its own.
    if (op == "issue") {
      for (const std::string& kind : card_kinds()) EXPECT_TRUE(rows.contains("issue/" + kind)) << "issue of " << kind;
    } else {
      EXPECT_TRUE(rows.contains(op + "/")) << op << " has no role in the rights table (src/service/roles.cpp)";
    }
  }
}

// Each operation (each card kind) by each role: refused 403 below its least
// role, naming that role and the token's, and journalled; queued from it on.
TEST_F(ApiTest, EveryJobIsRefusedToTheRolesBelowItsLeastAndRunsForTheOthers) {
  // Counted here and compared with the journal at the end. That works because every test starts
  // with an empty journal in a directory of its own.
  std::size_t refused = 0;
  for (const OperationRight& right : operation_rights())
    for (const Role role : kRoles) {
      const std::string who =
          std::string(right.operation) + " " + std::string(right.card_kind) + " by " + std::string(name_of(role));
      const Outcome o =
          call("POST", "/v1/jobs", token[std::string(name_of(role))], job_body(right.operation, params_for(right)));
      if (may(role, right.least)) {
        EXPECT_EQ(status(o), 201) << who << ": " << std::get<Response>(o).body;
        continue;
      }
      // Asserted, not just expected, because the lines below read an error out of the body.
      ASSERT_EQ(status(o), 403) << who;
      ++refused;
      EXPECT_EQ(body(o)["error"]["code"], "forbidden");
      // The expected text comes from the same function the service's message is compared with, so
      // this proves who is named but not the wording. The two literal sentences after the loops
      // pin the wording, including "a clerk" against "an engineer".
      EXPECT_EQ(body(o)["error"]["message"], refusal_of_role(right.least, "token " + std::string(name_of(role)), role))
          << who;
    }
  EXPECT_EQ(refusals_journalled(), refused);
  EXPECT_EQ(refusal_of_role(Role::Manager, "token clerk1", Role::Clerk),
            "this needs the manager role; token clerk1 is a clerk");
  EXPECT_EQ(refusal_of_role(Role::Admin, "token e", Role::Engineer),
            "this needs the admin role; token e is an engineer");
}

// Every route by every role: those below its least role get 403 (journalled)
// before anything else of the route is looked at; the others get past the gate.
TEST_F(ApiTest, EveryRouteIsRefusedToTheRolesBelowItsLeast) {
  // The job must be the clerk's own. On another client's job a clerk gets 403 for that reason,
  // which could not be told from a refusal at the route.
  const auto own_job = body(call("POST", "/v1/jobs", token["clerk"], job_body("read_card", Json::object())))["id"];
  // What each placeholder in a route's path becomes, so that "/v1/jobs/{id}" names a job that
  // exists. A placeholder missing from this map would be sent as it stands.
  const std::map<std::string, std::string> values = {
      {"{name}", "d12"}, {"{encoder}", "d12"}, {"{room}", "0101"}, {"{id}", std::to_string(own_job.get<int>())}};
  std::size_t refused = 0;
  for (const RouteInfo& route : routes())
    for (const Role role : kRoles) {
      // Skipped here because an empty least role leaves nothing to compare; the health check test
      // covers these routes.
      if (!route.least) continue;  // the health checks: no token at all
      std::string target(route.path);
      for (const auto& [k, v] : values)
        if (const auto at = target.find(k); at != std::string::npos) target.replace(at, k.size(), v);
      const Outcome o = call(std::string(route.method), target, token[std::string(name_of(role))], "{}");
      const std::string who = std::string(route.method) + " " + target + " by " + std::string(name_of(role));
      if (may(role, *route.least)) {
        // The body "{}" fits few routes, so a 400 or 404 is fine: any status other than 401 and
        // 403 shows that the caller got past the gate.
        EXPECT_NE(status(o), 403) << who;
        EXPECT_NE(status(o), 401) << who;
      } else {
        ++refused;
        ASSERT_EQ(status(o), 403) << who;
        EXPECT_NE(body(o)["error"]["message"].get<std::string>().find("needs the " +
                                                                      std::string(name_of(*route.least)) + " role"),
                  std::string::npos)
            << who;
      }
    }
  // Without this the comparison below would also hold if no route refused anyone, as 0 equals 0.
  EXPECT_GT(refused, 0u);
  EXPECT_EQ(refusals_journalled(), refused);
}

// One request and the answer it must get. A header given here takes the place of the default one
// of the same name, and an empty says leaves the body unchecked.
struct Case {
  std::string what;
  std::string method, target;
  std::string as;  // a token's name, "" for none, "bogus" for a token nobody made
  Headers headers;
  std::string body;
  int status;
  std::string says;  // a part of error.message, when refused
};

TEST_F(ApiTest, HostOriginTokenRoleAndRouteGiveTheStatus) {
  // Put straight into the map and not added to the store, so the store does not know it.
  token["bogus"] = "kbt_" + std::string(64, '0');
  // An admin's token, so that its age is the only thing that can refuse it. It runs for one hour
  // and the clock then moves on by two.
  token["expired"] = add("night", Role::Admin, now + 1h);
  token["clerk1"] = add("clerk1", Role::Clerk);
  now += 2h;  // night's token has expired
  // params_for reads the operation and the card kind only; the role in this made-up row has no
  // effect.
  const std::string emergency = job_body("issue", params_for({"issue", "emergency", Role::Manager}));
  // The rows also pin which check comes first. A clerk's emergency card with site -1 gives 403 and
  // not 400, so the role is judged before the fields, while an operation that does not exist gives
  // 400 because there is no role to judge it by. The foreign Host and Origin are tried with an
  // admin's token, so the role cannot be the cause.
  const std::vector<Case> cases = {
      {"a foreign Host",
       "GET",
       "/v1/service",
       "admin",
       {{"host", "evil.example"}},
       "",
       421,
       "does not answer to the host"},
      {"a foreign Origin", "GET", "/v1/service", "admin", {{"origin", "http://evil.example"}}, "", 403, "may not call"},
      {"the own Origin", "GET", "/v1/service", "clerk", {{"origin", kOwnOrigin}}, "", 200, ""},
      {"no token", "GET", "/v1/service", "", {}, "", 401, "no token was given"},
      {"an unknown token", "GET", "/v1/service", "bogus", {}, "", 401, "not known or was revoked"},
      {"an expired token", "GET", "/v1/service", "expired", {}, "", 401, "the token night expired at"},
      {"no route", "GET", "/v1/nowhere", "clerk", {}, "", 404, "no route"},
      {"a method the route does not take", "PATCH", "/v1/jobs", "admin", {}, "", 405, "not answered here"},
      {"a clerk's emergency card",
       "POST",
       "/v1/jobs",
       "clerk1",
       {},
       emergency,
       403,
       "this needs the manager role; token clerk1 is a clerk"},
      {"a manager's emergency card", "POST", "/v1/jobs", "manager", {}, emergency, 201, ""},
      {"a clerk's emergency card with a bad field",
       "POST",
       "/v1/jobs",
       "clerk",
       {},
       job_body("issue", {{"card", {{"kind", "emergency"}, {"site", -1}}}}),
       403,
       "needs the manager role"},
      {"a clerk's job of no operation",
       "POST",
       "/v1/jobs",
       "clerk",
       {},
       job_body("nothing", Json::object()),
       400,
       "is no operation"},
      {"a clerk's rooms table", "PUT", "/v1/rooms", "clerk", {}, R"({"csv": "x"})", 403, "needs the admin role"},
      {"an engineer's rooms table",
       "PUT",
       "/v1/rooms",
       "engineer",
       {},
       R"({"csv": "x"})",
       403,
       "token engineer is an engineer"},
      {"an admin's rooms table", "PUT", "/v1/rooms", "admin", {}, R"({"csv": "x"})", 200, ""},
      {"a manager's emulator", "POST", "/v1/emulator/d12/card", "manager", {}, "{}", 403, "needs the engineer role"},
      {"an engineer's emulator", "POST", "/v1/emulator/d12/card", "engineer", {}, "{}", 200, ""},
      {"a clerk's records", "GET", "/v1/records", "clerk", {}, "", 403, "needs the manager role"},
      {"a clerk's download",
       "POST",
       "/v1/records/download",
       "clerk",
       {},
       R"({"encoder": "d12"})",
       403,
       "needs the manager role"},
      {"a clerk's journal", "GET", "/v1/journal", "clerk", {}, "", 200, ""},
  };
  for (const Case& c : cases) {
    Request r{c.method, c.target, {{"host", kHost}}, c.body};
    for (const auto& h : c.headers) {
      // The default is taken out first, so the request carries one Host header and the case's
      // value is the one checked.
      std::erase_if(r.headers, [&](const auto& kept) { return kept.first == h.first; });
      r.headers.push_back(h);
    }
    // Indexing the map adds an empty string for a name it lacks, so "" sends no authorization
    // header. A misspelt name would do the same and show up as a 401.
    if (!token[c.as].empty()) r.headers.emplace_back("authorization", "Bearer " + token[c.as]);
    const Outcome o = api->handle(r);
    EXPECT_EQ(status(o), c.status) << c.what << ": "
                                   << (std::holds_alternative<Response>(o) ? std::get<Response>(o).body : "");
    if (!c.says.empty()) {
      EXPECT_NE(std::get<Response>(o).body.find(c.says), std::string::npos)
          << c.what << ": " << std::get<Response>(o).body;
    }
  }
}

// The health checks take no token and no role, pass the Host and Origin
// checks, and answer this computer only.
TEST_F(ApiTest, TheHealthChecksAnswerThisComputerWithoutAToken) {
  // Like Case, but with the caller's computer in place of a token's name.
  struct Check {
    std::string what, method, target;
    bool loopback;
    Headers headers;
    int status;
    std::string says;
  };
  // The row with a token nobody made still expects 200, which shows that the token is not looked
  // at here. The foreign Host and Origin rows come from this computer, so being local does not
  // excuse those checks.
  const std::vector<Check> checks = {
      {"live", "GET", "/healthz", true, {}, 200, R"({"status":"live"})"},
      {"ready", "GET", "/readyz", true, {}, 200, R"({"status":"ready"})"},
      {"HEAD", "HEAD", "/readyz", true, {}, 200, ""},
      {"with a bogus token", "GET", "/healthz", true, {{"authorization", "Bearer kbt_nobody"}}, 200, "live"},
      {"from another computer", "GET", "/healthz", false, {}, 403, "this computer only"},
      {"readiness from another computer", "GET", "/readyz", false, {}, 403, "this computer only"},
      {"a foreign Host", "GET", "/readyz", true, {{"host", "evil.example"}}, 421, "does not answer to the host"},
      {"a foreign Origin", "GET", "/healthz", true, {{"origin", "http://evil.example"}}, 403, "may not call"},
      {"a method it does not take", "POST", "/healthz", true, {}, 405, "not answered here"},
      {"a query", "GET", "/readyz?verbose=1", true, {}, 400, "no such query parameter"},
  };
  for (const Check& c : checks) {
    Request r{c.method, c.target, {{"host", kHost}}, ""};
    r.from_loopback = c.loopback;
    for (const auto& h : c.headers) {
      std::erase_if(r.headers, [&](const auto& kept) { return kept.first == h.first; });
      r.headers.push_back(h);
    }
    const Outcome o = api->handle(r);
    const std::string text = std::get<Response>(o).body;
    EXPECT_EQ(status(o), c.status) << c.what << ": " << text;
    // Searching for an empty string succeeds at position 0, so the HEAD row passes this line with
    // any body.
    EXPECT_NE(text.find(c.says), std::string::npos) << c.what << ": " << text;
  }
}

// Starting and stopping do nothing. Whether it counts as up is the flag passed to
// ServiceHealth::add, not something this type knows.
struct StubFrontEnd : FrontEnd {
  std::string name_;
  bool optional_;
  StubFrontEnd(std::string name, bool optional) : name_(std::move(name)), optional_(optional) {}
  std::string name() const override { return name_; }
  std::expected<void, std::string> start() override { return {}; }
  void stop() override {}
  bool optional() const override { return optional_; }
  Json state() const override { return {{"link", "up"}}; }
};

// Ready once kelbra serve says so, while the queues take jobs, and never
// with a required front end down; an optional one down shows in /v1/service.
TEST_F(ApiTest, ReadinessNamesTheRequiredFrontEndDownAndServiceShowsEachFrontEnd) {
  ServiceHealth health;
  ctx->health = &health;
  // Asks through the Api each time, so it follows whichever health object the context points to at
  // that moment.
  const auto ready = [&] {
    Request r{"GET", "/readyz", {{"host", kHost}}, ""};
    r.from_loopback = true;
    const Outcome o = api->handle(r);
    return std::pair{status(o), body(o)};
  };
  EXPECT_EQ(ready(), std::pair(503, Json{{"status", "not ready"}})) << "starting";
  // The second argument is optional: fias is required and mqtt is not.
  const StubFrontEnd fias("fias", false), mqtt("mqtt", true);
  health.set_listeners({"127.0.0.1:8717"});
  health.add(mqtt, false);
  health.set_ready(true);
  EXPECT_EQ(ready(), std::pair(200, Json{{"status", "ready"}})) << "an optional front end down";
  // Added after the service was declared ready, and readiness is lost all the same: it is worked
  // out anew for each request, with the missing front end named under "down".
  health.add(fias, false);
  EXPECT_EQ(ready(), std::pair(503, Json({{"status", "not ready"}, {"down", {"fias"}}}))) << "a required one down";

  // A fresh object, because the first one already holds fias as down.
  ServiceHealth running;
  ctx->health = &running;
  running.set_listeners({"127.0.0.1:8717", "[::1]:8717"});
  running.add(fias, true);
  running.add(mqtt, false);
  running.set_ready(true);
  const Json info = body(call("GET", "/v1/service", token["clerk"]));
  EXPECT_TRUE(info["ready"]);
  EXPECT_GE(info["uptime_seconds"].get<int>(), 0);
  // The http entry comes from the listeners and not from an added front end. The stub offers a
  // link state for both, but mqtt is down and its entry must not show one.
  EXPECT_EQ(info["front_ends"], Json::parse(R"({
      "http": {"up": true, "optional": false, "listeners": ["127.0.0.1:8717", "[::1]:8717"]},
      "fias": {"up": true, "optional": false, "link": "up"},
      "mqtt": {"up": false, "optional": true}})"));
  // The health object still says ready and fias is still up, so the stopped queues are the only
  // cause of this 503.
  jobs->stop();
  EXPECT_EQ(ready().first, 503) << "stopping: the queues take no more jobs";
  // The health objects are local to this test, while the context lives on into TearDown.
  ctx->health = nullptr;
}

TEST_F(ApiTest, AnExpiredTokenIsRefusedOnceItsTimeHasCome) {
  const std::string t = add("night", Role::Manager, now + 12h);
  EXPECT_EQ(status(call("GET", "/v1/service", t)), 200);
  // Lands exactly on the expiry time: the token counts as expired at that instant and not just
  // after it.
  now += 12h;
  const Outcome o = call("GET", "/v1/service", t);
  EXPECT_EQ(status(o), 401);
  EXPECT_NE(body(o)["error"]["message"].get<std::string>().find("the token night expired at"), std::string::npos);
}

TEST_F(ApiTest, AClerkSeesAndCancelsItsOwnJobsAManagerEveryClients) {
  const std::string other = add("clerk2", Role::Clerk);
  const auto mine =
      body(call("POST", "/v1/jobs", token["clerk"], job_body("read_card", Json::object())))["id"].get<int>();
  const auto theirs = body(call("POST", "/v1/jobs", other, job_body("read_card", Json::object())))["id"].get<int>();
  const auto listed = [&](const std::string& t) {
    std::set<int> ids;
    // Kept in a variable so that the array outlives the loop over it.
    const Json answer = body(call("GET", "/v1/jobs", t));
    for (const Json& j : answer["jobs"]) ids.insert(j["id"].get<int>());
    return ids;
  };
  // Compared as a whole set, so a single job of another client in the clerk's list fails the test.
  EXPECT_EQ(listed(token["clerk"]), std::set<int>{mine});
  EXPECT_TRUE(listed(token["manager"]).contains(theirs));
  EXPECT_EQ(status(call("GET", "/v1/jobs/" + std::to_string(mine), token["clerk"])), 200);
  const Outcome peek = call("GET", "/v1/jobs/" + std::to_string(theirs), token["clerk"]);
  EXPECT_EQ(status(peek), 403);
  EXPECT_EQ(body(peek)["error"]["message"], "this needs the manager role; token clerk is a clerk");
  // Cancelling is refused like reading, and the manager's read that follows shows that the job is
  // still there.
  EXPECT_EQ(status(call("DELETE", "/v1/jobs/" + std::to_string(theirs), token["clerk"])), 403);
  EXPECT_EQ(status(call("GET", "/v1/jobs/" + std::to_string(theirs), token["manager"])), 200);
}

TEST_F(ApiTest, TheServiceTellsTheCallerItsRole) {
  for (const Role r : kRoles)
    EXPECT_EQ(body(call("GET", "/v1/service", token[std::string(name_of(r))]))["role"], name_of(r));
}

// The local socket's peer is admitted as the user the system named, with the
// role local_roles gives them; a token sent along changes nothing, and a user
// without an entry is refused, naming the setting.
TEST_F(ApiTest, ALocalUserActsWithTheRoleTheConfigurationMapsThemTo) {
  // alice matches both entries when she is also in the group, and must come out as manager
  // although the clerk entry stands first.
  settings.local_roles = {{"group:kelbra-desk", Role::Clerk}, {"user:alice", Role::Manager}};
  const auto local = [&](const std::string& user, std::vector<std::string> groups, const std::string& method,
                         const std::string& target, const std::string& body = "", const std::string& bearer = "") {
    Request r{method, target, {{"host", "localhost"}}, body};
    if (!bearer.empty()) r.headers.emplace_back("authorization", "Bearer " + bearer);
    r.from_loopback = true;
    // The peer is what makes this a request over the local socket. Its user and groups are matched
    // against local_roles, whose keys carry the prefix "user:" or "group:".
    r.local_peer = LocalPeer{user, std::move(groups)};
    return api->handle(r);
  };
  const Json bob = body(local("bob", {"users", "kelbra-desk"}, "GET", "/v1/service"));
  EXPECT_EQ(bob["token"], "bob");
  EXPECT_EQ(bob["role"], "clerk");
  EXPECT_EQ(body(local("alice", {"kelbra-desk"}, "GET", "/v1/service"))["role"], "manager");
  // A job is the user's own, under their name.
  const Outcome job = local("bob", {"kelbra-desk"}, "POST", "/v1/jobs", job_body("read_card", Json::object()));
  ASSERT_EQ(status(job), 201);
  EXPECT_EQ(body(job)["actor"], "bob");
  // An admin's token does not lift a clerk's role.
  const Outcome staff = local("bob", {"kelbra-desk"}, "POST", "/v1/jobs",
                              job_body("issue", params_for({"issue", "master", Role::Manager})), token["admin"]);
  EXPECT_EQ(status(staff), 403);
  // A refusal calls them a user of this computer, not a token: for a job and for a route.
  EXPECT_EQ(body(staff)["error"]["message"], "this needs the manager role; the user bob is a clerk");
  // This is a reply, and it hides the fixture's token store of the same name for the rest of the
  // test.
  const Outcome tokens = local("bob", {"kelbra-desk"}, "GET", "/v1/records");
  ASSERT_EQ(status(tokens), 403);
  EXPECT_NE(body(tokens)["error"]["message"].get<std::string>().find("; the user bob is a clerk"), std::string::npos);
  const Outcome carol =
      local("carol", {"users"}, "POST", "/v1/jobs", job_body("read_card", Json::object()), token["admin"]);
  // The admin's token sent along does not help: a user without an entry is refused before it could
  // count, and the reply names the setting to change.
  ASSERT_EQ(status(carol), 403);
  EXPECT_EQ(body(carol)["error"]["field"], "local_roles");
  EXPECT_NE(body(carol)["error"]["message"].get<std::string>().find("the user carol of this computer has no role in "
                                                                    "[service] local_roles"),
            std::string::npos);
  // The same request over TCP without a token is refused as ever.
  EXPECT_EQ(status(call("GET", "/v1/service", "")), 401);
}

// A web desk session acts with its token's role, and ends with that very
// token: one made again under the same name does not revive it.
TEST_F(ApiTest, AWebSessionActsWithItsTokensRoleAndEndsWithTheTokenNotItsName) {
  const std::string clerk1 = add("clerk1", Role::Clerk);
  const std::string cookie = sign_in(clerk1);
  // No bearer token is sent: the cookie alone says who is calling, and the Origin is the desk's
  // own, as from its page.
  const auto as_desk = [&](const std::string& method, const std::string& target, const std::string& body) {
    return api->handle({method, target, {{"host", kHost}, {"origin", kOwnOrigin}, {"cookie", cookie}}, body});
  };
  EXPECT_EQ(body(as_desk("GET", "/v1/service", ""))["role"], "clerk");
  EXPECT_EQ(status(as_desk("POST", "/v1/jobs", job_body("read_card", Json::object()))), 201);
  const Outcome staff = as_desk("POST", "/v1/jobs", job_body("issue", params_for({"issue", "master", Role::Manager})));
  EXPECT_EQ(status(staff), 403);
  EXPECT_EQ(body(staff)["error"]["message"], "this needs the manager role; token clerk1 is a clerk");

  // Taken once, as for an open event stream, and asked again after the token is gone. holds() must
  // look at the session as it is then and not repeat its first answer.
  const Api::Standing stream = api->standing({"GET", "/v1/events", {{"host", kHost}, {"cookie", cookie}}, ""});
  EXPECT_TRUE(stream.holds());
  int ended = 0;
  web->sessions().on_end([&] { ++ended; });
  // A second store on the same directory plays the command line tool in another process. The
  // fixture's store learns of the change from the files and not from a call.
  TokenStore cli(dir / "tokens");  // kelbra token revoke clerk1 && kelbra token add clerk1
  ASSERT_TRUE(cli.revoke("clerk1"));
  std::string why;
  ASSERT_TRUE(cli.add("clerk1", why, Role::Clerk));
  // The new clerk1 has the same name and role but another id, so the old cookie must not pass.
  EXPECT_EQ(status(as_desk("POST", "/v1/jobs", job_body("read_card", Json::object()))), 401);
  EXPECT_FALSE(stream.holds());
  EXPECT_EQ(ended, 1) << "the session ended once, and the server closes its streams then";
  // The callback refers to a local variable of this test and must be gone before the variable is,
  // since the desk outlives both.
  web->sessions().on_end({});
}

}  // namespace
}  // namespace kelbra::service::http
