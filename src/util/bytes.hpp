// Sizes and byte containers shared by every layer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kelbra {

inline constexpr std::size_t kReportBytes = 64;
inline constexpr std::uint8_t kFiller = 0xCC;

using Report = std::array<std::uint8_t, kReportBytes>;

// A report filled with the filler byte, as every request and answer buffer starts.
constexpr Report filled_report() {
  Report r{};
  r.fill(kFiller);
  return r;
}

}  // namespace kelbra
