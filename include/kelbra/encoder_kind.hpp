// The two encoder kinds, shared by the core and the typed C++ API.
#pragma once

#include <cstdint>

namespace kelbra {

// Each kind is driven through its own driver library (d12, d12c).
enum class EncoderKind : std::uint8_t { D12 = 0, D12C = 1 };

}  // namespace kelbra
