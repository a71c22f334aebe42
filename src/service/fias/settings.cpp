// The [fias] section read, checked and shown.
#include "settings.hpp"

#include <cctype>
#include <cstdint>

#include "config/section.hpp"

namespace kelbra::fias {
namespace {

std::chrono::milliseconds seconds(std::int64_t s) { return std::chrono::seconds(s); }

// Dotted IPv4 or an IPv6 address of hex digits and colons; the transport
// reads it again, this only keeps a host name out.
bool is_address(const std::string& a) {
  // 45 characters is the longest text form of an IPv6 address.
  if (a.empty() || a.size() > 45) return false;
  const bool v6 = a.find(':') != std::string::npos;
  for (const char c : a)
    if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == '.' || c == ':')) return false;
  if (v6) return true;
  int parts = 0, value = -1;
  // The added '.' closes the last part inside the loop. value stays -1 until a part has a digit,
  // so "1..2.3" is refused at the second dot. Testing after each digit also keeps a long run of
  // digits from overflowing value.
  for (const char c : a + ".") {
    if (c == '.') {
      if (value < 0 || value > 255) return false;
      ++parts;
      value = -1;
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      value = (value < 0 ? 0 : value * 10) + (c - '0');
      if (value > 255) return false;
    } else {
      return false;
    }
  }
  return parts == 4;
}

}  // namespace

std::expected<std::optional<Settings>, std::string> parse_settings(std::string_view toml_text,
                                                                   const std::string& source) {
  static constexpr std::string_view kKeys[] = {"role",
                                               "host",
                                               "port",
                                               "alive_seconds",
                                               "silence_seconds",
                                               "busy_wait_seconds",
                                               "key_delete",
                                               "reconnect_max_seconds",
                                               "peers",
                                               "optional"};
  Settings s;
  const auto read = config::read_section(toml_text, source, "fias", kKeys, [&](const config::Section& t) {
    if (const auto role = t.one_of("role", {"client", "server"}))
      s.role = *role == "server" ? Role::Server : Role::Client;
    s.host = t.text("host").value_or(s.host);
    if (s.host.empty()) t.refuse("host", "must be a host name or address");
    const auto port = t.integer("port", 1, 65535);
    if (!port) t.refuse("port", "is missing; give the PMS interface's port");
    s.port = static_cast<std::uint16_t>(*port);
    if (const auto v = t.integer("alive_seconds", 1, 3600)) s.link.alive_interval = seconds(*v);
    if (const auto v = t.integer("silence_seconds", 2, 7200)) s.link.silence_timeout = seconds(*v);
    if (s.link.silence_timeout <= s.link.alive_interval)
      t.refuse("silence_seconds",
               "must be longer than alive_seconds (" +
                   std::to_string(std::chrono::duration_cast<std::chrono::seconds>(s.link.alive_interval).count()) +
                   "), or the alive check never gets its answer");
    if (const auto v = t.integer("busy_wait_seconds", 0, 600)) s.busy_wait = seconds(*v);
    if (const auto v = t.one_of("key_delete", {"nothing", "checkout"}))
      s.mapping.key_delete_checkout = *v == "checkout";
    if (const auto v = t.integer("reconnect_max_seconds", 1, 3600)) s.reconnect_max = seconds(*v);
    s.optional = t.boolean("optional").value_or(false);
    if (const toml::array* list = t.list("peers", "[\"192.0.2.10\"]")) {
      if (list->empty())
        t.refuse("peers", "names no address; name the PMS's, or leave peers out for this computer only");
      s.peers.clear();
      for (const toml::node& e : *list) {
        const auto address = e.value<std::string>();
        if (!e.is_string() || !is_address(*address))
          t.refuse(e, "peers", "must each be an IP address in quotes, like \"192.0.2.10\"");
        s.peers.push_back(*address);
      }
    }
  });
  if (!read) return std::unexpected(read.error());
  if (!*read) return std::optional<Settings>();
  return std::optional<Settings>(std::move(s));
}

std::expected<std::optional<Settings>, std::string> load_settings(const std::filesystem::path& file) {
  const auto text = config::read_file(file);
  if (!text) return std::unexpected(text.error());
  return parse_settings(*text, file.string());
}

config::SectionValues show_settings(const Settings& s) {
  const auto secs = [](std::chrono::milliseconds d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  };
  return {{"role", s.role == Role::Server ? "server" : "client"},
          {"host", s.host},
          {"port", std::to_string(s.port)},
          {"alive_seconds", secs(s.link.alive_interval)},
          {"silence_seconds", secs(s.link.silence_timeout)},
          {"busy_wait_seconds", secs(s.busy_wait)},
          {"key_delete", s.mapping.key_delete_checkout ? "checkout" : "nothing"},
          {"reconnect_max_seconds", secs(s.reconnect_max)},
          {"peers", config::shown_list(s.peers)},
          {"optional", s.optional ? "true" : "false"}};
}

}  // namespace kelbra::fias
