// The configuration file's one reader, for every section (the desk's and the
// key service's alike). Each refusal has one shape: the file and line, the
// section and key, what is wrong, and what to do:
//   kelbra.toml:5: [mqtt] port must be a whole number from 1 to 65535, not 0; correct the file and start again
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
#include <utility>
#include <vector>

#include "config/shown_value.hpp"
#include "util/function_ref.hpp"

namespace kelbra::config {

// How every refusal of the file ends.
inline constexpr std::string_view kCorrectTheFile = "; correct the file and start again";

// One [section] of the file, as read_section() hands it to a section's
// parser (which catches its refusals). Each typed read is nothing when the
// key is absent and refused when it holds another type or a value out of
// range, naming the value as written.
class Section {
 public:
  Section(const toml::table& table, std::string_view name, std::string file);

  std::string_view name() const { return name_; }
  const std::string& file() const { return file_; }
  bool has(std::string_view key) const { return table_.contains(key); }
  bool holds_table(std::string_view key) const { return table_.get(key) && table_.get(key)->is_table(); }
  std::vector<std::string> keys() const;
  // "kelbra.toml:3" where the file sets key; empty when it does not.
  std::string origin(std::string_view key) const;

  // "<file>:<line>: [name] key what" ("key: what" when what begins with a
  // colon): at key's line (the section's when absent), or at node's (an
  // item of key's list or table).
  [[noreturn]] void refuse(std::string_view key, std::string_view what) const;
  [[noreturn]] void refuse(const toml::node& node, std::string_view key, std::string_view what) const;

  std::optional<std::int64_t> integer(std::string_view key, std::int64_t min, std::int64_t max) const;
  std::optional<std::string> text(std::string_view key) const;
  std::optional<std::string> filled_text(std::string_view key) const;  // and not ""
  std::optional<bool> boolean(std::string_view key) const;
  std::optional<std::vector<std::string>> texts(std::string_view key) const;
  std::optional<std::string> one_of(std::string_view key, std::initializer_list<std::string_view> choices) const;
  // A file or folder; a relative one is taken from the configuration file's folder.
  std::optional<std::filesystem::path> path(std::string_view key) const;
  // A table or a list under key, for sections that read one item by item.
  const toml::table* table(std::string_view key, std::string_view written) const;
  const toml::array* list(std::string_view key, std::string_view written) const;

  // Refuses the first key that is not one of known, naming the known ones.
  void refuse_unknown(std::span<const std::string_view> known) const;

 private:
  const toml::table& table_;
  std::string name_, file_;
};

// The configuration file's text; refused, naming it, when it cannot be read.
std::expected<std::string, std::string> read_file(const std::filesystem::path& file);

// The file's text as TOML; a syntax error is refused at its line.
std::expected<toml::table, std::string> parse(std::string_view text, const std::string& file);

// The sections a file may have, in the order the documentation gives them.
std::span<const std::string_view> section_names();

// Hands the [name] section of root to read, once keys that are not in known
// are refused (an empty known takes every key: a section that is a map).
// False when root has no such section.
std::expected<bool, std::string> read_section(const toml::table& root, const std::string& file, std::string_view name,
                                              std::span<const std::string_view> known,
                                              FunctionRef<void(const Section&)> read);
// The same from the file's text.
std::expected<bool, std::string> read_section(std::string_view text, const std::string& file, std::string_view name,
                                              std::span<const std::string_view> known,
                                              FunctionRef<void(const Section&)> read);

// A refusal that is about the whole file rather than one key, in the one shape.
std::string refusal(const std::string& file, const toml::node& at, std::string_view what);

// The [name] values of a file as `config show` prints them: each with the
// line that sets it, or "default".
std::vector<ShownValue> shown(std::string_view text, const std::string& file, std::string_view name,
                              const SectionValues& values);

}  // namespace kelbra::config
