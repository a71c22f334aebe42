// The [fias] section: every key taken, and every refusal naming file, line and key.
#include <gtest/gtest.h>

#include "settings.hpp"
#include "settings_cases.hpp"

namespace kelbra::fias {
namespace {

using namespace std::chrono_literals;

using service::testing::Refusal;

TEST(FiasSettings, NoSectionTurnsTheInterfaceOff) { service::testing::expect_off_without_section(parse_settings); }

TEST(FiasSettings, AnUnreadableFileIsRefusedNamingIt) {
  const auto s = load_settings("/nonexistent/kelbra.toml");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(),
            "the configuration file /nonexistent/kelbra.toml cannot be read; check that it exists and that this "
            "account may read it");
}

// Where Defaults below shows a default, the value here differs from it, so a key that is accepted
// but not stored fails the test. A new setting belongs in both tests.
TEST(FiasSettings, EveryKey) {
  const auto s = parse_settings(R"([fias]
role = "server"
host = "127.0.0.1"
port = 5010
alive_seconds = 30
silence_seconds = 95
busy_wait_seconds = 5
key_delete = "checkout"
reconnect_max_seconds = 10
peers = ["192.0.2.10", "::1"]
optional = true
)",
                                "kelbra.toml");
  ASSERT_TRUE(s) << s.error();
  // Two layers: s holds either a result or an error text, and the result is itself optional, for a
  // file with no [fias] section. Both have to be checked before **s is read.
  ASSERT_TRUE(*s);
  const Settings& f = **s;
  EXPECT_EQ(f.role, Role::Server);
  EXPECT_EQ(f.host, "127.0.0.1");
  EXPECT_EQ(f.port, 5010);
  // The two times go into the link's own settings, alive_seconds as alive_interval and
  // silence_seconds as silence_timeout, which the link's alive check and timeout work by.
  EXPECT_EQ(f.link.alive_interval, 30s);
  EXPECT_EQ(f.link.silence_timeout, 95s);
  EXPECT_EQ(f.busy_wait, 5s);
  // The word checkout becomes a flag in the mapping settings; to_request reads it to turn a KD
  // from Forget into CheckOut.
  EXPECT_TRUE(f.mapping.key_delete_checkout);
  EXPECT_EQ(f.reconnect_max, 10s);
  EXPECT_EQ(f.peers, (std::vector<std::string>{"192.0.2.10", "::1"}));
  EXPECT_TRUE(f.optional);
}

TEST(FiasSettings, Defaults) {
  const auto s = parse_settings("[fias]\nhost = \"pms.hotel.example\"\nport = 5010\n", "kelbra.toml");
  // The order in the && matters: *s must not be read when parsing failed.
  ASSERT_TRUE(s && *s);
  const Settings& f = **s;
  EXPECT_EQ(f.role, Role::Client);
  EXPECT_EQ(f.link.alive_interval, 60s);
  // Longer than the 60 s alive interval, as the parser demands of values in the file; a change to
  // either default has to keep that.
  EXPECT_EQ(f.link.silence_timeout, 180s);
  EXPECT_EQ(f.busy_wait, 20s);
  EXPECT_FALSE(f.mapping.key_delete_checkout);
  EXPECT_FALSE(f.optional) << "a configured interface is required unless it says otherwise";
  // A PMS may connect from this computer only, unless peers names others.
  EXPECT_EQ(f.peers, (std::vector<std::string>{"127.0.0.1", "::1"}));
}

class FiasSettingsRefused : public testing::TestWithParam<Refusal> {};

TEST_P(FiasSettingsRefused, NamesFileLineAndKey) { service::testing::expect_refused(parse_settings, GetParam()); }

// The line number is that of the offending key; a missing port has none, so no_port points at the
// [fias] line. Types and ranges are strict: 70000 is over 65535, and 5010 in quotes is refused,
// not converted. Equal alive and silence times, 60 and 60, are refused as well. peers takes
// addresses only, so a host name is refused, and so is an address whose last part is 300, over
// 255. The unknown_key text lists the settings, so a new one changes that row.
INSTANTIATE_TEST_SUITE_P(
    Table, FiasSettingsRefused,
    testing::Values(
        Refusal{"unknown_key", "[fias]\nport = 5010\nprot = 1\n",
                "kelbra.toml:3: [fias] prot is not a setting of [fias] (its settings: role, host, port, alive_seconds, "
                "silence_seconds, busy_wait_seconds, key_delete, reconnect_max_seconds, peers, optional)"},
        Refusal{"no_port", "[fias]\nrole = \"client\"\n",
                "kelbra.toml:1: [fias] port is missing; give the PMS interface's port"},
        Refusal{"port_range", "[fias]\nport = 70000\n",
                "kelbra.toml:2: [fias] port must be a whole number from 1 to 65535, not 70000"},
        Refusal{"port_type", "[fias]\nport = \"5010\"\n",
                "kelbra.toml:2: [fias] port must be a whole number from 1 to 65535, not \"5010\""},
        Refusal{"role", "[fias]\nport = 1\nrole = \"both\"\n",
                "kelbra.toml:3: [fias] role must be \"client\" or \"server\", not \"both\""},
        Refusal{"key_delete", "[fias]\nport = 1\nkey_delete = \"erase\"\n",
                "kelbra.toml:3: [fias] key_delete must be \"nothing\" or \"checkout\", not \"erase\""},
        Refusal{"silence_not_longer", "[fias]\nport = 1\nalive_seconds = 60\nsilence_seconds = 60\n",
                "kelbra.toml:4: [fias] silence_seconds must be longer than alive_seconds (60), or the alive check "
                "never gets its answer"},
        Refusal{"empty_host", "[fias]\nport = 1\nhost = \"\"\n",
                "kelbra.toml:3: [fias] host must be a host name or address"},
        Refusal{"peer_name", "[fias]\nport = 1\npeers = [\"pms.hotel.example\"]\n",
                "kelbra.toml:3: [fias] peers must each be an IP address in quotes, like \"192.0.2.10\""},
        Refusal{"peer_octet", "[fias]\nport = 1\npeers = [\"192.0.2.300\"]\n",
                "kelbra.toml:3: [fias] peers must each be an IP address in quotes, like \"192.0.2.10\""},
        Refusal{"peers_not_a_list", "[fias]\nport = 1\npeers = \"192.0.2.10\"\n",
                "kelbra.toml:3: [fias] peers must be a list, like [\"192.0.2.10\"], not \"192.0.2.10\""},
        Refusal{"peers_empty", "[fias]\nport = 1\npeers = []\n",
                "kelbra.toml:3: [fias] peers names no address; name the PMS's, or leave peers out for this computer "
                "only"},
        Refusal{"optional_text", "[fias]\nport = 1\noptional = \"yes\"\n",
                "kelbra.toml:3: [fias] optional must be true or false, not \"yes\""},
        Refusal{"not_toml", "[fias\nport = 1\n",
                "kelbra.toml:1: not valid TOML: Error while parsing table header: expected ']', saw '\\n'"},
        Refusal{"not_a_table", "fias = 1\n", "kelbra.toml:1: fias must be a section, written [fias]"}),
    service::testing::refusal_name);

}  // namespace
}  // namespace kelbra::fias
