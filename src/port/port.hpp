// The encoder port: the only code that calls a driver or waits.
#pragma once

#include <cstdint>
#include <span>

#include "kelbra/encoder_kind.hpp"

namespace kelbra {

// Only the low 8 bits of a caller's encoderKind select the encoder.

constexpr EncoderKind encoder_of(std::int32_t encoder_kind) {
  return (encoder_kind & 0xFF) == 0 ? EncoderKind::D12 : EncoderKind::D12C;
}

namespace port {

std::int32_t open(EncoderKind kind);
// Driver results come back unchanged; nothing is checked, copied or padded.
std::int32_t write(EncoderKind kind, std::span<const std::uint8_t> bytes);
std::int32_t read(EncoderKind kind, std::span<std::uint8_t> buffer);

// Blocks the calling thread; the fake encoder of the tests records instead.
void wait_ms(std::uint32_t ms);

// From now on every driver call goes through the device-traffic trace
// (port/trace.hpp). Called before any device call, never undone.
void trace_drivers();

}  // namespace port
}  // namespace kelbra
