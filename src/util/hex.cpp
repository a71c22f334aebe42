#include "util/hex.hpp"

namespace kelbra::hex {

namespace {
// Two output characters per byte value, built once at compile time.
constexpr auto kPairs = [] {
  std::array<char, 512> t{};
  for (std::size_t b = 0; b < 256; ++b) {
    t[2 * b] = digit_char(static_cast<std::uint8_t>(b >> 4));
    t[2 * b + 1] = digit_char(static_cast<std::uint8_t>(b & 0x0F));
  }
  return t;
}();

// 0xFF marks a character that is not a hex digit.
constexpr auto kValues = [] {
  std::array<std::uint8_t, 256> t{};
  for (std::size_t c = 0; c < 256; ++c) t[c] = digit_value(static_cast<char>(c)).value_or(0xFF);
  return t;
}();
}  // namespace

void encode(std::span<const std::uint8_t> bytes, char* out) {
  for (const std::uint8_t b : bytes) {
    *out++ = kPairs[2 * b];
    *out++ = kPairs[2 * b + 1];
  }
  *out = '\0';
}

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
