// The [mqtt] section of the configuration file. No section: the desk does
// not use MQTT.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/mqtt/client.hpp"
#include "service/mqtt/codec.hpp"
#include "service/mqtt/guard.hpp"
#include "config/shown_value.hpp"

namespace kelbra::service::mqtt {

struct Settings {
  // The brokers, tried in this order: `hosts`, or the one `host`. An entry
  // without a port takes `port`.
  std::vector<BrokerAddress> hosts = {{"127.0.0.1", 1883}};
  bool host_list = false;  // set by `hosts` (not `host`): how config show names it
  int port = 1883;
  std::string client_id;  // default "kelbra-<site>-<desk>"
  std::string username;
  std::filesystem::path password_file;  // the broker password, alone in a private file
  std::filesystem::path tls_ca, tls_cert, tls_key;
  std::string topic_root = "kelbra";
  std::string site, desk;           // required: the desk's place in the topic tree
  std::filesystem::path keys_file;  // required: the PMS clients' keys (see KeyRing)
  std::string encoder;              // requests that name none go here; empty: the service's first encoder
  int keepalive_seconds = 30;
  int reconnect_max_seconds = 30;
  SessionOnFailover session = SessionOnFailover::Kept;  // `session`: "kept" or "renewed-on-failover"
  std::size_t max_message_bytes = 64 * 1024;            // larger messages are refused before they are parsed
  Freshness freshness;
  bool optional = false;  // kelbra serve starts without the bridge when it cannot
  // Jobs of other desks' workstations, sent to them as this client of the keys file.
  struct Forwarding {
    std::string client;       // forward_as; empty: this service forwards nothing
    int answer_seconds = 30;  // the longest a forwarded job waits for its desk's answer
    int resend_seconds = 3;   // unanswered so long, the same request is sent again
  } forward;

  DeskTopics topics() const { return {topic_root, site, desk}; }
  std::string broker_client_id() const { return client_id.empty() ? "kelbra-" + site + "-" + desk : client_id; }
  // The broker options, the password read from its file. The error says which file and why.
  std::expected<BrokerOptions, std::string> broker_options() const;
};

// "broker.example", "broker.example:8883", "[::1]:1883"; nothing when it is none of these.
std::optional<BrokerAddress> parse_broker_address(std::string_view text, int default_port);

// The error names the file, line and key, and what is accepted. Relative
// paths are taken from the configuration file's folder.
std::expected<std::optional<Settings>, std::string> parse_settings(std::string_view toml_text,
                                                                   const std::filesystem::path& source);
std::expected<std::optional<Settings>, std::string> load_settings(const std::filesystem::path& file);

// The values of settings by key, as `kelbra config show` prints them: the
// password and the keys are shown by their files, never read.
config::SectionValues show_settings(const Settings& settings);

}  // namespace kelbra::service::mqtt
