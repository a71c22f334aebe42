#include "util/hex.hpp"

namespace kelbra::hex {

namespace {
// 0xFF marks a character that is not a hex digit.
constexpr auto kValues = [] {
  std::array<std::uint8_t, 256> t{};
  for (std::size_t c = 0; c < 256; ++c) t[c] = digit_value(static_cast<char>(c)).value_or(0xFF);
  return t;
}();
}  // namespace

std::size_t decode(const char* text, std::size_t count, std::uint8_t* out) {
  std::size_t stored = 0;
  for (std::size_t i = 0; i < count; i += 2) {
    const std::uint8_t hi = kValues[static_cast<unsigned char>(text[i])];
    if (hi == 0xFF) break;
    const std::uint8_t lo = kValues[static_cast<unsigned char>(text[i + 1])];
    if (lo == 0xFF) break;
    out[stored++] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return stored;
}

}  // namespace kelbra::hex
