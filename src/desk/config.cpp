// Finding and reading the configuration file; the sections themselves are in
// config_sections.cpp.
#include "desk/config.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "config/folders.hpp"
#include "config/section.hpp"
#include "util/platform.hpp"

namespace kelbra::desk {

namespace {

// The base both of load_config's routes start from. Each shown value gets the origin "default"
// here, so parse_config has to overwrite the origins of just those keys it finds in the file.
Config defaults() {
  Config c;
  c.workstation = util::host_name();
  const auto data = config::user_folder(config::Folder::Data);
  // Without a user data folder the journal is a relative path, and so lands in the working
  // directory.
  c.journal = (data.empty() ? std::filesystem::path("journal.sqlite") : data / "journal.sqlite").string();
  for (const ConfigSection& s : config_sections())
    for (const auto& [key, value] : s.show(c)) c.origins[std::string(s.name) + "." + key] = "default";
  return c;
}

// The sections a refusal offers: [web] is set aside and read by nothing yet.
std::string every_section() {
  std::string names;
  for (const std::string_view s : config::section_names())
    if (s != "web") names += (names.empty() ? "" : ", ") + std::string(s);
  return names;
}

}  // namespace

std::string HourMinute::text() const {
  // "hh:mm" and its terminator take 6 bytes; snprintf cuts anything longer instead of overrunning
  // the buffer.
  char t[8];
  std::snprintf(t, sizeof t, "%02d:%02d", hour, minute);
  return t;
}

// The length and colon are tested first, so the fixed indexes below lie inside the text. "9:30" is
// refused for its length: the leading zero is required.
std::optional<HourMinute> parse_hour_minute(std::string_view text) {
  if (text.size() != 5 || text[2] != ':') return std::nullopt;
  for (std::size_t i : {0u, 1u, 3u, 4u})
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  // For "14:30" this gives 1 * 10 + 4 = 14 and 3 * 10 + 0 = 30.
  const HourMinute t{(text[0] - '0') * 10 + (text[1] - '0'), (text[3] - '0') * 10 + (text[4] - '0')};
  // Two digits can still spell 24 to 99 or 60 to 99; "24:00" is refused, and midnight is "00:00".
  if (t.hour > 23 || t.minute > 59) return std::nullopt;
  return t;
}

// Searches the encoders of this PC; a name found only in remote_workstations gives nullopt.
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
  // getenv gives null for an unset variable, which must not be assigned to a string. Unset and
  // set-but-empty both end as "", which find_config_file passes over.
  if (const char* named = std::getenv("KELBRA_CONFIG")) s.environment = named;
  if (const auto user = config::user_folder(config::Folder::Config); !user.empty())
    s.user = (user / "kelbra.toml").string();
  if (const auto system = config::system_folder(); !system.empty()) s.system = (system / "kelbra.toml").string();
  return s;
}

// Starts from the defaults and lets each section found overwrite its own values. The first refusal
// ends the parse, so a partly filled Config is not returned.
DeskResult<Config> parse_config(std::string_view text, const std::string& file_name) {
  Config config = defaults();
  config.file = file_name;
  const auto root = config::parse(text, file_name);
  if (!root) return fail(Failure::Config, root.error());
  const auto services = config::section_names();
  for (const auto& [name, node] : *root) {
    const auto sections = config_sections();
    const auto it = std::ranges::find(sections, name.str(), &ConfigSection::name);
    // A bare key at the top of the file is told apart from an unknown section, as the clerk has to
    // move the one and rename the other.
    if (it == sections.end() && !node.is_table())
      return fail(Failure::Config, config::refusal(file_name, node,
                                                   std::string(name.str()) +
                                                       " = stands before any [section]; put it under the section it "
                                                       "belongs to, like [hotel]"));
    if (it == sections.end()) {
      // The key service and its front ends read their own sections.
      if (std::ranges::find(services, name.str()) != services.end()) continue;
      return fail(Failure::Config,
                  config::refusal(file_name, node,
                                  "[" + std::string(name.str()) +
                                      "] is not a section of the file (its sections: " + every_section() + ")"));
    }
    // The callback fills config and then replaces the "default" origins of the keys present. Keys
    // the section leaves out keep theirs, including the longer time-zone origin that parse_hotel
    // sets.
    const auto read = config::read_section(*root, file_name, it->name, it->keys, [&](const config::Section& s) {
      it->parse(s, config);
      for (const std::string& key : s.keys()) config.origins[std::string(it->name) + "." + key] = s.origin(key);
    });
    if (!read) return fail(Failure::Config, read.error());
  }
  return config;
}

DeskResult<std::string> find_config_file(const ConfigSources& sources) {
  // The command line comes before the environment: with both set, the environment's path is not
  // even tested.
  const std::pair<const std::string*, const char*> named[] = {{&sources.option, "--config"},
                                                              {&sources.environment, "KELBRA_CONFIG"}};
  for (const auto& [path, origin] : named) {
    if (path->empty()) continue;
    std::error_code ec;
    // With the error_code overload a path that cannot be examined counts as no file and gets this
    // refusal, where the other overload would throw.
    if (!std::filesystem::is_regular_file(*path, ec))
      return fail(Failure::Config, "the configuration file " + *path + " named by " + origin +
                                       " does not exist or is no file; give the path of a kelbra.toml");
    return *path;
  }
  // These are places to try, not files someone named, so a missing one is passed over.
  for (const std::string* path : {&sources.user, &sources.system}) {
    std::error_code ec;
    if (!path->empty() && std::filesystem::is_regular_file(*path, ec)) return *path;
  }
  return std::string();
}

DeskResult<Config> load_config(const ConfigSources& sources) {
  const auto file = find_config_file(sources);
  if (!file) return std::unexpected(file.error());
  // An empty name means none of the candidates exists, which is no error.
  if (file->empty()) return defaults();
  const auto text = config::read_file(*file);
  if (!text) return fail(Failure::Config, text.error());
  return parse_config(*text, *file);
}

std::vector<config::ShownValue> show_config(const Config& config) {
  std::vector<config::ShownValue> out;
  for (const ConfigSection& s : config_sections())
    for (const auto& [key, value] : s.show(config)) {
      const std::string full = std::string(s.name) + "." + key;
      out.push_back({full, value, config.origin(full)});
    }
  return out;
}

}  // namespace kelbra::desk
