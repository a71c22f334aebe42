// Fixed-position text arguments.
#pragma once

#include <cstddef>
#include <cstring>

namespace kelbra {

// True when text holds at least count characters before its NUL; reads no
// further than that.
inline bool has_chars(const char* text, std::size_t count) { return ::strnlen(text, count) == count; }

}  // namespace kelbra
