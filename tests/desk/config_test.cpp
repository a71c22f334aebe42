// The configuration file: values, origins, the lookup order, and refusals
// that name the file, the line and the key.
#include <gtest/gtest.h>

#include <fstream>

#include "desk/config.hpp"
#include "desk_fixture.hpp"

namespace kelbra::desk::test {
namespace {

constexpr const char* kGood = R"(# a front desk
[hotel]
site = 3413624
check_out = "11:00"

[desk]
encoder = "d12c"
workstation = "FRONT1"

[journal]
path = "/var/lib/kelbra/journal.sqlite"

[workstations]
FRONT1 = "d12c"
BACK = "d12"
)";

TEST(Config, ReadsEverySectionAndKeepsEachValuesOrigin) {
  const auto c = parse_config(kGood, "/etc/kelbra/kelbra.toml");
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_EQ(c->site->value(), 3413624);
  EXPECT_EQ(c->check_out.text(), "11:00");
  EXPECT_EQ(c->check_in.text(), "14:00");
  EXPECT_EQ(c->encoder, EncoderKind::D12C);
  EXPECT_EQ(c->workstation, "FRONT1");
  EXPECT_EQ(c->language, "");  // not set: the web desk follows the browser
  EXPECT_EQ(c->journal, "/var/lib/kelbra/journal.sqlite");
  EXPECT_EQ(c->encoder_of("BACK"), EncoderKind::D12);
  EXPECT_FALSE(c->encoder_of("NOWHERE").has_value());
  EXPECT_EQ(c->origin("hotel.site"), "/etc/kelbra/kelbra.toml:3");
  EXPECT_EQ(c->origin("hotel.check_out"), "/etc/kelbra/kelbra.toml:4");
  EXPECT_EQ(c->origin("hotel.check_in"), "default");
  EXPECT_EQ(c->origin("workstations.BACK"), "/etc/kelbra/kelbra.toml:15");

  const auto shown = show_config(*c);
  const auto site = std::find_if(shown.begin(), shown.end(), [](const auto& v) { return v.key == "hotel.site"; });
  ASSERT_NE(site, shown.end());
  EXPECT_EQ(site->value, "3413624");
  EXPECT_EQ(site->origin, "/etc/kelbra/kelbra.toml:3");
}

TEST(Config, AJobWaitsTwentySecondsForItsCardUnlessToldOtherwise) {
  const auto unset = parse_config("[desk]\n", "desk.toml");
  ASSERT_TRUE(unset.has_value()) << unset.error().message;
  EXPECT_EQ(unset->card_wait_seconds, 20);
  const auto never = parse_config("[desk]\ncard_wait_seconds = 0\n", "desk.toml");
  ASSERT_TRUE(never.has_value()) << never.error().message;
  EXPECT_EQ(never->card_wait_seconds, 0);
  EXPECT_EQ(never->origin("desk.card_wait_seconds"), "desk.toml:2");
  const auto shown = show_config(*never);
  const auto wait =
      std::find_if(shown.begin(), shown.end(), [](const auto& v) { return v.key == "desk.card_wait_seconds"; });
  ASSERT_NE(wait, shown.end());
  EXPECT_EQ(wait->value, "0");
}

TEST(Config, AWorkstationOfAnotherDeskNamesItsDesk) {
  const auto c = parse_config(
      "[workstations]\nFRONT1 = \"d12c\"\nFRONT2 = { desk = \"front2\", encoder = \"d12c\" }\n"
      "FRONT3 = { desk = \"front3\" }\n",
      "desk.toml");
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_EQ(c->encoder_of("FRONT1"), EncoderKind::D12C);
  EXPECT_FALSE(c->encoder_of("FRONT2").has_value());  // not an encoder of this PC
  ASSERT_EQ(c->remote_workstations.size(), 2u);
  EXPECT_EQ(c->remote_workstations.at("FRONT2").desk, "front2");
  EXPECT_EQ(c->remote_workstations.at("FRONT2").encoder, "d12c");
  EXPECT_EQ(c->remote_workstations.at("FRONT3").encoder, "");  // the desk's default
  const auto shown = show_config(*c);
  const auto front2 =
      std::find_if(shown.begin(), shown.end(), [](const auto& v) { return v.key == "workstations.FRONT2"; });
  ASSERT_NE(front2, shown.end());
  EXPECT_EQ(front2->value, "desk front2, encoder d12c");
}

TEST(Config, TheWebDesksLanguageIsALanguageTag) {
  const auto c = parse_config("[desk]\nlanguage = \"de-AT\"\n", "desk.toml");
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_EQ(c->language, "de-AT");
  EXPECT_EQ(c->origin("desk.language"), "desk.toml:2");
}

TEST(Config, TheHotelsTimeZoneIsTheFilesOrElseTheMachinesAndSaysWhere) {
  const auto named = parse_config("[hotel]\nsite = 1\ntime_zone = \"America/New_York\"\n", "/etc/kelbra/kelbra.toml");
  ASSERT_TRUE(named.has_value()) << named.error().message;
  EXPECT_EQ(named->time_zone.name(), "America/New_York");
  EXPECT_EQ(named->origin("hotel.time_zone"), "/etc/kelbra/kelbra.toml:3");

  const char* old = std::getenv("TZ");
  const std::string kept = old ? old : "";
  setenv("TZ", "Europe/Berlin", 1);
  const auto machine = parse_config("[hotel]\nsite = 1\n", "/etc/kelbra/kelbra.toml");
  if (old)
    setenv("TZ", kept.c_str(), 1);
  else
    unsetenv("TZ");
  ASSERT_TRUE(machine.has_value()) << machine.error().message;
  EXPECT_EQ(machine->time_zone.name(), "Europe/Berlin");
  const auto shown = show_config(*machine);
  const auto zone = std::find_if(shown.begin(), shown.end(), [](const auto& v) { return v.key == "hotel.time_zone"; });
  ASSERT_NE(zone, shown.end());
  EXPECT_EQ(zone->value, "Europe/Berlin");
  EXPECT_EQ(zone->origin, "default: the machine's zone (TZ)");
}

TEST(Config, ARelativeJournalPathIsBesideTheFile) {
  // The path is resolved against the folder of the configuration file, not the working directory
  // of the process. No such file has to exist, since the text is passed in and the name only
  // serves for messages and paths.
  const auto c = parse_config("[journal]\npath = \"journal.sqlite\"\n", "/srv/desk/kelbra.toml");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->journal, "/srv/desk/journal.sqlite");
}

struct Bad {
  // The name becomes part of the test's name, so it may hold only letters, digits and underscores
  // and must be unique. The last field is a part of the message, not the whole of it.
  std::string name, text, says;
};

class BadConfig : public ::testing::TestWithParam<Bad> {};

TEST_P(BadConfig, IsRefusedNamingFileLineAndKey) {
  const auto c = parse_config(GetParam().text, "desk.toml");
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().failure, Failure::Config);
  EXPECT_TRUE(c.error().message.starts_with(GetParam().says)) << c.error().message;
  EXPECT_TRUE(c.error().message.ends_with("; correct the file and start again")) << c.error().message;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadConfig,
    ::testing::Values(
        Bad{"UnknownKey", "[hotel]\nsite = 1\nchek_out = \"11:00\"\n",
            "desk.toml:3: [hotel] chek_out is not a setting of [hotel] (its settings: site, check_in, check_out, "
            "time_zone)"},
        Bad{"UnknownSection", "[hotell]\nsite = 1\n",
            "desk.toml:1: [hotell] is not a section of the file (its sections: hotel, desk, journal, workstations, "
            "service, fias, mqtt)"},
        // A key above every section header: moved up by mistake, or its header lost.
        Bad{"KeyOutsideAnySection", "site = 1\n[hotel]\n",
            "desk.toml:1: site = stands before any [section]; put it under the section it belongs to, like [hotel]"},
        Bad{"UnquotedTime", "[hotel]\nsite = 1\ncheck_out = 11:00\n",
            "desk.toml:3: a time is written in quotes: check_out = \"11:00\";"},
        Bad{"UnquotedTimeWithComment", "[hotel]\n  check_in=9:30   # early\n",
            "desk.toml:2: a time is written in quotes: check_in = \"09:30\";"},
        Bad{"TomlTimeOfDay", "[hotel]\ncheck_out = 11:00:00\n",
            "desk.toml:2: [hotel] check_out must be a text in quotes; write check_out = \"11:00\";"},
        Bad{"WrongType", "[hotel]\n\nsite = \"3413624\"\n",
            "desk.toml:3: [hotel] site must be a whole number from 0 to 16728063, not \"3413624\";"},
        Bad{"OutOfRange", "[hotel]\nsite = 16728064\n",
            "desk.toml:2: [hotel] site must be a whole number from 0 to 16728063, not 16728064;"},
        Bad{"SiteBitsTheCardDrops", "[hotel]\nsite = 16384\n", "desk.toml:2: [hotel] site: site code 16384 cannot be"},
        Bad{"BadTime", "[hotel]\ncheck_out = \"25:00\"\n",
            "desk.toml:2: [hotel] check_out must be a time of day written \"hh:mm\", like \"12:00\", not \"25:00\";"},
        Bad{"BadEncoder", "[desk]\nencoder = \"d13\"\n",
            "desk.toml:2: [desk] encoder must be \"d12\" or \"d12c\", not \"d13\";"},
        Bad{"UnknownTimeZone", "[hotel]\ntime_zone = \"Europe/Berln\"\n",
            "desk.toml:2: [hotel] time_zone: \"Europe/Berln\" is no time zone of the IANA database; write "
            "the hotel's zone as Region/City, e.g. \"Europe/Berlin\""},
        Bad{"TimeZoneAsAnAbbreviation", "[hotel]\ntime_zone = \"CEST\"\n", "desk.toml:2: [hotel] time_zone: \"CEST\""},
        Bad{"BadWorkstationEncoder", "[workstations]\nFRONT1 = \"d12c\"\nBACK = 2\n",
            "desk.toml:3: [workstations] BACK must be a text in quotes, not 2;"},
        Bad{"RemoteWorkstationWithoutDesk", "[workstations]\nFRONT2 = { encoder = \"d12c\" }\n",
            "desk.toml:2: [workstations.FRONT2] desk must name the desk (its [mqtt] desk) whose service runs FRONT2's "
            "jobs"},
        Bad{"RemoteWorkstationUnknownKey", "[workstations]\nFRONT2 = { desk = \"front2\", port = 8717 }\n",
            "desk.toml:2: [workstations.FRONT2] port is not a setting of [workstations.FRONT2] (its settings: desk, "
            "encoder)"},
        Bad{"NotASection", "hotel = 1\n", "desk.toml:1: hotel must be a section, written [hotel];"},
        Bad{"NotToml", "[hotel\nsite = 1\n", "desk.toml:1: not valid TOML"},
        Bad{"LanguageNoTag", "[desk]\nlanguage = \"Deutsch!\"\n",
            "desk.toml:2: [desk] language must be a language tag such as \"en\" or \"de\", not \"Deutsch!\";"},
        Bad{"EmptyJournalPath", "[journal]\npath = \"\"\n", "desk.toml:2: [journal] path must not be empty;"},
        Bad{"VerifyNotBoolean", "[desk]\nverify = \"yes\"\n",
            "desk.toml:2: [desk] verify must be true or false, not \"yes\";"},
        Bad{"CardWaitTooLong", "[desk]\ncard_wait_seconds = 301\n",
            "desk.toml:2: [desk] card_wait_seconds must be a whole number from 0 to 300, not 301;"},
        Bad{"CardWaitNegative", "[desk]\ncard_wait_seconds = -1\n",
            "desk.toml:2: [desk] card_wait_seconds must be a whole number from 0 to 300, not -1;"}),
    [](const auto& info) { return info.param.name; });

void write(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before a test loads it. An existing file is overwritten.
  std::ofstream(p) << text;
}

// Files appear from the lowest rank to the highest: system, user, environment, option. Each new
// one must therefore win over all those already on disk; creating them in the opposite order would
// prove nothing about the ranking.
TEST(ConfigLookup, TheFirstCandidateThatExistsIsRead) {
  TempFolder t;
  ConfigSources s;
  s.user = (t.path() / "user.toml").string();
  s.system = (t.path() / "system.toml").string();
  // Both paths are set but neither file exists yet. For the user and system places that is no
  // error, unlike for a file named through the environment.
  EXPECT_EQ(load_config(s)->file, "");  // none: the defaults
  write(s.system, "[hotel]\nsite = 2\n");
  EXPECT_EQ(load_config(s)->site->value(), 2);
  write(s.user, "[hotel]\nsite = 3\n");
  EXPECT_EQ(load_config(s)->site->value(), 3);
  s.environment = (t.path() / "env.toml").string();
  write(s.environment, "[hotel]\nsite = 4\n");
  EXPECT_EQ(load_config(s)->site->value(), 4);
  s.option = (t.path() / "option.toml").string();
  write(s.option, "[hotel]\nsite = 5\n");
  const auto c = load_config(s);
  EXPECT_EQ(c->site->value(), 5);
  EXPECT_EQ(c->file, s.option);
}

TEST(ConfigLookup, AFileNamedOnPurposeMustExist) {
  ConfigSources s;
  // Falling back to the defaults here would hide a mistyped path, so the load has to fail and say
  // which setting named the file.
  s.environment = "/nonexistent/kelbra.toml";
  const auto c = load_config(s);
  ASSERT_FALSE(c.has_value());
  EXPECT_NE(c.error().message.find("named by KELBRA_CONFIG does not exist"), std::string::npos);
}

TEST(ConfigLookup, EveryValueHasAnOriginEvenWithoutAFile) {
  const auto c = load_config(ConfigSources{});
  ASSERT_TRUE(c.has_value());
  for (const config::ShownValue& v : show_config(*c))
    EXPECT_TRUE(v.origin.starts_with("default")) << v.key << ": " << v.origin;
  EXPECT_FALSE(c->workstation.empty());
  EXPECT_NE(c->journal.find("journal.sqlite"), std::string::npos);
}

}  // namespace
}  // namespace kelbra::desk::test
