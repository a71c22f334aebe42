// Files that hold guest data, card images or keys are the owner's alone: on
// Linux and macOS by their mode (0600, folders 0700), whatever the umask; on
// Windows by an access list of the user, SYSTEM and the administrators that
// inherits nothing.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace kelbra::util {

// Creates the folder and its missing parents owner-only. A folder that
// exists is left as it is, unless restrict_existing (the service's own state
// folder).
bool make_private_folder(const std::filesystem::path& folder, std::error_code& ec, bool restrict_existing = false);

// std::fopen(file, mode) for writing ("ab", "wb"); a file it creates is
// owner-only from its first byte. Its folder must exist.
std::FILE* open_private(const std::filesystem::path& file, const char* mode);

// Creates the file empty and owner-only unless it exists (SQLite then opens
// it, and gives its -wal and -shm files the same mode); false when it could
// not be created.
bool create_private(const std::filesystem::path& file);

// Nothing when only its owner (and, on Windows, the system and the
// administrators) may read the file; otherwise who else may, e.g. "group or
// other users" or "Users". Also nothing for a file that cannot be opened:
// reading it then says so.
std::optional<std::string> readable_by_others(const std::filesystem::path& file);

// The command that makes the file private, for a message to whoever set it up.
std::string private_command(const std::string& file);

}  // namespace kelbra::util
