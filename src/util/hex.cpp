#include "util/hex.hpp"

namespace kelbra::hex {

std::size_t decode(const char* text, std::size_t count, std::uint8_t* out) {
  using detail::kNoDigit;
  std::size_t stored = 0;
  for (std::size_t i = 0; i < count; i += 2) {
    // The low digit is not read after a bad high one, which may be the text's end.
    const std::uint8_t hi = detail::value(text[i]);
    if (hi == kNoDigit) break;
    const std::uint8_t lo = detail::value(text[i + 1]);
    if (lo == kNoDigit) break;
    out[stored++] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return stored;
}

}  // namespace kelbra::hex
