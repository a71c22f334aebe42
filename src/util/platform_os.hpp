// The steps platform.cpp builds on that each system does its own way
// (platform_posix.cpp, platform_win32.cpp); only those three files use them.
#pragma once

#include <filesystem>
#include <system_error>

namespace kelbra::util::os {

// Creates the one folder owner-only; false with ec clear when it existed.
bool create_private_folder(const std::filesystem::path& folder, std::error_code& ec);

// Makes a folder that exists owner-only.
bool restrict_folder(const std::filesystem::path& folder, std::error_code& ec);

}  // namespace kelbra::util::os
