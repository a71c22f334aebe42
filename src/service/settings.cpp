// The [service] section read, checked and shown.
#include "service/settings.hpp"

#include <algorithm>
#include <cstdlib>

#include "config/folders.hpp"
#include "config/section.hpp"
#include "util/owner_lock.hpp"

namespace kelbra::service {

namespace {

using config::Section;

template <typename T>
T number(const Section& s, std::string_view key, T min, T max, T fallback) {
  return static_cast<T>(s.integer(key, static_cast<std::int64_t>(min), static_cast<std::int64_t>(max))
                            .value_or(static_cast<std::int64_t>(fallback)));
}

void read_encoders(const Section& s, ServiceSettings& out) {
  const toml::table* e = s.table("encoders", "{ front1 = \"d12c\" }");
  if (!e) return;
  if (e->empty()) s.refuse("encoders", "must name at least one encoder, like front1 = \"d12c\"");
  out.encoders.clear();
  for (const auto& [name, kind] : *e) {
    const auto k = kind.value<std::string>();
    const std::string key = "encoders." + std::string(name.str());
    if (!kind.is_string() || (*k != "d12" && *k != "d12c")) s.refuse(kind, key, "must be \"d12\" or \"d12c\"");
    const EncoderKind ek = *k == "d12" ? EncoderKind::D12 : EncoderKind::D12C;
    // The driver is chosen by kind: two names of one kind would be one
    // encoder with two queues, and their frames would interleave.
    for (const EncoderConfig& other : out.encoders)
      if (other.kind == ek)
        s.refuse(kind, key,
                 ": " + other.name + " and " + std::string(name.str()) + " are both " + *k +
                     "; a computer drives one encoder of each kind, so give each kind one name");
    out.encoders.push_back({std::string(name.str()), ek});
  }
}

// "127.0.0.1:9464" or "[::1]:9464": a loopback address only, since what it
// serves needs no token.
ServiceSettings::Address read_metrics_listen(const Section& s) {
  const std::string text = *s.text("metrics_listen");
  const auto refuse = [&](std::string_view why) { s.refuse("metrics_listen", "\"" + text + "\" " + std::string(why)); };
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size())
    refuse("is no address and port; give 127.0.0.1:9464 (or [::1]:9464)");
  std::string host = text.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (!is_loopback(host) || host == "localhost")
    refuse(
        "is not a loopback address; metrics without a token are for this computer only: give 127.0.0.1:PORT "
        "or [::1]:PORT, or leave metrics_listen out and scrape /metrics on the API's port with a token");
  const std::string port = text.substr(colon + 1);
  int value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9' || value > 65535) refuse("has no port from 0 to 65535 after the colon");
    value = value * 10 + (c - '0');
  }
  if (value > 65535) refuse("has no port from 0 to 65535 after the colon");
  return {host, static_cast<std::uint16_t>(value)};
}

// local_roles = { "user:alice" = "manager", "group:kelbra-desk" = "clerk" }
void read_local_roles(const Section& s, ServiceSettings& out) {
  const toml::table* t = s.table("local_roles", "{ \"group:kelbra-desk\" = \"clerk\" }");
  if (!t) return;
  for (const auto& [name, role] : *t) {
    const std::string who(name.str()), key = "local_roles.\"" + who + "\"";
    const bool named = (who.starts_with("user:") && who.size() > 5) || (who.starts_with("group:") && who.size() > 6);
    if (!named) s.refuse(role, key, "names no user or group; write \"user:NAME\" or \"group:NAME\"");
    const auto r = role.value<std::string>();
    const auto parsed = r ? parse_role(*r) : std::nullopt;
    if (!parsed) s.refuse(role, key, "must be a role: " + role_names());
    out.local_roles.push_back({who, *parsed});
  }
}

}  // namespace

std::string address_text(const ServiceSettings::Address& a) {
  const bool v6 = a.host.find(':') != std::string::npos;
  return (v6 ? "[" + a.host + "]" : a.host) + ":" + std::to_string(a.port);
}

namespace {

// Windows account names are case-insensitive ("Alice" logs on as "alice");
// POSIX ones are not.
bool same_account(std::string_view setting, std::string_view kind, std::string_view name) {
  if (setting.size() != kind.size() + name.size() || !setting.starts_with(kind)) return false;
  setting.remove_prefix(kind.size());
#ifdef _WIN32
  const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::equal(setting.begin(), setting.end(), name.begin(), [&](char a, char b) { return fold(a) == fold(b); });
#else
  return setting == name;
#endif
}

}  // namespace

std::optional<Role> ServiceSettings::local_role(const std::string& user, const std::vector<std::string>& groups) const {
  std::optional<Role> best;
  for (const LocalRole& l : local_roles) {
    if (same_account(l.who, "user:", user)) return l.role;
    for (const std::string& g : groups)
      if (same_account(l.who, "group:", g) && (!best || l.role > *best)) best = l.role;
  }
  return best;
}

std::filesystem::path ServiceSettings::local_socket_path() const {
  const std::filesystem::path socket = local_socket.empty() ? state_dir / "kelbra.sock" : local_socket;
#ifdef _WIN32
  // Pipe names are one namespace for the computer: the path's hash keeps two
  // state folders apart and gives one folder's services one name.
  constexpr std::string_view kPipes = "\\\\.\\pipe\\";
  const std::string text = socket.string();
  if (text.size() > kPipes.size() && text.starts_with(kPipes)) return socket;
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::weakly_canonical(std::filesystem::absolute(socket, ec), ec);
  return std::string(kPipes) + "kelbra-" + util::name_hash(absolute.string());
#else
  return socket;
#endif
}

bool is_loopback(std::string_view address) {
  return address == "::1" || address == "localhost" || address.starts_with("127.");
}

// One other address is enough for false. An empty list would give true, but parsing refuses an
// empty listen.
bool ServiceSettings::loopback_only() const {
  for (const std::string& a : listen)
    if (!is_loopback(a)) return false;
  return true;
}

std::filesystem::path default_state_dir() {
  if (const char* d = std::getenv("KELBRA_STATE_DIR"); d && *d) return d;
  return config::user_folder(config::Folder::State);
}

std::expected<ServiceSettings, std::string> parse_service_settings(std::string_view text, const std::string& source) {
  ServiceSettings out;
  static constexpr std::string_view kKeys[] = {"listen",
                                               "port",
                                               "hosts",
                                               "allowed_origins",
                                               "body_limit",
                                               "header_timeout_seconds",
                                               "body_timeout_seconds",
                                               "queue_limit",
                                               "keep_jobs",
                                               "key_hours",
                                               "key_limit",
                                               "threads",
                                               "journal_max_mb",
                                               "journal_keep",
                                               "state_dir",
                                               "emulator",
                                               "encoders",
                                               "metrics_listen",
                                               "local_socket",
                                               "local_roles"};
  // journal_max_mb and journal_keep rolled the job file of earlier versions;
  // the database needs neither, and a file that has them still loads.
  const auto read = config::read_section(text, source, "service", kKeys, [&](const Section& s) {
    if (auto listen = s.texts("listen")) {
      if (listen->empty()) s.refuse("listen", "must name at least one address");
      out.listen = std::move(*listen);
    }
    out.port = number<std::uint16_t>(s, "port", 0, 65535, out.port);
    out.hosts = s.texts("hosts").value_or(out.hosts);
    out.allowed_origins = s.texts("allowed_origins").value_or(out.allowed_origins);
    for (const std::string& o : out.allowed_origins)
      if (o == "*" || o.find("://") == std::string::npos)
        s.refuse("allowed_origins", ": \"" + o + "\" is no origin; give scheme://host[:port], never *");
    out.body_limit = number<std::size_t>(s, "body_limit", 256, 1024 * 1024, out.body_limit);
    out.header_timeout_seconds = number<int>(s, "header_timeout_seconds", 1, 300, out.header_timeout_seconds);
    out.body_timeout_seconds = number<int>(s, "body_timeout_seconds", 1, 300, out.body_timeout_seconds);
    out.queue_limit = number<std::size_t>(s, "queue_limit", 1, 100000, out.queue_limit);
    out.keep_jobs = number<std::size_t>(s, "keep_jobs", 1, 1000000, out.keep_jobs);
    out.key_hours = number<int>(s, "key_hours", 1, 24 * 30, out.key_hours);
    out.key_limit = number<std::size_t>(s, "key_limit", 1, 1000000, out.key_limit);
    out.threads = number<int>(s, "threads", 1, 64, out.threads);
    out.state_dir = s.path("state_dir").value_or(out.state_dir);
    out.emulator = s.boolean("emulator").value_or(out.emulator);
    read_encoders(s, out);
    if (s.has("metrics_listen")) out.metrics_listen = read_metrics_listen(s);
    out.local_socket = s.path("local_socket").value_or(out.local_socket);
    read_local_roles(s, out);
  });
  if (!read) return std::unexpected(read.error());
  if (out.state_dir.empty()) out.state_dir = default_state_dir();
  return out;
}

std::expected<ServiceSettings, std::string> load_service_settings(const std::filesystem::path& file) {
  if (file.empty()) return parse_service_settings("", "defaults");
  const auto text = config::read_file(file);
  if (!text) return std::unexpected(text.error());
  return parse_service_settings(*text, file.string());
}

std::vector<config::ShownValue> show_service_settings(const ServiceSettings& s, const std::filesystem::path& file) {
  std::string encoders;
  for (const EncoderConfig& e : s.encoders)
    encoders += (encoders.empty() ? "" : ", ") + e.name + " (" + std::string(name_of(e.kind)) + ")";
  std::string local_roles;
  for (const ServiceSettings::LocalRole& l : s.local_roles)
    local_roles += (local_roles.empty() ? "" : ", ") + l.who + " = " + std::string(name_of(l.role));
  using config::shown_list;
  const config::SectionValues values = {
      {"listen", shown_list(s.listen)},
      {"port", std::to_string(s.port)},
      {"hosts", shown_list(s.hosts)},
      {"allowed_origins", shown_list(s.allowed_origins)},
      {"body_limit", std::to_string(s.body_limit)},
      {"header_timeout_seconds", std::to_string(s.header_timeout_seconds)},
      {"body_timeout_seconds", std::to_string(s.body_timeout_seconds)},
      {"queue_limit", std::to_string(s.queue_limit)},
      {"keep_jobs", std::to_string(s.keep_jobs)},
      {"key_hours", std::to_string(s.key_hours)},
      {"key_limit", std::to_string(s.key_limit)},
      {"threads", std::to_string(s.threads)},
      {"state_dir", s.state_dir.string()},
      {"emulator", s.emulator ? "true" : "false"},
      {"encoders", encoders},
      {"metrics_listen", s.metrics_listen ? address_text(*s.metrics_listen) : "(none)"},
      {"local_socket", s.local_socket_path().string()},
      {"local_roles", local_roles},
  };
  const auto text = file.empty() ? std::string() : config::read_file(file).value_or("");
  auto shown = config::shown(text, file.string(), "service", values);
  for (config::ShownValue& v : shown)
    if (v.key == "service.state_dir" && v.origin == "default")
      if (const char* d = std::getenv("KELBRA_STATE_DIR"); d && *d) v.origin = "KELBRA_STATE_DIR";
  return shown;
}

}  // namespace kelbra::service
