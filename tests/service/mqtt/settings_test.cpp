#include "service/mqtt/settings.hpp"

#include <gtest/gtest.h>

#include "settings_cases.hpp"

namespace kelbra::service::mqtt {
namespace {

using testing::Refusal;

TEST(MqttSettings, NoSectionNoMqtt) { testing::expect_off_without_section(parse_settings); }

TEST(MqttSettings, ReadsTheSection) {
  const auto s = parse_settings(R"([mqtt]
host = "broker.chain.example"
port = 8883
username = "desk-berlin-front1"
password_file = "mqtt-password"
tls_ca = "/etc/ssl/chain-ca.pem"
topic_root = "chain/eu"
site = "berlin"
desk = "front1"
keys_file = "pms-keys"
encoder = "d12c"
max_age_seconds = 120
)",
                                "/etc/kelbra/kelbra.toml");
  ASSERT_TRUE(s) << s.error();
  ASSERT_TRUE(*s);
  const Settings& m = **s;
  EXPECT_EQ(m.host, "broker.chain.example");
  EXPECT_EQ(m.port, 8883);
  EXPECT_EQ(m.password_file, "/etc/kelbra/mqtt-password");
  EXPECT_EQ(m.keys_file, "/etc/kelbra/pms-keys");
  EXPECT_EQ(m.tls_ca, "/etc/ssl/chain-ca.pem");
  EXPECT_EQ(m.topics().prefix(), "chain/eu/berlin/front1");
  EXPECT_EQ(m.encoder, "d12c");
  EXPECT_EQ(m.freshness.max_age_seconds, 120);
  EXPECT_EQ(m.freshness.max_lifetime_seconds, 86400);
  const auto least = parse_settings("[mqtt]\nsite = \"s\"\ndesk = \"d\"\nkeys_file = \"k\"\n", "kelbra.toml");
  ASSERT_TRUE(least && *least);
  EXPECT_EQ((*least)->host, "127.0.0.1");
  EXPECT_EQ((*least)->port, 1883);
  auto broker = (*least)->broker_options();
  ASSERT_TRUE(broker);
  EXPECT_EQ(broker->client_id, "kelbra-s-d");
}

class MqttSettingsRefused : public ::testing::TestWithParam<Refusal> {};

TEST_P(MqttSettingsRefused, NamesFileLineAndKey) { testing::expect_refused(parse_settings, GetParam()); }

const std::string kLeast = "[mqtt]\nsite = \"s\"\ndesk = \"d\"\nkeys_file = \"k\"\n";

INSTANTIATE_TEST_SUITE_P(
    Table, MqttSettingsRefused,
    ::testing::Values(
        Refusal{"port", kLeast + "port = 0\n", "kelbra.toml:5: [mqtt] port must be a whole number from 1 to 65535, not 0"},
        Refusal{"unknown_key", kLeast + "password = \"x\"\n",
                "kelbra.toml:5: [mqtt] password is not a setting of [mqtt] (its settings: host, port, client_id, "
                "username, password_file, tls_ca, tls_cert, tls_key, topic_root, site, desk, keys_file, encoder, "
                "keepalive_seconds, reconnect_max_seconds, max_age_seconds, max_lifetime_seconds, "
                "clock_skew_seconds, max_message_bytes, optional)"},
        Refusal{"topic_root", kLeast + "topic_root = \"a/#\"\n", "kelbra.toml:5: [mqtt] topic_root may not hold '+' or '#'"},
        Refusal{"site_level", "[mqtt]\nsite = \"s/t\"\ndesk = \"d\"\nkeys_file = \"k\"\n",
                "kelbra.toml:2: [mqtt] site may not hold '/', '+' or '#'"},
        Refusal{"client_id", kLeast + "client_id = \"a+b\"\n", "kelbra.toml:5: [mqtt] client_id may not hold '/', '+' or '#'"},
        Refusal{"no_desk", "[mqtt]\nsite = \"s\"\nkeys_file = \"k\"\n",
                "kelbra.toml:1: [mqtt] desk is missing; name this desk's desk in the topics"},
        Refusal{"no_keys_file", "[mqtt]\nsite = \"s\"\ndesk = \"d\"\n",
                "kelbra.toml:1: [mqtt] keys_file is missing; requests are accepted only when signed with a key from it"},
        Refusal{"host_type", kLeast + "host = 5\n", "kelbra.toml:5: [mqtt] host must be a text in quotes, not 5"},
        Refusal{"host_empty", kLeast + "host = \"\"\n", "kelbra.toml:5: [mqtt] host must not be empty"},
        Refusal{"not_a_table", "mqtt = 3\n", "kelbra.toml:1: mqtt must be a section, written [mqtt]"},
        Refusal{"not_toml", "[mqtt\n", "kelbra.toml:1: not valid TOML: Error while parsing table header: expected ']', saw '\\n'"}),
    testing::refusal_name);

}  // namespace
}  // namespace kelbra::service::mqtt
