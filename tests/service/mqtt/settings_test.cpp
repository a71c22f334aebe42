/*
 * Feeds TOML text to parse_settings and checks the Settings that come out, or the message that
 * refuses them. The result has two layers: the outer one holds an error when the text is refused,
 * the inner one is empty when there is no [mqtt] section, so the tests check both before they read
 * a value. Accepted values are then followed into topics(), broker_options() and show_settings().
 * Refused texts sit in one table at the end, run by a parameterised test, with messages that name
 * the file, the line and the key.
 */
#include "service/mqtt/settings.hpp"

#include <gtest/gtest.h>

#include "settings_cases.hpp"

namespace kelbra::service::mqtt {
namespace {

using testing::Refusal;

TEST(MqttSettings, NoSectionNoMqtt) { testing::expect_off_without_section(parse_settings); }

// The three keys that have no default, site, desk and keys_file, under the section header. It ends
// with a line feed so that a test can append further settings as lines of their own.
const std::string kLeastForward = "[mqtt]\nsite = \"s\"\ndesk = \"d\"\nkeys_file = \"k\"\n";

// Reads a section with many keys set first, then the shortest one that is accepted, to see both
// the values taken over and the defaults.
TEST(MqttSettings, ReadsTheSection) {
  // The second argument is the path of the settings file. It matters beyond messages: relative
  // paths in the text are resolved against its directory.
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
  // The single host and port become a list with one entry, the same form that hosts gives.
  EXPECT_EQ(m.hosts, (std::vector<BrokerAddress>{{"broker.chain.example", 8883}}));
  // "mqtt-password" is relative and lands beside kelbra.toml in /etc/kelbra, as does keys_file;
  // tls_ca is absolute and stays as written.
  EXPECT_EQ(m.password_file, "/etc/kelbra/mqtt-password");
  EXPECT_EQ(m.keys_file, "/etc/kelbra/pms-keys");
  EXPECT_EQ(m.tls_ca, "/etc/ssl/chain-ca.pem");
  // The prefix is topic_root, site and desk joined by '/': "chain/eu", "berlin" and "front1".
  EXPECT_EQ(m.topics().prefix(), "chain/eu/berlin/front1");
  EXPECT_EQ(m.encoder, "d12c");
  EXPECT_EQ(m.freshness.max_age_seconds, 120);
  // Not set in the text, so this is the default, one day; setting max_age_seconds alone does not
  // change it.
  EXPECT_EQ(m.freshness.max_lifetime_seconds, 86400);
  // With only the required keys, the broker is the one on this computer at port 1883.
  const auto least = parse_settings("[mqtt]\nsite = \"s\"\ndesk = \"d\"\nkeys_file = \"k\"\n", "kelbra.toml");
  ASSERT_TRUE(least && *least);
  EXPECT_EQ((*least)->hosts, (std::vector<BrokerAddress>{{"127.0.0.1", 1883}}));
  auto broker = (*least)->broker_options();
  ASSERT_TRUE(broker);
  // Built from site and desk when client_id is not set, so desks with other names get other ids. A
  // broker drops the older connection when a second one comes in under the same client id.
  EXPECT_EQ(broker->client_id, "kelbra-s-d");
  EXPECT_EQ((*least)->forward.client, "");  // forwards nothing
  EXPECT_EQ(broker->on_failover, SessionOnFailover::Kept);
}

// Kept unless asked otherwise; what is asked reaches the broker options and config show.
TEST(MqttSettings, ReadsWhatAFailoverDoesToTheSession) {
  // Both pairs deduce const char* for the text and so have one type, which the braced list needs.
  // The texts are the exact words the setting accepts.
  for (const auto& [written, expected] :
       {std::pair{"kept", SessionOnFailover::Kept}, std::pair{"renewed-on-failover", SessionOnFailover::Renewed}}) {
    const auto s = parse_settings(kLeastForward + "session = \"" + written + "\"\n", "kelbra.toml");
    // error() may be read only when s holds no value. The check can also fail because the section
    // is absent, and then the conditional streams an empty text instead.
    ASSERT_TRUE(s && *s) << (s ? "" : s.error());
    const auto broker = (*s)->broker_options();
    ASSERT_TRUE(broker);
    EXPECT_EQ(broker->on_failover, expected) << written;
    const auto shown = show_settings(**s);
    // Looks for the pair anywhere in the list, so the test does not depend on where the setting is
    // shown.
    EXPECT_NE(std::find(shown.begin(), shown.end(), std::pair<std::string, std::string>{"session", written}),
              shown.end())
        << written;
  }
}

TEST(MqttSettings, ReadsTheForwarding) {
  // The times satisfy the rule that forward_seconds is at least resend_seconds + 2: here 20
  // against 4 + 2 = 6.
  const auto s = parse_settings(kLeastForward + "forward_as = \"main\"\nforward_seconds = 20\nresend_seconds = 4\n",
                                "kelbra.toml");
  ASSERT_TRUE(s && *s) << (s ? "" : s.error());
  EXPECT_EQ((*s)->forward.client, "main");
  EXPECT_EQ((*s)->forward.answer_seconds, 20);
  EXPECT_EQ((*s)->forward.resend_seconds, 4);
  const auto shown = show_settings(**s);
  // show_settings gives its values as text, so the number 20 is compared as "20".
  EXPECT_NE(std::find(shown.begin(), shown.end(), std::pair<std::string, std::string>{"forward_seconds", "20"}),
            shown.end());
}

// The nodes of a cluster, tried in this order; an entry without a port takes `port`.
TEST(MqttSettings, ReadsAListOfBrokers) {
  // The five entries cover a name and an IPv4 address without a port, a name with one, and IPv6
  // with and without one. Brackets mark where an IPv6 address ends, since its own colons could not
  // be told from the one before a port. The site and desk also use '-' and '_', the only
  // punctuation allowed there.
  const auto s = parse_settings(R"([mqtt]
hosts = ["a.chain.example", "b.chain.example:1884", "[::1]:1885", "10.0.0.4", "[fd00::7]"]
port = 8883
site = "hotel-berlin"
desk = "front_1"
keys_file = "k"
)",
                                "kelbra.toml");
  ASSERT_TRUE(s) << s.error();
  ASSERT_TRUE(*s);
  // Brackets are dropped in the stored address: "[::1]:1885" becomes "::1" with port 1885, and
  // "[fd00::7]" takes 8883 from port. The comparison is by position, so it checks the order of the
  // brokers too.
  const std::vector<BrokerAddress> expected{
      {"a.chain.example", 8883}, {"b.chain.example", 1884}, {"::1", 1885}, {"10.0.0.4", 8883}, {"fd00::7", 8883}};
  EXPECT_EQ((*s)->hosts, expected);
  const auto broker = (*s)->broker_options();
  ASSERT_TRUE(broker);
  // The list has to reach the broker options unchanged, for that order is the order in which
  // brokers are tried.
  EXPECT_EQ(broker->brokers, expected);
  const auto shown = show_settings(**s);
  // Must stop the test when the list is empty, because front() on an empty vector is undefined.
  ASSERT_FALSE(shown.empty());
  // Shown with the port filled in for entries that had none, and with the brackets put back around
  // IPv6 addresses. hosts has to be the first setting shown.
  EXPECT_EQ(shown.front(), (std::pair<std::string, std::string>{
                               "hosts",
                               "a.chain.example:8883, b.chain.example:1884, [::1]:1885, 10.0.0.4:8883, "
                               "[fd00::7]:8883"}));
}

// Adds nothing to the base class; it gives the table below a suite name of its own and sets
// Refusal as the parameter type.
class MqttSettingsRefused : public ::testing::TestWithParam<Refusal> {};

TEST_P(MqttSettingsRefused, NamesFileLineAndKey) { testing::expect_refused(parse_settings, GetParam()); }

const std::string kLeast = "[mqtt]\nsite = \"s\"\ndesk = \"d\"\nkeys_file = \"k\"\n";

INSTANTIATE_TEST_SUITE_P(
    Table, MqttSettingsRefused,
    ::testing::Values(
        Refusal{"port", kLeast + "port = 0\n",
                "kelbra.toml:5: [mqtt] port must be a whole number from 1 to 65535, not 0"},
        Refusal{
            "unknown_key", kLeast + "password = \"x\"\n",
            "kelbra.toml:5: [mqtt] password is not a setting of [mqtt] (its settings: host, hosts, port, client_id, "
            "username, password_file, tls_ca, tls_cert, tls_key, topic_root, site, desk, keys_file, encoder, "
            "keepalive_seconds, reconnect_max_seconds, session, max_age_seconds, max_lifetime_seconds, "
            "clock_skew_seconds, max_message_bytes, optional, forward_as, forward_seconds, resend_seconds)"},
        Refusal{"forward_as", kLeast + "forward_as = \"main desk\"\n",
                "kelbra.toml:5: [mqtt] forward_as must be a client id of the keys file (1 to 64 of A-Z a-z 0-9 - _ .)"},
        Refusal{"forward_too_short", kLeast + "forward_seconds = 4\nresend_seconds = 3\n",
                "kelbra.toml:5: [mqtt] forward_seconds must be at least resend_seconds + 2, so that a desk has time to "
                "write "
                "the card before a request it starts late is given up on"},
        Refusal{"resend_zero", kLeast + "resend_seconds = 0\n",
                "kelbra.toml:5: [mqtt] resend_seconds must be a whole number from 1 to 60, not 0"},
        Refusal{"topic_root", kLeast + "topic_root = \"a/#\"\n",
                "kelbra.toml:5: [mqtt] topic_root \"a/#\" may hold only levels of 1 to 64 of the letters A-Z and a-z, "
                "the digits 0-9, '-' and '_', joined by '/' (names every broker carries as they are: some refuse '.' "
                "and spaces in topics, others turn '.' into '/')"},
        Refusal{"topic_root_dot", kLeast + "topic_root = \"chain/eu.west\"\n",
                "kelbra.toml:5: [mqtt] topic_root \"chain/eu.west\" may hold only levels of 1 to 64 of the letters A-Z "
                "and a-z, the digits 0-9, '-' and '_', joined by '/' (names every broker carries as they are: some "
                "refuse '.' and spaces in topics, others turn '.' into '/')"},
        Refusal{"topic_root_empty_level", kLeast + "topic_root = \"chain//eu\"\n",
                "kelbra.toml:5: [mqtt] topic_root \"chain//eu\" may hold only levels of 1 to 64 of the letters A-Z and "
                "a-z, the digits 0-9, '-' and '_', joined by '/' (names every broker carries as they are: some refuse "
                "'.' and spaces in topics, others turn '.' into '/')"},
        Refusal{"site_level", "[mqtt]\nsite = \"s/t\"\ndesk = \"d\"\nkeys_file = \"k\"\n",
                "kelbra.toml:2: [mqtt] site \"s/t\" may hold only 1 to 64 of the letters A-Z and a-z, the digits 0-9, "
                "'-' and '_' (names every broker carries as they are: some refuse '.' and spaces in topics, others "
                "turn '.' into '/')"},
        Refusal{"site_dot", "[mqtt]\nsite = \"hotel.berlin\"\ndesk = \"d\"\nkeys_file = \"k\"\n",
                "kelbra.toml:2: [mqtt] site \"hotel.berlin\" may hold only 1 to 64 of the letters A-Z and a-z, the "
                "digits 0-9, '-' and '_' (names every broker carries as they are: some refuse '.' and spaces in "
                "topics, others turn '.' into '/')"},
        Refusal{"desk_space", "[mqtt]\nsite = \"s\"\ndesk = \"front 1\"\nkeys_file = \"k\"\n",
                "kelbra.toml:3: [mqtt] desk \"front 1\" may hold only 1 to 64 of the letters A-Z and a-z, the digits "
                "0-9, '-' and '_' (names every broker carries as they are: some refuse '.' and spaces in topics, "
                "others turn '.' into '/')"},
        Refusal{"desk_umlaut", "[mqtt]\nsite = \"s\"\ndesk = \"m\u00fcnchen\"\nkeys_file = \"k\"\n",
                "kelbra.toml:3: [mqtt] desk \"m\u00fcnchen\" may hold only 1 to 64 of the letters A-Z and a-z, the "
                "digits 0-9, '-' and '_' (names every broker carries as they are: some refuse '.' and spaces in "
                "topics, others turn '.' into '/')"},
        Refusal{"desk_long", "[mqtt]\nsite = \"s\"\ndesk = \"" + std::string(65, 'd') + "\"\nkeys_file = \"k\"\n",
                "kelbra.toml:3: [mqtt] desk \"" + std::string(65, 'd') +
                    "\" may hold only 1 to 64 of the letters A-Z and a-z, the digits 0-9, '-' and '_' (names every "
                    "broker carries as they are: some refuse '.' and spaces in topics, others turn '.' into '/')"},
        Refusal{"host_and_hosts", kLeast + "host = \"a\"\nhosts = [\"b\"]\n",
                "kelbra.toml:6: [mqtt] hosts and host are both set; keep hosts alone, the brokers in the order to "
                "try them"},
        Refusal{"hosts_empty", kLeast + "hosts = []\n",
                "kelbra.toml:5: [mqtt] hosts is empty; name at least one broker, as \"host\" or \"host:port\""},
        Refusal{"hosts_port_zero", kLeast + "hosts = [\"a:1883\", \"b:0\"]\n",
                "kelbra.toml:5: [mqtt] hosts holds \"b:0\", which is not a broker as \"host\" or \"host:port\" (a port "
                "from 1 to 65535, an IPv6 address in brackets)"},
        Refusal{"hosts_port_text", kLeast + "hosts = [\"a:mqtt\"]\n",
                "kelbra.toml:5: [mqtt] hosts holds \"a:mqtt\", which is not a broker as \"host\" or \"host:port\" (a "
                "port from 1 to 65535, an IPv6 address in brackets)"},
        Refusal{"hosts_no_port", kLeast + "hosts = [\"a:\"]\n",
                "kelbra.toml:5: [mqtt] hosts holds \"a:\", which is not a broker as \"host\" or \"host:port\" (a port "
                "from 1 to 65535, an IPv6 address in brackets)"},
        Refusal{"hosts_bare_ipv6", kLeast + "hosts = [\"::1\"]\n",
                "kelbra.toml:5: [mqtt] hosts holds \"::1\", which is not a broker as \"host\" or \"host:port\" (a port "
                "from 1 to 65535, an IPv6 address in brackets)"},
        Refusal{"hosts_open_bracket", kLeast + "hosts = [\"[::1:1883\"]\n",
                "kelbra.toml:5: [mqtt] hosts holds \"[::1:1883\", which is not a broker as \"host\" or \"host:port\" "
                "(a port from 1 to 65535, an IPv6 address in brackets)"},
        Refusal{"hosts_space", kLeast + "hosts = [\"a b:1883\"]\n",
                "kelbra.toml:5: [mqtt] hosts holds \"a b:1883\", which is not a broker as \"host\" or \"host:port\" (a "
                "port from 1 to 65535, an IPv6 address in brackets)"},
        Refusal{"session", kLeast + "session = \"renewed\"\n",
                "kelbra.toml:5: [mqtt] session must be \"kept\" or \"renewed-on-failover\", not \"renewed\""},
        Refusal{"client_id", kLeast + "client_id = \"a+b\"\n",
                "kelbra.toml:5: [mqtt] client_id may not hold '/', '+' or '#'"},
        Refusal{"no_desk", "[mqtt]\nsite = \"s\"\nkeys_file = \"k\"\n",
                "kelbra.toml:1: [mqtt] desk is missing; name this desk's desk in the topics"},
        Refusal{
            "no_keys_file", "[mqtt]\nsite = \"s\"\ndesk = \"d\"\n",
            "kelbra.toml:1: [mqtt] keys_file is missing; requests are accepted only when signed with a key from it"},
        Refusal{"host_type", kLeast + "host = 5\n", "kelbra.toml:5: [mqtt] host must be a text in quotes, not 5"},
        Refusal{"host_empty", kLeast + "host = \"\"\n", "kelbra.toml:5: [mqtt] host must not be empty"},
        Refusal{"not_a_table", "mqtt = 3\n", "kelbra.toml:1: mqtt must be a section, written [mqtt]"},
        Refusal{"not_toml", "[mqtt\n",
                "kelbra.toml:1: not valid TOML: Error while parsing table header: expected ']', saw '\\n'"}),
    testing::refusal_name);

}  // namespace
}  // namespace kelbra::service::mqtt
