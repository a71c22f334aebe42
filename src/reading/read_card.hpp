// The read-card command (0xE4).
#pragma once

#include "port/port.hpp"
#include "util/bytes.hpp"

namespace kelbra::reading {

// Response byte 2: the read status; 0x01 when the encoder read the card.
inline constexpr std::size_t kReadStatusByte = 2;
inline constexpr std::uint8_t kReadOk = 0x01;
// Response byte 3 + k holds image byte k.
inline constexpr std::size_t kImageOffset = 3;

// The read status byte is not looked at: a caller or decoder tests it.
std::int32_t read_card(EncoderKind kind, RawReport& answer);

}  // namespace kelbra::reading
