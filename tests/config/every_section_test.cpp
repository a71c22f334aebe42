// The same mistake in any section of the file is refused in the same words,
// and a relative path in any section is taken from the file's folder.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "config/section.hpp"
#include "desk/config.hpp"
#include "service/fias/settings.hpp"
#include "service/mqtt/settings.hpp"
#include "service/settings.hpp"

namespace kelbra::config {
namespace {

// The refusal a section's own reader gives a file; nothing when it is accepted.
using Reader = std::function<std::optional<std::string>(const std::string& text)>;

template <typename Parse>
Reader reader_of(Parse parse) {
  return [parse](const std::string& text) -> std::optional<std::string> {
    const auto read = parse(text, "kelbra.toml");
    if (read) return std::nullopt;
    if constexpr (requires { read.error().message; })
      return read.error().message;
    else
      return read.error();
  };
}

struct SectionCase {
  const char* name;
  Reader read;
  std::string least;  // the lines the section cannot do without
  const char* text_key;
  const char* boolean_key;  // "" when the section has none
  const char* integer_key;
  std::string integer_range;  // "1 to 65535"
  bool takes_any_key;         // a map, such as [workstations]
};

std::vector<SectionCase> sections() {
  const Reader desk = reader_of(desk::parse_config);
  const Reader service = reader_of(service::parse_service_settings);
  const Reader fias = reader_of(fias::parse_settings);
  const Reader mqtt = reader_of(
      [](std::string_view text, const std::string& file) { return service::mqtt::parse_settings(text, file); });
  return {
      {"hotel", desk, "", "time_zone", "", "site", "0 to 16728063", false},
      {"desk", desk, "", "workstation", "verify", "", "", false},
      {"journal", desk, "", "path", "", "", "", false},
      {"workstations", desk, "", "FRONT1", "", "", "", true},
      {"service", service, "", "state_dir", "emulator", "port", "0 to 65535", false},
      {"fias", fias, "port = 5010\n", "host", "optional", "alive_seconds", "1 to 3600", false},
      {"mqtt", mqtt, "site = \"berlin\"\ndesk = \"front1\"\nkeys_file = \"keys\"\n", "host", "optional", "port",
       "1 to 65535", false},
  };
}

// The one shape: "kelbra.toml:<line>: [section] key <what>; correct the file and start again".
std::string refused(int line, const std::string& section, const std::string& key, const std::string& what) {
  return "kelbra.toml:" + std::to_string(line) + ": [" + section + "] " + key + " " + what +
         "; correct the file and start again";
}

// One mistake in one section, and all or the start of what is said.
struct Mistake {
  std::string name;  // "service_TextForABoolean"
  Reader read;
  std::string text;
  std::string says;
  bool whole = true;  // false: says is how the refusal begins (a list of keys follows)
};

std::vector<Mistake> mistakes() {
  std::vector<Mistake> out;
  for (const SectionCase& c : sections()) {
    const std::string section = c.name;
    const std::string head = "[" + section + "]\n" + c.least;
    const int line = 2 + static_cast<int>(std::ranges::count(c.least, '\n'));
    const auto add = [&](std::string mistake, std::string text, std::string says, bool whole = true) {
      out.push_back({section + "_" + mistake, c.read, std::move(text), std::move(says), whole});
    };
    add("NumberForAText", head + c.text_key + " = 5\n",
        refused(line, section, c.text_key, "must be a text in quotes, not 5"));
    if (*c.boolean_key)
      add("TextForTrueOrFalse", head + c.boolean_key + " = \"yes\"\n",
          refused(line, section, c.boolean_key, "must be true or false, not \"yes\""));
    if (*c.integer_key)
      add("TextForANumber", head + c.integer_key + " = \"7\"\n",
          refused(line, section, c.integer_key, "must be a whole number from " + c.integer_range + ", not \"7\""));
    if (!c.takes_any_key)
      add("UnknownKey", head + "nope = 1\n",
          "kelbra.toml:" + std::to_string(line) + ": [" + section + "] nope is not a setting of [" + section +
              "] (its settings: ",
          false);
    add("NoTable", section + " = 1\n",
        "kelbra.toml:1: " + section + " must be a section, written [" + section +
            "]; correct the file and start again");
    add("BrokenToml", "[" + section + "\n", "kelbra.toml:1: not valid TOML: ", false);
  }
  return out;
}

class EverySection : public ::testing::TestWithParam<Mistake> {};

TEST_P(EverySection, TheSameMistakeIsRefusedInTheSameWords) {
  const Mistake& m = GetParam();
  const auto refusal = m.read(m.text);
  ASSERT_TRUE(refusal) << "accepted:\n" << m.text;
  if (m.whole) {
    EXPECT_EQ(*refusal, m.says);
  }
  EXPECT_TRUE(refusal->starts_with(m.says)) << *refusal;
  EXPECT_TRUE(refusal->ends_with("; correct the file and start again")) << *refusal;
}

INSTANTIATE_TEST_SUITE_P(Sections, EverySection, ::testing::ValuesIn(mistakes()),
                         [](const auto& info) { return info.param.name; });

// What each section cannot do without is all a file needs of it: the mistakes
// above are the only thing wrong with their files.
TEST(EverySection, ItsLeastLinesAreAccepted) {
  for (const SectionCase& c : sections()) {
    const auto refusal = c.read("[" + std::string(c.name) + "]\n" + c.least);
    EXPECT_FALSE(refusal) << *refusal;
  }
}

// Each path setting, written relative, is beside the configuration file.
TEST(RelativePaths, AreTakenFromTheConfigurationFilesFolderInEverySection) {
  const std::filesystem::path file = "/srv/desk/kelbra.toml";
  const std::filesystem::path folder = "/srv/desk";

  const auto desk = desk::parse_config("[journal]\npath = \"data/journal.sqlite\"\n", file.string());
  ASSERT_TRUE(desk) << desk.error().message;
  EXPECT_EQ(std::filesystem::path(desk->journal), folder / "data/journal.sqlite");

  const auto service = service::parse_service_settings("[service]\nstate_dir = \"state\"\n", file.string());
  ASSERT_TRUE(service) << service.error();
  EXPECT_EQ(service->state_dir, folder / "state");

  const auto mqtt = service::mqtt::parse_settings(
      "[mqtt]\nsite = \"s\"\ndesk = \"d\"\nkeys_file = \"keys\"\ntls_ca = \"tls/ca.pem\"\n", file);
  ASSERT_TRUE(mqtt && *mqtt) << (mqtt ? "" : mqtt.error());
  EXPECT_EQ((*mqtt)->keys_file, folder / "keys");
  EXPECT_EQ((*mqtt)->tls_ca, folder / "tls/ca.pem");

  // An absolute path is kept as written.
  const auto absolute = service::parse_service_settings("[service]\nstate_dir = \"/var/lib/kelbra\"\n", file.string());
  ASSERT_TRUE(absolute) << absolute.error();
  EXPECT_EQ(absolute->state_dir, "/var/lib/kelbra");
}

}  // namespace
}  // namespace kelbra::config
