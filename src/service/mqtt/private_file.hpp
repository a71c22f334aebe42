// Files of secrets (the PMS clients' keys, the broker password) are read only
// when no other user of the computer may read them: on Linux and macOS by
// their mode (no group or other bits), on Windows by their access list (no
// entry letting Everyone, Users, Authenticated Users, Guests or anonymous
// logons read them).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kelbra::service::mqtt {

// The contents of a private file. what: "keys", "password"; setting: the
// [mqtt] key naming the file. The error says what to do, the command to make
// the file private among it.
std::expected<std::string, std::string> read_private_file(const std::filesystem::path& file, std::string_view what,
                                                          std::string_view setting);

}  // namespace kelbra::service::mqtt
