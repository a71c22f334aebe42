// The [fias] section of the configuration file.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "interface.hpp"
#include "config/shown_value.hpp"

namespace kelbra::fias {

// The section of a TOML text; nothing when the file has no [fias] section
// (the interface is off). A wrong key, type or value is refused with the
// source, line and key named and what is accepted.
std::expected<std::optional<Settings>, std::string> parse_settings(std::string_view toml_text,
                                                                   const std::string& source);

// The same, read from a configuration file; refused when it cannot be read.
std::expected<std::optional<Settings>, std::string> load_settings(const std::filesystem::path& file);

// The values of settings by key, as `kelbra config show` prints them.
config::SectionValues show_settings(const Settings& settings);

}  // namespace kelbra::fias
