// The library's hex digit values, for the targets that fuzz the library (the
// emulator's targets share no code with it).
#pragma once

#include "util/hex.hpp"

namespace kelbra::fuzz {

// The value of a hex digit of either case, or -1.
inline int hex_value(char c) {
  const auto v = hex::digit_value(c);
  return v ? *v : -1;
}

}  // namespace kelbra::fuzz
