// The default folders' one rule, for the desk, the service and the tool.
#include "config/folders.hpp"

#include <cstdlib>
#include <string>

#include "util/platform.hpp"

namespace kelbra::config {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// $variable when it is an absolute path; empty otherwise.
std::filesystem::path absolute_env(const char* variable) {
  const std::filesystem::path p(env(variable));
  return p.is_absolute() ? p : std::filesystem::path();
}

// Windows' machine-wide Kelbra folder (C:\ProgramData\Kelbra); empty when unknown.
[[maybe_unused]] std::filesystem::path machine_kelbra() {  // used on Windows only
  const auto machine = util::machine_data_folder();
  return machine.empty() ? std::filesystem::path() : machine / "Kelbra";
}

}  // namespace

std::filesystem::path user_folder(Folder folder) {
  struct Rule {
    const char* variable;
    const char* under_home;
  };
  const Rule rule = folder == Folder::Config ? Rule{"XDG_CONFIG_HOME", ".config"}
                    : folder == Folder::Data ? Rule{"XDG_DATA_HOME", ".local/share"}
                                             : Rule{"XDG_STATE_HOME", ".local/state"};
  if (const auto xdg = absolute_env(rule.variable); !xdg.empty()) return xdg / "kelbra";
  if constexpr (util::kWindows) {
    if (folder == Folder::Config) return {};
    if (const auto local = absolute_env("LOCALAPPDATA"); !local.empty()) return local / "Kelbra";
    return machine_kelbra();
  }
  if (const auto home = absolute_env("HOME"); !home.empty()) return home / rule.under_home / "kelbra";
  return folder == Folder::Config ? std::filesystem::path() : std::filesystem::path("/var/lib/kelbra");
}

std::filesystem::path system_folder() {
  if constexpr (util::kWindows) return machine_kelbra();
  return "/etc/kelbra";
}

}  // namespace kelbra::config
