#include "service/mqtt/settings.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <toml++/toml.h>

#include "service/mqtt/private_file.hpp"

namespace kelbra::service::mqtt {

namespace {

struct Bad {
  std::string message;
};

class Section {
 public:
  Section(const toml::table& t, std::string source) : t_(t), source_(std::move(source)) {}

  std::string at(const toml::node& n) const {
    return source_ + ":" + std::to_string(n.source().begin.line) + ": mqtt.";
  }
  std::optional<std::string> text(std::string_view key) const {
    const toml::node* n = t_.get(key);
    if (!n) return std::nullopt;
    if (!n->is_string() || n->value<std::string>()->empty())
      throw Bad{at(*n) + std::string(key) + " must be a text that is not empty"};
    return *n->value<std::string>();
  }
  std::optional<int> integer(std::string_view key, int min, int max) const {
    const toml::node* n = t_.get(key);
    if (!n) return std::nullopt;
    const auto v = n->value<std::int64_t>();
    if (!n->is_integer() || !v || *v < min || *v > max)
      throw Bad{at(*n) + std::string(key) + " must be a whole number from " + std::to_string(min) + " to " +
                std::to_string(max)};
    return static_cast<int>(*v);
  }
  std::string level(std::string_view key) const {
    const auto v = text(key);
    if (!v) throw Bad{source_ + ": mqtt." + std::string(key) + " is missing; name this desk's " + std::string(key) +
                      " in the topics"};
    if (!valid_topic_level(*v))
      throw Bad{at(*t_.get(key)) + std::string(key) + " may not hold '/', '+' or '#'"};
    return *v;
  }

 private:
  const toml::table& t_;
  std::string source_;
};

}  // namespace

std::expected<BrokerOptions, std::string> Settings::broker_options() const {
  BrokerOptions o;
  o.host = host;
  o.port = port;
  o.client_id = client_id.empty() ? "kelbra-" + site + "-" + desk : client_id;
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
  const std::string src = source.string();
  const std::filesystem::path folder = source.parent_path();
  const auto path = [&](const std::optional<std::string>& v) -> std::filesystem::path {
    if (!v) return {};
    const std::filesystem::path p(*v);
    return p.is_absolute() || folder.empty() ? p : folder / p;
  };
  try {
    const toml::table root = toml::parse(toml_text, src);
    const toml::node* node = root.get("mqtt");
    if (!node) return std::optional<Settings>{};
    const toml::table* t = node->as_table();
    if (!t) return std::unexpected(src + ": mqtt must be a table: [mqtt]");
    static constexpr std::string_view kKeys[] = {
        "host",     "port",        "client_id",     "username",         "password_file",
        "tls_ca",   "tls_cert",    "tls_key",       "topic_root",       "site",
        "desk",     "keys_file",   "encoder",       "keepalive_seconds", "reconnect_max_seconds",
        "max_age_seconds", "max_lifetime_seconds", "clock_skew_seconds"};
    for (const auto& [k, v] : *t) {
      if (std::find(std::begin(kKeys), std::end(kKeys), k.str()) == std::end(kKeys))
        return std::unexpected(src + ":" + std::to_string(v.source().begin.line) + ": mqtt." + std::string(k.str()) +
                               " is not a setting of [mqtt]");
    }
    const Section s(*t, src);
    Settings out;
    out.host = s.text("host").value_or(out.host);
    out.port = s.integer("port", 1, 65535).value_or(out.port);
    out.client_id = s.text("client_id").value_or("");
    out.username = s.text("username").value_or("");
    out.password_file = path(s.text("password_file"));
    out.tls_ca = path(s.text("tls_ca"));
    out.tls_cert = path(s.text("tls_cert"));
    out.tls_key = path(s.text("tls_key"));
    if (const auto r = s.text("topic_root")) {
      if (!valid_reply_topic(*r)) throw Bad{s.at(*t->get("topic_root")) + "topic_root may not hold '+' or '#'"};
      out.topic_root = *r;
    }
    out.site = s.level("site");
    out.desk = s.level("desk");
    out.keys_file = path(s.text("keys_file"));
    if (out.keys_file.empty())
      throw Bad{src + ": mqtt.keys_file is missing; requests are accepted only when signed with a key from it"};
    out.encoder = s.text("encoder").value_or("");
    out.keepalive_seconds = s.integer("keepalive_seconds", 5, 3600).value_or(out.keepalive_seconds);
    out.reconnect_max_seconds = s.integer("reconnect_max_seconds", 1, 3600).value_or(out.reconnect_max_seconds);
    out.freshness.max_age_seconds = s.integer("max_age_seconds", 1, 86400).value_or(300);
    out.freshness.max_lifetime_seconds = s.integer("max_lifetime_seconds", 1, 7 * 86400).value_or(86400);
    out.freshness.clock_skew_seconds = s.integer("clock_skew_seconds", 0, 3600).value_or(60);
    if (!out.client_id.empty() && out.client_id.find_first_of("/+#") != std::string::npos)
      throw Bad{s.at(*t->get("client_id")) + "client_id may not hold '/', '+' or '#'"};
    return std::optional<Settings>{std::move(out)};
  } catch (const toml::parse_error& e) {
    return std::unexpected(src + ":" + std::to_string(e.source().begin.line) + ": " + std::string(e.description()));
  } catch (const Bad& b) {
    return std::unexpected(b.message);
  }
}

std::expected<std::optional<Settings>, std::string> load_settings(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected("The configuration file " + file.string() + " cannot be read.");
  std::ostringstream s;
  s << in.rdbuf();
  return parse_settings(s.str(), file);
}

}  // namespace kelbra::service::mqtt
