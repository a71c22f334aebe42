// The [mqtt] section read, checked and shown.
#include "service/mqtt/settings.hpp"

#include "service/mqtt/private_file.hpp"
#include "config/section.hpp"
#include "service/mqtt/signing.hpp"

namespace kelbra::service::mqtt {

namespace {

// Turns the [mqtt] section into Settings, and Settings into broker options or printable values.
// load_settings() reads the file and hands its text to parse_settings(), whose callback takes each
// key in turn, with helpers for broker lists and topic names; what it refuses comes back as the
// error. The password is not read at this stage: broker_options() opens its file when the options
// are asked for. show_settings() goes the other way and prints file paths in place of secrets.
const std::string kSafeNamesWhy =
    " (names every broker carries as they are: some refuse '.' and spaces in topics, others turn '.' into '/')";

// A topic level of this desk (site, desk): needed, and a safe name.
std::string level(const config::Section& s, std::string_view key) {
  const auto v = s.filled_text(key);
  // The code after this dereferences v, so it relies on refuse() not returning.
  if (!v) s.refuse(key, "is missing; name this desk's " + std::string(key) + " in the topics");
  if (!safe_topic_name(*v))
    s.refuse(key, "\"" + *v + "\" may hold only " + std::string(kSafeTopicNames) + kSafeNamesWhy);
  return *v;
}

// topic_root: one or more safe names joined by '/'.
std::string root(const config::Section& s) {
  const auto v = s.filled_text("topic_root");
  // This fallback repeats the default in Settings::topic_root and overrides it, since
  // parse_settings() assigns the result either way; change both together.
  if (!v) return "kelbra";
  for (std::size_t start = 0;;) {
    const std::size_t slash = v->find('/', start);
    // For "hotel/floor2" this checks "hotel" (start 0, slash 5), then "floor2" (start 6). At the
    // last level slash is npos, and the huge count is cut to the end of the string by substr.
    if (!safe_topic_name(std::string_view(*v).substr(start, slash - start)))
      s.refuse("topic_root", "\"" + *v + "\" may hold only levels of " + std::string(kSafeTopicNames) +
                                 ", joined by '/'" + kSafeNamesWhy);
    if (slash == std::string::npos) return *v;
    start = slash + 1;
  }
}

// Builds the brokers in the order they are to be tried. A single host is taken as written and
// paired with port; only entries of hosts are split into host and port, and one bad entry refuses
// the whole list.
std::vector<BrokerAddress> brokers(const config::Section& s, int port) {
  const auto list = s.texts("hosts");
  const auto one = s.filled_text("host");
  if (list && one) s.refuse("hosts", "and host are both set; keep hosts alone, the brokers in the order to try them");
  if (!list) return {{one.value_or("127.0.0.1"), port}};
  if (list->empty()) s.refuse("hosts", "is empty; name at least one broker, as \"host\" or \"host:port\"");
  std::vector<BrokerAddress> out;
  for (const std::string& entry : *list) {
    const auto address = parse_broker_address(entry, port);
    if (!address)
      s.refuse("hosts", "holds \"" + entry +
                            "\", which is not a broker as \"host\" or \"host:port\" (a port from 1 to 65535, "
                            "an IPv6 address in brackets)");
    out.push_back(*address);
  }
  return out;
}

}  // namespace

// Splits off the port in one of two ways: after the closing bracket for an IPv6 address, otherwise
// at the last colon. An empty port view afterwards means that none was written, and default_port
// is used unchecked; callers keep it in range.
std::optional<BrokerAddress> parse_broker_address(std::string_view text, int default_port) {
  std::string_view host = text, port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // For "[::1]:1883" close is 4, so the host is the 3 characters "::1" and rest is ":1883".
    host = text.substr(1, close - 1);
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
    if (!rest.empty()) port = rest.substr(1);
    // A colon with nothing after it, as in "[::1]:", is refused and does not mean the default
    // port.
    if (!rest.empty() && port.empty()) return std::nullopt;
  } else if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // A second colon means an IPv6 address without brackets, where the port cannot be told apart:
    // "::1" would split into host ":" and port "1".
    if (port.empty() || host.find(':') != std::string_view::npos) return std::nullopt;
  }
  // Also catches ":1883" and "[]", whose host is empty, and a pasted URL, whose slashes remain in
  // the host.
  if (host.empty() || host.find_first_of(" \t[]/") != std::string_view::npos) return std::nullopt;
  int number = default_port;
  if (!port.empty()) {
    // At most five digits keeps the number at 99999 or below, so stoi cannot overflow or throw;
    // the range check after it then refuses 0 and anything above 65535.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    number = std::stoi(std::string(port));
    if (number < 1 || number > 65535) return std::nullopt;
  }
  return BrokerAddress{std::string(host), number};
}

// Reads the password file on each call, so a changed password is picked up by the next call. An
// unreadable file fails the whole call, and no options without a password are returned.
std::expected<BrokerOptions, std::string> Settings::broker_options() const {
  BrokerOptions o;
  o.brokers = hosts;
  o.client_id = broker_client_id();
  o.username = username;
  if (!password_file.empty()) {
    auto pw = read_private_file(password_file, "password", "password_file");
    if (!pw) return std::unexpected(pw.error());
    while (!pw->empty() && (pw->back() == '\n' || pw->back() == '\r')) pw->pop_back();
    // Only line ends were stripped above, as editors add one at the end of a file. Spaces stay,
    // since they may belong to the password.
    o.password = std::move(*pw);
  }
  o.tls_ca = tls_ca.string();
  o.tls_cert = tls_cert.string();
  o.tls_key = tls_key.string();
  o.keepalive_seconds = keepalive_seconds;
  o.reconnect_max_seconds = reconnect_max_seconds;
  o.on_failover = session;
  return o;
}

std::expected<std::optional<Settings>, std::string> parse_settings(std::string_view toml_text,
                                                                   const std::filesystem::path& source) {
  // A key read in the callback below has to be listed here too, and shown by show_settings(), so
  // that the three stay in step.
  static constexpr std::string_view kKeys[] = {"host",
                                               "hosts",
                                               "port",
                                               "client_id",
                                               "username",
                                               "password_file",
                                               "tls_ca",
                                               "tls_cert",
                                               "tls_key",
                                               "topic_root",
                                               "site",
                                               "desk",
                                               "keys_file",
                                               "encoder",
                                               "keepalive_seconds",
                                               "reconnect_max_seconds",
                                               "session",
                                               "max_age_seconds",
                                               "max_lifetime_seconds",
                                               "clock_skew_seconds",
                                               "max_message_bytes",
                                               "optional",
                                               "forward_as",
                                               "forward_seconds",
                                               "resend_seconds"};
  Settings out;
  const auto read = config::read_section(toml_text, source.string(), "mqtt", kKeys, [&](const config::Section& s) {
    const auto path = [&](std::string_view key) { return s.path(key).value_or(std::filesystem::path()); };
    // Values outside min to max are left to s.integer() to deal with; the fallback is used only
    // when it gives nothing, and is not checked against the range.
    const auto integer = [&](std::string_view key, int min, int max, int fallback) {
      return static_cast<int>(s.integer(key, min, max).value_or(fallback));
    };
    out.port = integer("port", 1, 65535, out.port);
    // The port must be read before this, as entries without one take it: with port 1884, hosts "a"
    // and "b:8883" become a:1884 and b:8883.
    out.hosts = brokers(s, out.port);
    out.host_list = s.has("hosts");
    out.client_id = s.filled_text("client_id").value_or("");
    out.username = s.filled_text("username").value_or("");
    out.password_file = path("password_file");
    out.tls_ca = path("tls_ca");
    out.tls_cert = path("tls_cert");
    out.tls_key = path("tls_key");
    out.topic_root = root(s);
    out.site = level(s, "site");
    out.desk = level(s, "desk");
    out.keys_file = path("keys_file");
    if (out.keys_file.empty())
      s.refuse("keys_file", "is missing; requests are accepted only when signed with a key from it");
    out.encoder = s.filled_text("encoder").value_or("");
    out.keepalive_seconds = integer("keepalive_seconds", 5, 3600, out.keepalive_seconds);
    out.reconnect_max_seconds = integer("reconnect_max_seconds", 1, 3600, out.reconnect_max_seconds);
    // Kept is already the default in Settings, so only the other choice needs an assignment.
    if (s.one_of("session", {"kept", "renewed-on-failover"}).value_or("kept") == "renewed-on-failover")
      out.session = SessionOnFailover::Renewed;
    // The fallbacks of these three repeat the defaults in Freshness, and the one for
    // max_message_bytes repeats that in Settings. They override those, so change them in both
    // places.
    out.freshness.max_age_seconds = integer("max_age_seconds", 1, 86400, 300);
    out.freshness.max_lifetime_seconds = integer("max_lifetime_seconds", 1, 7 * 86400, 86400);
    out.freshness.clock_skew_seconds = integer("clock_skew_seconds", 0, 3600, 60);
    // From 1 KiB to 16 MiB (16 << 20 = 16777216 bytes), 64 KiB when not set.
    out.max_message_bytes =
        static_cast<std::size_t>(s.integer("max_message_bytes", 1024, 16 << 20).value_or(64 * 1024));
    out.optional = s.boolean("optional").value_or(false);
    if (const auto as = s.filled_text("forward_as")) {
      // Checked by the same rule the keys file applies to its client ids, so a name that could not
      // stand there is refused now. Whether it has a key there is not checked here.
      if (!valid_client_id(*as))
        s.refuse("forward_as", "must be a client id of the keys file (1 to 64 of A-Z a-z 0-9 - _ .)");
      out.forward.client = *as;
    }
    out.forward.answer_seconds = integer("forward_seconds", 2, 120, out.forward.answer_seconds);
    out.forward.resend_seconds = integer("resend_seconds", 1, 60, out.forward.resend_seconds);
    // Compared after both are read, so the defaults take part: resend_seconds = 29 alone is
    // refused, because 30 is less than 31.
    if (out.forward.answer_seconds < out.forward.resend_seconds + 2)
      s.refuse("forward_seconds",
               "must be at least resend_seconds + 2, so that a desk has time to write the card "
               "before a request it starts late is given up on");
    // Only an id that was set needs this check; the default one is built from site and desk, which
    // level() has already checked.
    if (!out.client_id.empty() && out.client_id.find_first_of("/+#") != std::string::npos)
      s.refuse("client_id", "may not hold '/', '+' or '#'");
  });
  if (!read) return std::unexpected(read.error());
  // Two layers: the outer one carries an error, the inner one is empty when there is no [mqtt]
  // section, which is no error.
  if (!*read) return std::optional<Settings>{};
  return std::optional<Settings>{std::move(out)};
}

std::expected<std::optional<Settings>, std::string> load_settings(const std::filesystem::path& file) {
  const auto text = config::read_file(file);
  if (!text) return std::unexpected(text.error());
  return parse_settings(*text, file);
}

// Shows the values in effect, defaults included: client_id is the derived one when none was set.
// The brokers appear under the key that named them, host or hosts, so the output matches the
// user's file.
config::SectionValues show_settings(const Settings& s) {
  using config::shown_or_unset;
  const auto path = [](const std::filesystem::path& p) { return shown_or_unset(p.string()); };
  std::vector<std::string> hosts;
  for (const BrokerAddress& b : s.hosts) hosts.push_back(b.text());
  return {{s.host_list ? "hosts" : "host", config::shown_list(hosts)},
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
          {"session", s.session == SessionOnFailover::Renewed ? "renewed-on-failover" : "kept"},
          {"max_age_seconds", std::to_string(s.freshness.max_age_seconds)},
          {"max_lifetime_seconds", std::to_string(s.freshness.max_lifetime_seconds)},
          {"clock_skew_seconds", std::to_string(s.freshness.clock_skew_seconds)},
          {"max_message_bytes", std::to_string(s.max_message_bytes)},
          {"optional", s.optional ? "true" : "false"},
          {"forward_as", shown_or_unset(s.forward.client)},
          {"forward_seconds", std::to_string(s.forward.answer_seconds)},
          {"resend_seconds", std::to_string(s.forward.resend_seconds)}};
}

}  // namespace kelbra::service::mqtt
