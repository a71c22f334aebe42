// The report every transfer carries, and the filler it starts as.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "kelbra/sizes.hpp"

namespace kelbra {

inline constexpr std::uint8_t kFiller = 0xCC;

// A report filled with the filler byte, as every request and answer buffer starts.
constexpr RawReport filled_report() {
  RawReport r{};
  r.fill(kFiller);
  return r;
}

}  // namespace kelbra
