#include "service/mqtt/settings.hpp"

#include <gtest/gtest.h>

namespace kelbra::service::mqtt {
namespace {

TEST(MqttSettings, NoSectionNoMqtt) {
  const auto s = parse_settings("[service]\nport = 8717\n", "/etc/kelbra/kelbra.toml");
  ASSERT_TRUE(s) << s.error();
  EXPECT_FALSE(*s);
}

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

TEST(MqttSettings, RefusalsNameLineAndKey) {
  const std::string base = "[mqtt]\nsite = \"s\"\ndesk = \"d\"\nkeys_file = \"k\"\n";
  const struct {
    std::string text;
    const char* says;
  } cases[] = {
      {base + "port = 0\n", "kelbra.toml:5: mqtt.port must be a whole number from 1 to 65535"},
      {base + "password = \"x\"\n", "kelbra.toml:5: mqtt.password is not a setting"},
      {base + "topic_root = \"a/#\"\n", "kelbra.toml:5: mqtt.topic_root may not hold"},
      {"[mqtt]\nsite = \"s/t\"\ndesk = \"d\"\nkeys_file = \"k\"\n", "kelbra.toml:2: mqtt.site may not hold"},
      {"[mqtt]\nsite = \"s\"\nkeys_file = \"k\"\n", "mqtt.desk is missing"},
      {"[mqtt]\nsite = \"s\"\ndesk = \"d\"\n", "mqtt.keys_file is missing"},
      {base + "host = 5\n", "kelbra.toml:5: mqtt.host must be a text"},
      {"mqtt = 3\n", "mqtt must be a table"},
      {"[mqtt\n", "kelbra.toml:1:"},
  };
  for (const auto& c : cases) {
    const auto s = parse_settings(c.text, "kelbra.toml");
    ASSERT_FALSE(s) << c.text;
    EXPECT_NE(s.error().find(c.says), std::string::npos) << s.error();
  }
}

}  // namespace
}  // namespace kelbra::service::mqtt
