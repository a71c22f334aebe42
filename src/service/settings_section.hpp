// One [section] of the configuration file as the key service and its front
// ends read it: typed values, each refusal naming the file, the line and the
// key ("kelbra.toml:5: mqtt.port must be a whole number from 1 to 65535").
#pragma once

#include <toml++/toml.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "service/shown_setting.hpp"
#include "util/function_ref.hpp"

namespace kelbra::service {

// A refusal on its way out of a section's reader, phrased for the reader.
struct SettingsRefusal {
  std::string message;
};

class SettingsSection {
 public:
  SettingsSection(const toml::table& table, std::string_view name, std::string source);

  const toml::table& table() const { return table_; }
  const std::string& source() const { return source_; }
  bool has(std::string_view key) const { return table_.contains(key); }

  // "kelbra.toml:5: mqtt.port": where a refusal about key begins, at the
  // key's line, or the section's when the key is absent; at(node, key) at
  // the line of node (an item of key's list or table).
  std::string at(std::string_view key) const;
  std::string at(const toml::node& node, std::string_view key) const;
  // Refuses with at(key) followed by rest (" must ...", ": ...").
  [[noreturn]] void refuse(std::string_view key, std::string_view rest) const;

  // Each nothing when the key is absent, and refused when it holds another
  // type of value or one out of range.
  std::optional<std::int64_t> integer(std::string_view key, std::int64_t min, std::int64_t max) const;
  std::optional<std::string> text(std::string_view key) const;
  std::optional<std::string> filled_text(std::string_view key) const;  // and not ""
  std::optional<bool> boolean(std::string_view key) const;
  std::optional<std::vector<std::string>> texts(std::string_view key) const;
  std::optional<std::string> one_of(std::string_view key, std::initializer_list<std::string_view> choices) const;

  // Refuses the first key that is not one of known, naming the known ones.
  void refuse_unknown(std::span<const std::string_view> known) const;

 private:
  const toml::table& table_;
  std::string name_, source_;
};

// The text of a configuration file; refused, naming it, when it cannot be read.
std::expected<std::string, std::string> read_settings_file(const std::filesystem::path& file);

// Parses a configuration file and hands its [name] section to read; false
// when the file has no such section. A TOML syntax error comes back as
// "kelbra.toml:3: what is wrong", a refusal as its message.
std::expected<bool, std::string> read_settings_section(std::string_view text, const std::string& source,
                                                       std::string_view name,
                                                       FunctionRef<void(const SettingsSection&)> read);

// The [name] values of a configuration file as `config show` prints them:
// each with the line of text that sets it, or "default".
std::vector<ShownSetting> shown_settings(std::string_view text, const std::string& source, std::string_view name,
                                         const SectionValues& values);

}  // namespace kelbra::service
