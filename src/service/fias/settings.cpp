#include "settings.hpp"

#include <toml++/toml.h>

#include <cctype>
#include <cstdint>
#include <sstream>

namespace kelbra::fias {
namespace {

struct Refused {
  std::string why;
};

std::string where(const toml::node& n, const std::string& source, std::string_view key) {
  std::ostringstream out;
  out << source << ":" << n.source().begin.line << ": [fias] " << key;
  return out.str();
}

std::int64_t integer(const toml::table& t, std::string_view key, std::int64_t min, std::int64_t max,
                     const std::string& source) {
  const toml::node& n = *t.get(key);
  const auto v = n.value<std::int64_t>();
  if (!n.is_integer() || !v || *v < min || *v > max)
    throw Refused{where(n, source, key) + ": an integer from " + std::to_string(min) + " to " + std::to_string(max)};
  return *v;
}

std::string text(const toml::table& t, std::string_view key, const std::string& source) {
  const toml::node& n = *t.get(key);
  if (!n.is_string()) throw Refused{where(n, source, key) + ": a text in quotes"};
  return *n.value<std::string>();
}

std::string one_of(const toml::table& t, std::string_view key, std::initializer_list<const char*> choices,
                   const std::string& source) {
  const std::string v = text(t, key, source);
  std::string accepted;
  for (const char* c : choices) {
    if (v == c) return v;
    accepted += std::string(accepted.empty() ? "" : " or ") + "\"" + c + "\"";
  }
  throw Refused{where(*t.get(key), source, key) + ": \"" + v + "\" is not accepted; use " + accepted};
}

std::chrono::milliseconds seconds(std::int64_t s) { return std::chrono::seconds(s); }

// Dotted IPv4 or an IPv6 address of hex digits and colons; the transport
// reads it again, this only keeps a host name out.
bool is_address(const std::string& a) {
  if (a.empty() || a.size() > 45) return false;
  const bool v6 = a.find(':') != std::string::npos;
  for (const char c : a)
    if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == '.' || c == ':')) return false;
  if (v6) return true;
  int parts = 0, value = -1;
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
  try {
    const toml::table root = toml::parse(toml_text, source);
    const toml::node* section = root.get("fias");
    if (!section) return std::optional<Settings>();
    const toml::table* t = section->as_table();
    if (!t) throw Refused{source + ": fias must be a section, [fias]"};

    static constexpr const char* kKeys[] = {"role",          "host",           "port",
                                            "alive_seconds", "silence_seconds", "busy_wait_seconds",
                                            "key_delete",    "reconnect_max_seconds", "peers"};
    for (const auto& [key, node] : *t) {
      bool known = false;
      for (const char* k : kKeys) known = known || key.str() == k;
      if (!known) {
        std::string list;
        for (const char* k : kKeys) list += std::string(list.empty() ? "" : ", ") + k;
        throw Refused{where(node, source, key.str()) + ": not a key of [fias] (keys: " + list + ")"};
      }
    }

    Settings s;
    if (t->contains("role")) s.role = one_of(*t, "role", {"client", "server"}, source) == "server" ? Role::Server : Role::Client;
    if (t->contains("host")) s.host = text(*t, "host", source);
    if (s.host.empty()) throw Refused{where(*t->get("host"), source, "host") + ": a host name or address"};
    if (!t->contains("port")) throw Refused{source + ": [fias] port: the PMS interface's port is needed"};
    s.port = static_cast<std::uint16_t>(integer(*t, "port", 1, 65535, source));
    if (t->contains("alive_seconds")) s.link.alive_interval = seconds(integer(*t, "alive_seconds", 1, 3600, source));
    if (t->contains("silence_seconds"))
      s.link.silence_timeout = seconds(integer(*t, "silence_seconds", 2, 7200, source));
    if (s.link.silence_timeout <= s.link.alive_interval) {
      const toml::node& n = t->contains("silence_seconds") ? *t->get("silence_seconds") : *t;
      throw Refused{where(n, source, "silence_seconds") + ": must be longer than alive_seconds (" +
                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(s.link.alive_interval).count()) +
                    "), or the alive check never gets its answer"};
    }
    if (t->contains("busy_wait_seconds")) s.busy_wait = seconds(integer(*t, "busy_wait_seconds", 0, 600, source));
    if (t->contains("key_delete"))
      s.mapping.key_delete_checkout = one_of(*t, "key_delete", {"nothing", "checkout"}, source) == "checkout";
    if (t->contains("reconnect_max_seconds"))
      s.reconnect_max = seconds(integer(*t, "reconnect_max_seconds", 1, 3600, source));
    if (t->contains("peers")) {
      const toml::node& n = *t->get("peers");
      const toml::array* list = n.as_array();
      if (!list) throw Refused{where(n, source, "peers") + ": a list of addresses, [\"192.0.2.10\"]"};
      for (const toml::node& e : *list) {
        const auto address = e.value<std::string>();
        if (!e.is_string() || !is_address(*address))
          throw Refused{where(e, source, "peers") + ": each an IP address in quotes, like \"192.0.2.10\""};
        s.peers.push_back(*address);
      }
    }
    return std::optional<Settings>(std::move(s));
  } catch (const toml::parse_error& e) {
    std::ostringstream out;
    out << source << ":" << e.source().begin.line << ": " << e.description();
    return std::unexpected(out.str());
  } catch (const Refused& r) {
    return std::unexpected(r.why);
  }
}

}  // namespace kelbra::fias
