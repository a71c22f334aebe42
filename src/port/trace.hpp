// The device-traffic trace: every open, write, read and wait of the port as
// one time-stamped line, in the readable form of the tests' traces:
//   2026-12-23T10:15:02.114Z W d12c 64  AA 02 80 05 2D CC×59
//   2026-12-23T10:15:02.115Z R d12c 64  -> 0  AA 24 80 01 ...
//   2026-12-23T10:15:02.115Z S 300
// KELBRA_TRACE=stderr or KELBRA_TRACE=PATH (appended to, created private)
// turns it on; the variable is read once, when the library is loaded. Unset,
// the port calls the drivers directly and the trace costs nothing.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kelbra/encoder_kind.hpp"

namespace kelbra::port::trace {

// Starts the trace to "stderr" or a file path, for programs that decide after
// load (kelbra --trace), before any device call. Returns an empty string, or
// the sentence that says why the target cannot be written (nothing changed).
std::string start(std::string_view target);

// What the port's traced drivers report, line by line.
void opened(EncoderKind kind, std::int32_t result);
void wrote(EncoderKind kind, std::span<const std::uint8_t> bytes, std::int32_t result);
void read(EncoderKind kind, std::span<const std::uint8_t> buffer, std::int32_t result);
// Called by every real wait; writes only while the trace is on.
void waited(std::uint32_t ms);

}  // namespace kelbra::port::trace
