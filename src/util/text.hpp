// Fixed-position text arguments.
#pragma once

#include <cstddef>
#include <cstring>

namespace kelbra {

// True when text holds at least count characters before its NUL; reads no
// further than that. A few characters are looked at one by one, which costs
// less than the call.
inline bool has_chars(const char* text, std::size_t count) {
  if (count <= 4) {
    for (std::size_t i = 0; i < count; ++i)
      if (text[i] == '\0') return false;
    return true;
  }
  return ::strnlen(text, count) == count;
}

}  // namespace kelbra
