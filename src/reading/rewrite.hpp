// The kind rewrite: read the card, report four bytes, and write it back with
// its kind code replaced as the mode says.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "port/port.hpp"

namespace kelbra::reading {

// Read-card response bytes 28 to 31, which the rewrite reports.
inline constexpr std::size_t kReportedOffset = 28;
using ReportedBytes = std::array<std::uint8_t, 4>;

inline constexpr std::int32_t kRewriteReadOnly = 3;
inline constexpr std::int32_t kRewriteToGuest = 1;
inline constexpr std::int32_t kRewriteToF = 0;
inline constexpr std::uint32_t kRewriteWaitMs = 200;

// reported is set whenever the card was read with status 0x01, a failed
// write included. Returns 0, KELBRA_CARD_NOT_READ, or a driver's result;
// checked, also protocol::kWrongAnswer (nothing written) when the answer was
// not to the read-card command.
enum class Rewrite : std::uint8_t { unchecked, checked };
std::int32_t rewrite_kind(EncoderKind kind, std::int32_t mode, std::optional<ReportedBytes>& reported,
                          Rewrite check = Rewrite::unchecked);

}  // namespace kelbra::reading
