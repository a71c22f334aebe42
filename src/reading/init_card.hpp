// Card initialisation: three fixed commands, and two that carry bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "port/port.hpp"
#include "util/bytes.hpp"

namespace kelbra::reading {

inline constexpr std::size_t kInitBytesShort = 4;  // IniCard1
inline constexpr std::size_t kInitBytesLong = 6;   // IniCard2

// The command of IniCard for a card type, if it has one (0, 1 or 2).
std::optional<std::uint8_t> init_command(std::int32_t card_type);
// The command of IniCard1/IniCard2 for a card type, if it has one (0 or 1).
std::optional<std::uint8_t> init_with_data_command(std::int32_t card_type);

// card_type must have a command.
std::int32_t init_card(EncoderKind kind, std::int32_t card_type, RawReport& answer);
// data holds kInitBytesShort or kInitBytesLong bytes.
std::int32_t init_card_with_data(EncoderKind kind, std::int32_t card_type, std::span<const std::uint8_t> data,
                                 RawReport& answer);

}  // namespace kelbra::reading
