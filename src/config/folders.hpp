// Where the desk and the key service keep their files when the configuration
// names no place: one rule for every folder, on Linux and on Windows.
#pragma once

#include <filesystem>

namespace kelbra::config {

enum class Folder {
  Config,  // the user's configuration: $XDG_CONFIG_HOME/kelbra, ~/.config/kelbra
  Data,    // the desk's journal: $XDG_DATA_HOME/kelbra, ~/.local/share/kelbra
  State,   // the service's tokens and jobs: $XDG_STATE_HOME/kelbra, ~/.local/state/kelbra
};

// The user's folder of that kind. An XDG variable counts only when it holds
// an absolute path (a relative one is ignored, as the XDG base directories
// say). Without a home: /var/lib/kelbra for data and state, nothing (empty)
// for the configuration. On Windows %LOCALAPPDATA%\Kelbra for data and state
// (the machine's application data folder without it) and, for the
// configuration, only an absolute XDG_CONFIG_HOME.
std::filesystem::path user_folder(Folder folder);

// The machine's configuration folder: /etc/kelbra; on Windows the common
// application data folder's Kelbra (C:\ProgramData\Kelbra). Empty when
// Windows cannot say where that is.
std::filesystem::path system_folder();

}  // namespace kelbra::config
