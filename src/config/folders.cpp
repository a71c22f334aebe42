#include "config/folders.hpp"

#include <cstdlib>
#include <string>

#ifdef _WIN32
#include <windows.h>
#include <shlobj.h>
#endif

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

#ifdef _WIN32
// The common application data folder (C:\ProgramData) as the shell knows it,
// which is where an installer puts it; %ProgramData% only when the shell
// cannot say. A service's environment may name another folder (Wine's
// service manager gives its services C:\users\Public).
std::filesystem::path program_data() {
  char path[MAX_PATH];
  if (SHGetFolderPathA(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path) == S_OK) return path;
  return absolute_env("PROGRAMDATA");
}
#endif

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
#ifdef _WIN32
  if (folder == Folder::Config) return {};
  if (const auto local = absolute_env("LOCALAPPDATA"); !local.empty()) return local / "Kelbra";
  const auto machine = program_data();
  return machine.empty() ? std::filesystem::path() : machine / "Kelbra";
#else
  if (const auto home = absolute_env("HOME"); !home.empty()) return home / rule.under_home / "kelbra";
  return folder == Folder::Config ? std::filesystem::path() : std::filesystem::path("/var/lib/kelbra");
#endif
}

std::filesystem::path system_folder() {
#ifdef _WIN32
  const auto machine = program_data();
  return machine.empty() ? std::filesystem::path() : machine / "Kelbra";
#else
  return "/etc/kelbra";
#endif
}

}  // namespace kelbra::config
