// The front ends registered with kelbra_front_end() in src/service/*/CMakeLists.txt.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "service/front_end.hpp"

namespace kelbra::service {

// A factory may return nullptr when its section of the configuration does
// not ask for it.
std::vector<std::unique_ptr<FrontEnd>> make_front_ends(ServiceContext& ctx);

// Every front end's section of the configuration file, checked as `kelbra
// serve` checks it before it starts anything, and its values as `kelbra
// config show` prints them (a section that is absent, its front end off,
// shows none). The refusal is the first section's: file, line, key and what
// is accepted.
std::expected<std::vector<ShownSetting>, std::string> front_end_settings(const std::filesystem::path& file,
                                                                          const ServiceSettings& service);

}  // namespace kelbra::service
