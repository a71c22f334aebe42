// `kelbra serve`'s FIAS front end: on when the configuration has a [fias]
// section (docs/fias.md).
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "service/front_end.hpp"

namespace kelbra::fias {

// Nothing when the configuration has no [fias] section; throws
// std::runtime_error, naming file, line and key, when the section is wrong.
std::unique_ptr<service::FrontEnd> make_front_end(service::ServiceContext& ctx);

// The [fias] section of file checked, and its values as `config show` prints
// them; none without the section. The refusal names file, line and key.
std::expected<std::vector<service::ShownSetting>, std::string> front_end_settings(
    const std::filesystem::path& file, const service::ServiceSettings& service);

}  // namespace kelbra::fias
