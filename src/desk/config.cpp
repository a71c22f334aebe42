// Finding and reading the configuration file; the sections themselves are in
// config_sections.cpp.
#include "desk/config.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <regex>
#include <set>
#include <sstream>
#include <toml++/toml.h>

#ifdef _WIN32
#include <windows.h>
#include <shlobj.h>
#else
#include <unistd.h>
#endif

namespace kelbra::desk {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string host_name() {
#ifdef _WIN32
  char name[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD size = sizeof name;
  if (GetComputerNameA(name, &size)) return std::string(name, size);
#else
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) == 0 && name[0]) return name;
#endif
  return "desk";
}

#ifdef _WIN32
// The common application data folder (C:\ProgramData) as the shell knows it,
// which is where an installer puts it; %ProgramData% only when the shell
// cannot say. A service's environment may name another folder (Wine's
// service manager gives its services C:\users\Public).
std::string program_data() {
  char path[MAX_PATH];
  if (SHGetFolderPathA(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path) == S_OK) return path;
  return env("PROGRAMDATA");
}
#endif

std::string default_journal() {
#ifdef _WIN32
  const std::string base = env("LOCALAPPDATA");
  if (!base.empty()) return base + "\\Kelbra\\journal.sqlite";
  return "journal.sqlite";
#else
  if (const std::string xdg = env("XDG_DATA_HOME"); !xdg.empty()) return xdg + "/kelbra/journal.sqlite";
  if (const std::string home = env("HOME"); !home.empty()) return home + "/.local/share/kelbra/journal.sqlite";
  return "journal.sqlite";
#endif
}

Config defaults() {
  Config c;
  c.workstation = host_name();
  c.journal = default_journal();
  for (const ConfigSection& s : config_sections())
    for (const auto& [key, value] : s.show(c)) c.origins[std::string(s.name) + "." + key] = "default";
  return c;
}

// A refusal on its way out of a section's parser.
struct Refusal {
  std::string message;
};

std::string where(const std::string& file, const toml::source_region& at) {
  return file + ":" + std::to_string(at.begin.line);
}

// The sections the key service and its front ends read themselves.
constexpr std::string_view kServiceSections[] = {"service", "fias", "mqtt"};

std::string every_section() {
  std::string names;
  for (const ConfigSection& s : config_sections()) names += (names.empty() ? "" : ", ") + std::string(s.name);
  for (const std::string_view s : kServiceSections) names += ", " + std::string(s);
  return names;
}

std::string_view line_of(std::string_view text, std::size_t line) {
  for (; line > 1 && !text.empty(); --line) {
    const auto nl = text.find('\n');
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
  }
  return text.substr(0, text.find('\n'));
}

// A time of day written without quotes (`check_out = 11:00`) is no TOML
// value; what to write instead, when the line is one.
std::optional<std::string> unquoted_time(std::string_view line) {
  static const std::regex kUnquoted(R"(^\s*([A-Za-z0-9_-]+)\s*=\s*([0-9]{1,2}:[0-9]{2}(:[0-9]{2})?)\s*(#.*)?\r?$)");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_match(line.begin(), line.end(), m, kUnquoted)) return std::nullopt;
  std::string time = m[2].str();
  if (m[3].matched) time.resize(time.size() - 3);  // the desk's times are to the minute
  if (time.size() == 4) time.insert(0, "0");
  return m[1].str() + " = \"" + time + "\"";
}

class TomlSection final : public SectionReader {
 public:
  TomlSection(const toml::table& table, std::string section, std::string file, Config& config)
      : table_(table), section_(std::move(section)), file_(std::move(file)), config_(config) {}

  std::optional<std::int64_t> integer(std::string_view key, std::int64_t min, std::int64_t max) override {
    const toml::node* n = take(key);
    if (!n) return std::nullopt;
    if (!n->is_integer()) refuse(key, "it must be a whole number from " + range(min, max));
    const std::int64_t v = n->as_integer()->get();
    if (v < min || v > max) refuse(key, std::to_string(v) + " is out of range; give " + range(min, max));
    return v;
  }
  std::optional<std::string> text(std::string_view key) override {
    const toml::node* n = take(key);
    if (!n) return std::nullopt;
    if (n->is_time() || n->is_date_time() || n->is_date()) {
      const auto said = unquoted_time(key_line(key));
      refuse(key, "a time is written in quotes" + (said ? ": " + *said : std::string()));
    }
    if (!n->is_string()) refuse(key, "it must be a quoted text");
    return n->as_string()->get();
  }
  std::optional<bool> boolean(std::string_view key) override {
    const toml::node* n = take(key);
    if (!n) return std::nullopt;
    if (!n->is_boolean()) refuse(key, "it must be true or false");
    return n->as_boolean()->get();
  }
  std::optional<std::vector<std::string>> texts(std::string_view key) override {
    const toml::node* n = take(key);
    if (!n) return std::nullopt;
    const toml::array* a = n->as_array();
    if (!a) refuse(key, "it must be a list of quoted texts, e.g. [\"a\", \"b\"]");
    std::vector<std::string> out;
    for (const toml::node& item : *a) {
      if (!item.is_string()) refuse(key, "every item of the list must be a quoted text");
      out.push_back(item.as_string()->get());
    }
    return out;
  }
  std::vector<std::string> keys() const override {
    std::vector<std::string> out;
    for (const auto& [k, v] : table_) out.emplace_back(k.str());
    return out;
  }
  [[noreturn]] void refuse(std::string_view key, const std::string& why) override {
    const toml::node* n = table_.get(key);
    const std::string at = n ? where(file_, n->source()) : where(file_, table_.source());
    throw Refusal{at + ": [" + section_ + "] " + std::string(key) + " refused: " + why};
  }

  // Every key the parser did not take is unknown.
  void refuse_untaken() {
    for (const auto& [k, v] : table_)
      if (!taken_.contains(std::string(k.str())))
        throw Refusal{where(file_, k.source()) + ": [" + section_ + "] unknown key \"" + std::string(k.str()) +
                      "\"" + known()};
  }

 private:
  // "key = value" as the file has it, for a refusal that says what to write.
  std::string key_line(std::string_view key) const {
    const toml::node* n = table_.get(key);
    return n ? std::string(key) + " = " + toml_text(*n) : "";
  }
  static std::string toml_text(const toml::node& n) {
    std::ostringstream out;
    n.visit([&out](const auto& v) { out << v; });
    return out.str();
  }
  const toml::node* take(std::string_view key) {
    const toml::node* n = table_.get(key);
    if (!n) return nullptr;
    taken_.insert(std::string(key));
    config_.origins[section_ + "." + std::string(key)] = where(file_, n->source());
    return n;
  }
  static std::string range(std::int64_t min, std::int64_t max) {
    return std::to_string(min) + " to " + std::to_string(max);
  }
  std::string known() const {
    std::string list;
    const std::string prefix = section_ + ".";
    for (const auto& [key, origin] : config_.origins)
      if (key.starts_with(prefix)) list += (list.empty() ? "" : ", ") + key.substr(prefix.size());
    return list.empty() ? "" : " (this section's keys are: " + list + ")";
  }

  const toml::table& table_;
  std::string section_, file_;
  Config& config_;
  std::set<std::string> taken_;
};

}  // namespace

std::string HourMinute::text() const {
  char t[8];
  std::snprintf(t, sizeof t, "%02d:%02d", hour, minute);
  return t;
}

std::optional<HourMinute> parse_hour_minute(std::string_view text) {
  if (text.size() != 5 || text[2] != ':') return std::nullopt;
  for (std::size_t i : {0u, 1u, 3u, 4u})
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  const HourMinute t{(text[0] - '0') * 10 + (text[1] - '0'), (text[3] - '0') * 10 + (text[4] - '0')};
  if (t.hour > 23 || t.minute > 59) return std::nullopt;
  return t;
}

std::optional<EncoderKind> Config::encoder_of(const std::string& name) const {
  const auto it = workstations.find(name);
  if (it == workstations.end()) return std::nullopt;
  return it->second;
}

std::string Config::origin(const std::string& key) const {
  const auto it = origins.find(key);
  return it == origins.end() ? "default" : it->second;
}

ConfigSources ConfigSources::from_environment(std::string option) {
  ConfigSources s;
  s.option = std::move(option);
  s.environment = env("KELBRA_CONFIG");
  if (const std::string xdg = env("XDG_CONFIG_HOME"); !xdg.empty())
    s.user = (std::filesystem::path(xdg) / "kelbra" / "kelbra.toml").string();
#ifdef _WIN32
  if (const std::string data = program_data(); !data.empty()) s.system = data + "\\Kelbra\\kelbra.toml";
#else
  else if (const std::string home = env("HOME"); !home.empty())
    s.user = home + "/.config/kelbra/kelbra.toml";
  s.system = "/etc/kelbra/kelbra.toml";
#endif
  return s;
}

DeskResult<Config> parse_config(std::string_view text, const std::string& file_name) {
  Config config = defaults();
  config.file = file_name;
  try {
    const toml::table root = toml::parse(text, file_name);
    for (const auto& [name, node] : root) {
      // The key service and its front ends read their own sections; [web]
      // is set aside for the web desk and read by nothing yet.
      if (name.str() == "web" || std::ranges::find(kServiceSections, name.str()) != std::end(kServiceSections))
        continue;
      const auto sections = config_sections();
      const auto it = std::find_if(sections.begin(), sections.end(),
                                   [&](const ConfigSection& s) { return s.name == name.str(); });
      if (it == sections.end())
        throw Refusal{where(file_name, name.source()) + ": unknown section [" + std::string(name.str()) +
                      "] (the sections are " + every_section() + ")"};
      const toml::table* table = node.as_table();
      if (!table)
        throw Refusal{where(file_name, node.source()) + ": " + std::string(name.str()) +
                      " refused: it must be a section, written [" + std::string(name.str()) + "]"};
      TomlSection reader(*table, std::string(name.str()), file_name, config);
      it->parse(reader, config);
      reader.refuse_untaken();
    }
  } catch (const toml::parse_error& e) {
    if (const auto said = unquoted_time(line_of(text, e.source().begin.line)))
      return fail(Failure::Config, where(file_name, e.source()) + ": a time is written in quotes: " + *said +
                                       "; correct the file, nothing was sent to an encoder");
    return fail(Failure::Config, where(file_name, e.source()) + ": not valid TOML: " + std::string(e.description()) +
                                     "; correct the file, nothing was sent to an encoder");
  } catch (const Refusal& r) {
    return fail(Failure::Config, r.message + "; correct the file, nothing was sent to an encoder");
  }
  // A relative journal path is relative to the file's folder, not to wherever the tool was started.
  if (config.origin("journal.path") != "default" && std::filesystem::path(config.journal).is_relative())
    config.journal = (std::filesystem::path(file_name).parent_path() / config.journal).string();
  return config;
}

DeskResult<Config> load_config(const ConfigSources& sources) {
  const std::pair<const std::string*, const char*> named[] = {{&sources.option, "--config"},
                                                              {&sources.environment, "KELBRA_CONFIG"}};
  std::string file;
  for (const auto& [path, origin] : named) {
    if (path->empty()) continue;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(*path, ec))
      return fail(Failure::Config, "the configuration file " + *path + " named by " + origin +
                                       " does not exist or is no file; give the path of a kelbra.toml");
    file = *path;
    break;
  }
  if (file.empty())
    for (const std::string* path : {&sources.user, &sources.system}) {
      std::error_code ec;
      if (!path->empty() && std::filesystem::is_regular_file(*path, ec)) {
        file = *path;
        break;
      }
    }
  if (file.empty()) return defaults();
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in && !in.eof())
    return fail(Failure::Config, "the configuration file " + file + " could not be read; check its permissions");
  return parse_config(text.str(), file);
}

std::vector<ShownValue> show_config(const Config& config) {
  std::vector<ShownValue> out;
  for (const ConfigSection& s : config_sections())
    for (const auto& [key, value] : s.show(config)) {
      const std::string full = std::string(s.name) + "." + key;
      out.push_back({full, value, config.origin(full)});
    }
  return out;
}

}  // namespace kelbra::desk
