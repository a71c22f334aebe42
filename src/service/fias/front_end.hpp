// `kelbra serve`'s FIAS front end: on when the configuration has a [fias]
// section (docs/fias.md).
#pragma once

#include <memory>

#include "service/front_end.hpp"

namespace kelbra::fias {

// Nothing when the configuration has no [fias] section; throws
// std::runtime_error, naming file, line and key, when the section is wrong.
std::unique_ptr<service::FrontEnd> make_front_end(service::ServiceContext& ctx);

}  // namespace kelbra::fias
