// Hex text of the state file: upper case, two characters per byte.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelbra::emulator {

std::string to_hex(std::span<const std::uint8_t> bytes);

// Nothing for an odd length or a character that is not a hex digit.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text);

// Nothing unless the text holds exactly N bytes.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> from_hex_exactly(std::string_view text) {
  const auto bytes = from_hex(text);
  if (!bytes || bytes->size() != N) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = (*bytes)[i];
  return out;
}

}  // namespace kelbra::emulator
