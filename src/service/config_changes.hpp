// What a new text of the configuration file changes against the one the
// service runs with, section by section: what a reload applies or names.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kelbra::service {

struct SectionChange {
  std::string section;            // "service", "fias", ...
  std::vector<std::string> keys;  // those added, dropped or given another value, in name order
};

// The sections that differ, in name order; the parser's refusal (naming
// file and the line) when either text is no TOML.
std::expected<std::vector<SectionChange>, std::string> config_changes(std::string_view was, std::string_view now,
                                                                      const std::string& file);

}  // namespace kelbra::service
