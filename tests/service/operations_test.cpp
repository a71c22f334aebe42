// The fields of a job, refused before anything is queued: each refusal names
// the field and says what is accepted.
#include <gtest/gtest.h>
#include <tuple>

#include "service/operations.hpp"
#include "service/settings.hpp"

namespace kelbra::service {
namespace {

// Exercises the two parsers that stand between a caller's text and the service: parse_card and
// parse_operation for a job's JSON, and parse_service_settings for the [service] section of the
// configuration. Each gives either a typed value or an error, and the tests check both outcomes.
// Job tests start from guest(), a complete valid card, and use with() to alter one field, so that
// a refusal can have only that cause. The clock is handed in, so the results do not depend on the
// day the tests run. Most tests are tables of cases walked by one loop.
Json guest() {
  return {{"kind", "guest"},
          {"site", 3413624},
          {"lock", "0102-0304"},
          {"begin", "2025-06-15T14:30"},
          {"end", "2025-06-17T12:00"}};
}

// The hotel's clock of these tests: 2025-06-15 10:00 in Europe/Berlin.
const util::SetClock& hotel_clock() {
  // Static, so the zone is looked up once and the returned reference stays valid for every caller.
  static const util::SetClock clock(util::TimeZone::named("Europe/Berlin").value(),
                                    util::CalendarTime{2025, 6, 15, 10, 0, 0});
  return clock;
}

// The object is taken by value, so the caller's copy keeps its fields. An existing key is
// overwritten and a new one is added, which lets calls nest: with(with(staff, "kind", "floor"),
// "building", 1) leaves staff without either field.
Json with(Json j, const std::string& key, Json value) {
  j[key] = std::move(value);
  return j;
}

TEST(OperationsTest, EveryCardKindIsAccepted) {
  // The fields shared by the five staff cards below. It has no kind, so each card must add its
  // own.
  const Json staff = {{"begin", "2025-01-01T00:00"}, {"end", "2025-12-31T23:50"}, {"site", 1}};
  const std::vector<Json> cards = {
      guest(),
      {{"kind", "check-out"}, {"site", 1}, {"issue", "2025-06-17T12:00"}},
      with(with(staff, "kind", "group"), "group", 5),
      with(staff, "kind", "emergency"),
      with(staff, "kind", "master"),
      with(with(staff, "kind", "building"), "building", 1),
      with(with(with(staff, "kind", "floor"), "building", 1), "floor", 2),
      {{"kind", "record"}, {"site", 1}, {"record_byte", 17}},
      {{"kind", "room-set"}, {"site", 1}, {"lock", "0102-0304"}, {"doors", 3}},
      {{"kind", "time-set"}, {"site", 1}, {"week_day", 3}},
      {{"kind", "limit"}, {"site", 1}, {"limit", "57585950"}},
      {{"kind", "group-set"}, {"site", 1}, {"byte6", 17}, {"byte7", 34}},
      {{"kind", "reset"}, {"site", 1}, {"byte6", 17}},
      {{"kind", "close"}, {"site", 1}},
      {{"kind", "erase"}, {"site", 1}},
  };
  // Ties the list to card_kinds(): a kind added there fails here until it gets a sample. Only the
  // counts are compared, so keep exactly one entry for each kind.
  ASSERT_EQ(cards.size(), card_kinds().size());
  for (const Json& c : cards) {
    const auto card = parse_card(c, "card", hotel_clock());
    ASSERT_TRUE(card) << c.dump() << ": " << card.error().field << " " << card.error().message;
    // Goes back from the parsed card to its key, so a kind that was read as some other card type
    // fails even though parsing succeeded.
    EXPECT_EQ(key_of(kind_of(*card)), c["kind"].get<std::string>());
  }
}

// One moment, three hotels: "now" on a card is the hotel's wall clock.
TEST(OperationsTest, AnIssueTimeOfNowIsTheHotelsWallTime) {
  // A single instant, fixed in UTC. Berlin is two hours ahead by then, giving 03:30, and New York
  // four hours behind, giving 21:30 on the day before, so a mistake in the date shows as well as
  // one in the hour.
  const auto at = util::TimeZone::utc().instant({2027, 3, 28, 1, 30, 0});
  const struct {
    const char* zone;
    const char* issue;
  } cases[] = {
      {"Europe/Berlin", "2027-03-28T03:30"},     // just after the clocks went forward
      {"America/New_York", "2027-03-27T21:30"},  // summer time since the 14th
      {"UTC", "2027-03-28T01:30"},
  };
  for (const auto& c : cases) {
    // Built from the instant and not from a calendar time as in hotel_clock(), so that only the
    // zone differs between the cases.
    const util::SetClock clock(util::TimeZone::named(c.zone).value(), at);
    const auto card = parse_card({{"kind", "check-out"}, {"site", 1}, {"issue", "now"}}, "card", clock);
    ASSERT_TRUE(card) << card.error().message;
    EXPECT_EQ(std::get<CheckOutCard>(*card).issue.iso(), c.issue) << c.zone;
  }
}

// Each row gives an operation, its params, the exact path of the field to blame and a piece of the
// message. Limits are tried just outside: card_no 256 against 0 to 255, max_records 257 against 1
// to 256. Some depend on another field: an end of 2025-06-14T12:00 is refused because guest()
// begins on 2025-06-15T14:30, and card_type 2, within 0 to 2 on its own, is out of range once data
// is given.
TEST(OperationsTest, ARefusalNamesTheField) {
  const struct {
    const char* operation;
    Json params;
    const char* field;
    const char* says;
  } cases[] = {
      {"issue", {{"card", with(guest(), "begin", "2025-13-01T00:00")}}, "params.card.begin", "month"},
      {"issue", {{"card", with(guest(), "end", "2041-01-01T00:00")}}, "params.card.end", "2039"},
      {"issue", {{"card", with(guest(), "end", "2025-06-14T12:00")}}, "params.card.end", "lies before the begin"},
      {"issue", {{"card", with(guest(), "site", 0x4000)}}, "params.card.site", ""},
      {"issue", {{"card", with(guest(), "site", "3413624")}}, "params.card.site", "text"},
      {"issue", {{"card", with(guest(), "card_no", 256)}}, "params.card.card_no", "0 to 255"},
      {"issue", {{"card", with(guest(), "card_no", 1.5)}}, "params.card.card_no", "fractional"},
      {"issue", {{"card", with(guest(), "lock", "2000-0000")}}, "params.card.lock", ""},
      {"issue", {{"card", with(guest(), "colour", "red")}}, "params.card.colour", "accepted:"},
      {"issue", {{"card", with(guest(), "kind", "vip")}}, "params.card.kind", "guest, check-out"},
      {"issue", {{"card", with(guest(), "variant", "guest3")}}, "params.card.variant", "guest1"},
      {"issue", {{"card", with(guest(), "flag", 1)}}, "params.card.flag", "true or false"},
      {"issue", {{"card", Json::array()}}, "params.card", "object"},
      {"issue", Json::object(), "params.card", "missing"},
      {"issue", {{"card", guest()}, {"copies", 2}}, "params.copies", "no such field"},
      {"erase", {{"site", -1}}, "params.site", "out of range"},
      {"read_card", {{"x", 1}}, "params.x", "no such field"},
      {"init_card", {{"card_type", 3}}, "params.card_type", "0 to 2"},
      {"init_card", {{"card_type", 2}, {"data", "01020304"}}, "params.card_type", "0 to 1"},
      {"init_card", {{"card_type", 0}, {"data", "0102"}}, "params.data", "4 or 6 bytes"},
      {"download_records", {{"max_records", 257}}, "params.max_records", "1 to 256"},
      {"download_records", Json::array(), "params", "object"},
      {"format", Json::object(), "operation", "issue, erase"},
  };
  for (const auto& c : cases) {
    const auto r = parse_operation(c.operation, c.params, hotel_clock());
    ASSERT_FALSE(r.has_value()) << c.field;
    // The path must match exactly, since a client uses it to find the field. The message is
    // searched only for a fragment, so the wording around it may change.
    EXPECT_EQ(r.error().field, c.field) << r.error().message;
    EXPECT_NE(r.error().message.find(c.says), std::string::npos) << c.field << ": " << r.error().message;
  }
}

// The [desk] section must pass unremarked, although an unknown key inside [service] is an error,
// as the prot case further down shows.
TEST(SettingsTest, TheServiceSectionIsReadAndEveryOtherSectionLeftToItsOwner) {
  const auto s = parse_service_settings(R"(
[desk]
hotel = "Anywhere"
[service]
port = 9000
allowed_origins = ["http://desk.local:8080"]
queue_limit = 4
keep_jobs = 50
journal_max_mb = 8
journal_keep = 0
[service.encoders]
front1 = "d12c"
)",
                                        "kelbra.toml");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->port, 9000);
  EXPECT_EQ(s->queue_limit, 4u);
  EXPECT_EQ(s->keep_jobs, 50u);
  // journal_max_mb and journal_keep of an earlier version's file still load.
  EXPECT_EQ(s->journal_database(), s->state_dir / "journal.sqlite");
  // The text sets no listen, so this checks that the default addresses are loopback ones.
  EXPECT_TRUE(s->loopback_only());
  ASSERT_EQ(s->encoders.size(), 1u);
  EXPECT_EQ(s->encoders[0].name, "front1");
  EXPECT_EQ(s->encoders[0].kind, EncoderKind::D12C);
  EXPECT_EQ(s->allowed_origins, std::vector<std::string>{"http://desk.local:8080"});
}

// A user's own entry decides; without one, the highest role of their groups.
TEST(SettingsTest, ALocalUsersRoleIsTheirOwnElseTheirGroupsHighest) {
  // Keys carry a user: or group: prefix, which keeps a user and a group of the same name apart.
  const auto s = parse_service_settings(R"([service]
local_roles = { "group:kelbra-desk" = "clerk", "group:managers" = "manager", "user:alice" = "clerk", "user:root" = "admin" }
)",
                                        "kelbra.toml");
  ASSERT_TRUE(s) << s.error();
  const struct {
    const char* user;
    std::vector<std::string> groups;
    std::optional<Role> role;
  } cases[] = {
      {"bob", {"kelbra-desk"}, Role::Clerk},
      {"bob", {"kelbra-desk", "managers"}, Role::Manager},
      {"bob", {"managers", "kelbra-desk"}, Role::Manager},
      {"alice", {"managers"}, Role::Clerk},
      {"root", {}, Role::Admin},
      {"carol", {"users", "plugdev"}, std::nullopt},
      {"kelbra-desk", {}, std::nullopt},  // a user is no group of that name
#ifdef _WIN32
      {"ALICE", {"Managers"}, Role::Clerk},  // Windows names are case-insensitive
      {"Bob", {"KELBRA-DESK"}, Role::Clerk},
#else
      {"ALICE", {"Managers"}, std::nullopt},
      {"Bob", {"KELBRA-DESK"}, std::nullopt},
#endif
      {"alic", {"manager"}, std::nullopt},  // a prefix is no match
  };
  // Alice is in managers yet stays a clerk, because her own entry decides even when it is the
  // lower one. Bob is tried with his two groups in both orders, so taking the first or the last
  // match instead of the highest role would fail.
  for (const auto& c : cases) EXPECT_EQ(s->local_role(c.user, c.groups), c.role) << c.user;
  // With no local_socket set, the socket is placed in the state folder.
  EXPECT_EQ(s->local_socket_path(), s->state_dir / "kelbra.sock");
  // An absolute path is used as given and is not moved under the state folder.
  const auto placed =
      parse_service_settings("[service]\nlocal_socket = \"/run/kelbra/kelbra.sock\"\n", "/etc/kelbra/kelbra.toml");
  ASSERT_TRUE(placed) << placed.error();
  EXPECT_EQ(placed->local_socket_path(), "/run/kelbra/kelbra.sock");
  // Leaving out local_roles gives an empty table, not an error.
  EXPECT_TRUE(placed->local_roles.empty());
}

TEST(SettingsTest, ABadSettingIsRefusedNamingItsKeyAndLine) {
  const struct {
    const char* text;
    const char* says;
  } cases[] = {
      {"[service]\nport = 70000", "kelbra.toml:2: [service] port must be a whole number from 0 to 65535"},
      {"[service]\nallowed_origins = [\"*\"]", "never *"},
      {"[service]\nkeep_jobs = 0", "kelbra.toml:2: [service] keep_jobs must be a whole number from 1 to 1000000"},
      {"[service]\nkey_hours = 0", "kelbra.toml:2: [service] key_hours must be a whole number from 1 to 720"},
      {"[service]\nprot = 1",
       "kelbra.toml:2: [service] prot is not a setting of [service] (its settings: listen, port,"},
      {"[service]\nlisten = []", "at least one address"},
      {"[service.encoders]\nfront1 = \"d13\"", "[service] encoders.front1 must be \"d12\" or \"d12c\""},
      {"[service\n", "kelbra.toml:1"},
      {"[service]\n\nemulator = \"yes\"", "kelbra.toml:3: [service] emulator must be true or false"},
      {"[service]\nhosts = [\"desk.local\", 8717]", "kelbra.toml:2: [service] hosts must be a list of texts"},
      {"[service]\nstate_dir = 3", "kelbra.toml:2: [service] state_dir must be a text in quotes"},
      {"service = 1", "kelbra.toml:1: service must be a section, written [service]"},
      {"[service.encoders]\nfront1 = \"d12c\"\nfront2 = \"d12c\"", "front1 and front2 are both d12c"},
      // Metrics without a token: this computer only.
      {"[service]\nmetrics_listen = \"0.0.0.0:9464\"",
       "kelbra.toml:2: [service] metrics_listen \"0.0.0.0:9464\" is not a loopback"},
      {"[service]\nmetrics_listen = \"localhost:9464\"", "is not a loopback address"},
      {"[service]\nmetrics_listen = \"127.0.0.1\"", "is no address and port"},
      {"[service]\nmetrics_listen = \"127.0.0.1:70000\"", "has no port from 0 to 65535"},
      {"[service]\nmetrics_listen = \"127.0.0.1:99999999999\"", "has no port from 0 to 65535"},
      {"[service]\nmetrics_listen = \"127.0.0.1:-1\"", "has no port from 0 to 65535"},
      {"[service]\nmetrics_listen = 9464",
       "kelbra.toml:2: [service] metrics_listen must be a text in quotes, not 9464"},
      {"[service]\nlocal_roles = { alice = \"clerk\" }",
       "kelbra.toml:2: [service] local_roles.\"alice\" names no user or group; write \"user:NAME\" or \"group:NAME\""},
      {"[service]\nlocal_roles = { \"user:\" = \"clerk\" }", "names no user or group"},
      {"[service]\nlocal_roles = { \"group:desk\" = \"boss\" }",
       "[service] local_roles.\"group:desk\" must be a role: clerk, manager, engineer or admin"},
      {"[service]\nlocal_roles = [\"user:alice\"]", "[service] local_roles must be a table"},
      {"[service]\nlocal_socket = 1", "[service] local_socket must be a text in quotes"},
  };
  for (const auto& c : cases) {
    const auto s = parse_service_settings(c.text, "kelbra.toml");
    ASSERT_FALSE(s) << c.text;
    EXPECT_NE(s.error().find(c.says), std::string::npos) << s.error();
  }
  // The accepted counterparts of the metrics_listen refusals above. The first entry spells out
  // std::tuple because the element type is deduced from it, and the bare braces of the second are
  // then converted to that type.
  for (const auto& [text, host, port] : {std::tuple{"127.0.0.1:9464", "127.0.0.1", 9464}, {"[::1]:0", "::1", 0}}) {
    const auto s = parse_service_settings(std::string("[service]\nmetrics_listen = \"") + text + "\"", "kelbra.toml");
    ASSERT_TRUE(s) << s.error();
    ASSERT_TRUE(s->metrics_listen);
    EXPECT_EQ(s->metrics_listen->host, host);
    EXPECT_EQ(s->metrics_listen->port, port);
    // Checks the way back to text: the host is held as ::1 without brackets, and address_text must
    // restore them to give "[::1]:0".
    EXPECT_EQ(address_text(*s->metrics_listen), text);
  }
  // listen may name an address open to other computers, which metrics_listen may not.
  // loopback_only() is how the settings report the difference.
  const auto wide = parse_service_settings("[service]\nlisten = [\"0.0.0.0\"]", "kelbra.toml");
  ASSERT_TRUE(wide);
  EXPECT_FALSE(wide->loopback_only());
}

}  // namespace
}  // namespace kelbra::service
