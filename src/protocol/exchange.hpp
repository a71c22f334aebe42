// The answer exchange that completes every command with an answer.
#pragma once

#include <cstdint>
#include <optional>

#include "port/port.hpp"
#include "util/bytes.hpp"

namespace kelbra::protocol {

struct ExchangeTiming {
  std::uint8_t write_count = kReportSize;
  // On the D12 encoder: one discarded read, then this wait. None: no discarded read.
  std::optional<std::uint16_t> d12_wait_ms;
  std::uint16_t common_wait_ms = 0;
};

// Per-command parameters; adding a command with an answer is one row.
namespace timing {
inline constexpr ExchangeTiming kReadE2{16, 400, 0};
inline constexpr ExchangeTiming kReadRid{4, 500, 200};
inline constexpr ExchangeTiming kReadT5557{kReportSize, 400, 0};
inline constexpr ExchangeTiming kReadBlock{kReportSize, std::nullopt, 0};
inline constexpr ExchangeTiming kReadCard{kReportSize, 400, 0};
inline constexpr ExchangeTiming kInitCard{kReportSize, 1200, 0};
inline constexpr ExchangeTiming kInitCardShort{kReportSize, 100, 0};
}  // namespace timing

// Sends request and reads the response into answer (prefilled with the
// filler). Returns the write's non-zero result, else the answer read's.
std::int32_t exchange(EncoderKind kind, const RawReport& request, const ExchangeTiming& t, RawReport& answer);

// A command without an answer: the whole report is sent.
std::int32_t send(EncoderKind kind, const RawReport& request);

}  // namespace kelbra::protocol
