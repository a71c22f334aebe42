// The front ends registered with kelbra_front_end() in src/service/*/CMakeLists.txt.
#pragma once

#include <memory>
#include <vector>

#include "service/front_end.hpp"

namespace kelbra::service {

// A factory may return nullptr when its section of the configuration does
// not ask for it.
std::vector<std::unique_ptr<FrontEnd>> make_front_ends(ServiceContext& ctx);

}  // namespace kelbra::service
