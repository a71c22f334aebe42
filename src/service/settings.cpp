#include "service/settings.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <toml++/toml.h>

namespace kelbra::service {

namespace {

struct Bad {
  std::string message;
};

std::string where(const toml::node& n, const std::string& source) {
  const auto& at = n.source().begin;
  return source + ":" + std::to_string(at.line) + ": ";
}

template <typename T>
T number(const toml::table& t, std::string_view key, T min, T max, const std::string& source) {
  const toml::node& n = *t.get(key);
  const auto v = n.value<std::int64_t>();
  if (!n.is_integer() || !v || *v < static_cast<std::int64_t>(min) || *v > static_cast<std::int64_t>(max))
    throw Bad{where(n, source) + "service." + std::string(key) + " must be a whole number from " +
              std::to_string(min) + " to " + std::to_string(max)};
  return static_cast<T>(*v);
}

std::vector<std::string> texts(const toml::table& t, std::string_view key, const std::string& source) {
  const toml::node& n = *t.get(key);
  const toml::array* a = n.as_array();
  std::vector<std::string> out;
  if (a)
    for (const toml::node& e : *a) {
      if (!e.is_string()) {
        a = nullptr;
        break;
      }
      out.push_back(*e.value<std::string>());
    }
  if (!a) throw Bad{where(n, source) + "service." + std::string(key) + " must be a list of texts"};
  return out;
}

}  // namespace

bool is_loopback(std::string_view address) {
  return address == "::1" || address == "localhost" || address.starts_with("127.");
}

bool ServiceSettings::loopback_only() const {
  for (const std::string& a : listen)
    if (!is_loopback(a)) return false;
  return true;
}

std::filesystem::path default_state_dir() {
  if (const char* d = std::getenv("KELBRA_STATE_DIR"); d && *d) return d;
#ifdef _WIN32
  if (const char* d = std::getenv("LOCALAPPDATA"); d && *d) return std::filesystem::path(d) / "kelbra";
  return "kelbra";
#else
  if (const char* d = std::getenv("XDG_STATE_HOME"); d && *d == '/') return std::filesystem::path(d) / "kelbra";
  if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h) / ".local/state/kelbra";
  return "/var/lib/kelbra";
#endif
}

std::expected<ServiceSettings, std::string> parse_service_settings(std::string_view text, const std::string& source) {
  ServiceSettings s;
  try {
    toml::table root = toml::parse(text, source);
    if (const toml::node* n = root.get("service")) {
      const toml::table* t = n->as_table();
      if (!t) throw Bad{where(*n, source) + "service must be a table: [service]"};
      for (const auto& [k, v] : *t) {
        const std::string key(k.str());
        if (key == "listen") {
          s.listen = texts(*t, key, source);
          if (s.listen.empty()) throw Bad{where(v, source) + "service.listen must name at least one address"};
        } else if (key == "port") {
          s.port = number<std::uint16_t>(*t, key, 0, 65535, source);
        } else if (key == "hosts") {
          s.hosts = texts(*t, key, source);
        } else if (key == "allowed_origins") {
          s.allowed_origins = texts(*t, key, source);
          for (const std::string& o : s.allowed_origins)
            if (o == "*" || o.find("://") == std::string::npos)
              throw Bad{where(v, source) + "service.allowed_origins: \"" + o +
                        "\" is no origin; give scheme://host[:port], never *"};
        } else if (key == "body_limit") {
          s.body_limit = number<std::size_t>(*t, key, 256, 1024 * 1024, source);
        } else if (key == "header_timeout_seconds") {
          s.header_timeout_seconds = number<int>(*t, key, 1, 300, source);
        } else if (key == "body_timeout_seconds") {
          s.body_timeout_seconds = number<int>(*t, key, 1, 300, source);
        } else if (key == "queue_limit") {
          s.queue_limit = number<std::size_t>(*t, key, 1, 100000, source);
        } else if (key == "keep_jobs") {
          s.keep_jobs = number<std::size_t>(*t, key, 1, 1000000, source);
        } else if (key == "key_hours") {
          s.key_hours = number<int>(*t, key, 1, 24 * 30, source);
        } else if (key == "key_limit") {
          s.key_limit = number<std::size_t>(*t, key, 1, 1000000, source);
        } else if (key == "threads") {
          s.threads = number<int>(*t, key, 1, 64, source);
        } else if (key == "state_dir") {
          if (!v.is_string()) throw Bad{where(v, source) + "service.state_dir must be a text (a folder)"};
          s.state_dir = *v.value<std::string>();
        } else if (key == "emulator") {
          if (!v.is_boolean()) throw Bad{where(v, source) + "service.emulator must be true or false"};
          s.emulator = *v.value<bool>();
        } else if (key == "encoders") {
          const toml::table* e = v.as_table();
          if (!e || e->empty())
            throw Bad{where(v, source) + "service.encoders must be a table of name = \"d12\" or \"d12c\""};
          s.encoders.clear();
          for (const auto& [name, kind] : *e) {
            const auto k = kind.value<std::string>();
            if (!kind.is_string() || (*k != "d12" && *k != "d12c"))
              throw Bad{where(kind, source) + "service.encoders." + std::string(name.str()) +
                        " must be \"d12\" or \"d12c\""};
            const EncoderKind ek = *k == "d12" ? EncoderKind::D12 : EncoderKind::D12C;
            // The driver is chosen by kind: two names of one kind would be one
            // encoder with two queues, and their frames would interleave.
            for (const EncoderConfig& other : s.encoders)
              if (other.kind == ek)
                throw Bad{where(kind, source) + "service.encoders: " + other.name + " and " +
                          std::string(name.str()) + " are both " + *k +
                          "; a computer drives one encoder of each kind, so give each kind one name"};
            s.encoders.push_back({std::string(name.str()), ek});
          }
        } else {
          throw Bad{where(v, source) + "service." + key +
                    " is no setting; see docs/service.md for the settings of [service]"};
        }
      }
    }
  } catch (const toml::parse_error& e) {
    std::ostringstream out;
    out << source << ":" << e.source().begin.line << ": " << e.description();
    return std::unexpected(out.str());
  } catch (const Bad& b) {
    return std::unexpected(b.message);
  }
  if (s.state_dir.empty()) s.state_dir = default_state_dir();
  return s;
}

std::expected<ServiceSettings, std::string> load_service_settings(const std::filesystem::path& file) {
  if (file.empty()) return parse_service_settings("", "defaults");
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(file.string() + ": cannot be read; give the path of the configuration file");
  std::ostringstream text;
  text << in.rdbuf();
  return parse_service_settings(text.str(), file.string());
}

}  // namespace kelbra::service
