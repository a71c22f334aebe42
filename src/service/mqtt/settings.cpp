// The [mqtt] section read, checked and shown.
#include "service/mqtt/settings.hpp"

#include "service/mqtt/private_file.hpp"
#include "config/section.hpp"

namespace kelbra::service::mqtt {

namespace {

// A topic level of this desk (site, desk): needed, and one level.
std::string level(const config::Section& s, std::string_view key) {
  const auto v = s.filled_text(key);
  if (!v) s.refuse(key, "is missing; name this desk's " + std::string(key) + " in the topics");
  if (!valid_topic_level(*v)) s.refuse(key, "may not hold '/', '+' or '#'");
  return *v;
}

}  // namespace

std::expected<BrokerOptions, std::string> Settings::broker_options() const {
  BrokerOptions o;
  o.host = host;
  o.port = port;
  o.client_id = broker_client_id();
  o.username = username;
  if (!password_file.empty()) {
    auto pw = read_private_file(password_file, "password", "password_file");
    if (!pw) return std::unexpected(pw.error());
    while (!pw->empty() && (pw->back() == '\n' || pw->back() == '\r')) pw->pop_back();
    o.password = std::move(*pw);
  }
  o.tls_ca = tls_ca.string();
  o.tls_cert = tls_cert.string();
  o.tls_key = tls_key.string();
  o.keepalive_seconds = keepalive_seconds;
  o.reconnect_max_seconds = reconnect_max_seconds;
  return o;
}

std::expected<std::optional<Settings>, std::string> parse_settings(std::string_view toml_text,
                                                                   const std::filesystem::path& source) {
  static constexpr std::string_view kKeys[] = {
      "host",     "port",        "client_id",     "username",         "password_file",
      "tls_ca",   "tls_cert",    "tls_key",       "topic_root",       "site",
      "desk",     "keys_file",   "encoder",       "keepalive_seconds", "reconnect_max_seconds",
      "max_age_seconds", "max_lifetime_seconds", "clock_skew_seconds", "max_message_bytes", "optional"};
  Settings out;
  const auto read = config::read_section(toml_text, source.string(), "mqtt", kKeys, [&](const config::Section& s) {
    const auto path = [&](std::string_view key) { return s.path(key).value_or(std::filesystem::path()); };
    const auto integer = [&](std::string_view key, int min, int max, int fallback) {
      return static_cast<int>(s.integer(key, min, max).value_or(fallback));
    };
    out.host = s.filled_text("host").value_or(out.host);
    out.port = integer("port", 1, 65535, out.port);
    out.client_id = s.filled_text("client_id").value_or("");
    out.username = s.filled_text("username").value_or("");
    out.password_file = path("password_file");
    out.tls_ca = path("tls_ca");
    out.tls_cert = path("tls_cert");
    out.tls_key = path("tls_key");
    if (const auto r = s.filled_text("topic_root")) {
      if (!valid_reply_topic(*r)) s.refuse("topic_root", "may not hold '+' or '#'");
      out.topic_root = *r;
    }
    out.site = level(s, "site");
    out.desk = level(s, "desk");
    out.keys_file = path("keys_file");
    if (out.keys_file.empty())
      s.refuse("keys_file", "is missing; requests are accepted only when signed with a key from it");
    out.encoder = s.filled_text("encoder").value_or("");
    out.keepalive_seconds = integer("keepalive_seconds", 5, 3600, out.keepalive_seconds);
    out.reconnect_max_seconds = integer("reconnect_max_seconds", 1, 3600, out.reconnect_max_seconds);
    out.freshness.max_age_seconds = integer("max_age_seconds", 1, 86400, 300);
    out.freshness.max_lifetime_seconds = integer("max_lifetime_seconds", 1, 7 * 86400, 86400);
    out.freshness.clock_skew_seconds = integer("clock_skew_seconds", 0, 3600, 60);
    out.max_message_bytes = static_cast<std::size_t>(s.integer("max_message_bytes", 1024, 16 << 20).value_or(64 * 1024));
    out.optional = s.boolean("optional").value_or(false);
    if (!out.client_id.empty() && out.client_id.find_first_of("/+#") != std::string::npos)
      s.refuse("client_id", "may not hold '/', '+' or '#'");
  });
  if (!read) return std::unexpected(read.error());
  if (!*read) return std::optional<Settings>{};
  return std::optional<Settings>{std::move(out)};
}

std::expected<std::optional<Settings>, std::string> load_settings(const std::filesystem::path& file) {
  const auto text = config::read_file(file);
  if (!text) return std::unexpected(text.error());
  return parse_settings(*text, file);
}

config::SectionValues show_settings(const Settings& s) {
  using config::shown_or_unset;
  const auto path = [](const std::filesystem::path& p) { return shown_or_unset(p.string()); };
  return {{"host", s.host},
          {"port", std::to_string(s.port)},
          {"client_id", s.broker_client_id()},
          {"username", shown_or_unset(s.username)},
          {"password_file", path(s.password_file)},
          {"tls_ca", path(s.tls_ca)},
          {"tls_cert", path(s.tls_cert)},
          {"tls_key", path(s.tls_key)},
          {"topic_root", s.topic_root},
          {"site", s.site},
          {"desk", s.desk},
          {"keys_file", path(s.keys_file)},
          {"encoder", s.encoder.empty() ? "(not set: the service's first encoder)" : s.encoder},
          {"keepalive_seconds", std::to_string(s.keepalive_seconds)},
          {"reconnect_max_seconds", std::to_string(s.reconnect_max_seconds)},
          {"max_age_seconds", std::to_string(s.freshness.max_age_seconds)},
          {"max_lifetime_seconds", std::to_string(s.freshness.max_lifetime_seconds)},
          {"clock_skew_seconds", std::to_string(s.freshness.clock_skew_seconds)},
          {"max_message_bytes", std::to_string(s.max_message_bytes)},
          {"optional", s.optional ? "true" : "false"}};
}

}  // namespace kelbra::service::mqtt
