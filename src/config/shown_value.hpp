// One value of the configuration as `kelbra config show` prints it, for every
// section alike.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kelbra::config {

struct ShownValue {
  std::string key;     // "mqtt.port"
  std::string value;   // never a secret: a secret's file is shown, never what it holds
  std::string origin;  // "kelbra.toml:5" where the file sets it, else "default" or the option that did
};

// A section's values as its owner shows them: key (within the section) and text.
using SectionValues = std::vector<std::pair<std::string, std::string>>;

// "a, b" for a list; "(none)" for an empty one.
inline std::string shown_list(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& i : items) out += (out.empty() ? "" : ", ") + i;
  return out.empty() ? "(none)" : out;
}

// "(not set)" for an empty value.
inline std::string shown_or_unset(const std::string& value) { return value.empty() ? "(not set)" : value; }

}  // namespace kelbra::config
