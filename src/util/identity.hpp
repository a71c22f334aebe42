// What identifies this build of the library to its callers.
#pragma once

#include <string_view>

namespace kelbra {

inline constexpr std::string_view kVersionText = "Kelmut-V9-20250105";

}  // namespace kelbra
