// Command frames: 0xAA, length, command code, payload, check byte, at the
// start of a report whose remaining bytes are the filler.
#pragma once

#include <cstdint>
#include <span>

#include "util/bytes.hpp"

namespace kelbra::protocol {

inline constexpr std::uint8_t kFrameStart = 0xAA;
inline constexpr std::size_t kMaxPayload = kReportSize - 4;

// Command codes of every command the library sends.
namespace command {
inline constexpr std::uint8_t kBeep = 0x80;
inline constexpr std::uint8_t kSetReaderMode = 0x4D;
inline constexpr std::uint8_t kReadE2 = 0x47;
inline constexpr std::uint8_t kWriteE2 = 0x48;
inline constexpr std::uint8_t kReadRid = 0x1D;
inline constexpr std::uint8_t kReadT5557 = 0x50;
inline constexpr std::uint8_t kReadBlock = 0x44;
inline constexpr std::uint8_t kWriteCard = 0xEC;
inline constexpr std::uint8_t kReadCard = 0xE4;
inline constexpr std::uint8_t kReadRecords = 0x82;
}  // namespace command

// Answer byte 1 repeats the code of the command answered. Another program's
// command on the same encoder replaces ours, and its answer arrives instead.
inline constexpr std::size_t kAnswerCodeByte = 1;
constexpr bool answers(const RawReport& answer, std::uint8_t code) { return answer[kAnswerCodeByte] == code; }

// What the checked operations return for an answer to another command (or a
// record out of sequence); the C functions never check, so never return it.
inline constexpr std::int32_t kWrongAnswer = -1000;

constexpr std::uint8_t xor_of(std::span<const std::uint8_t> bytes) {
  std::uint8_t x = 0;
  for (const std::uint8_t b : bytes) x ^= b;
  return x;
}

// The request report of one command; the payload must fit (kMaxPayload).
constexpr RawReport make_request(std::uint8_t code, std::span<const std::uint8_t> payload) {
  RawReport r = filled_report();
  r[0] = kFrameStart;
  r[1] = static_cast<std::uint8_t>(payload.size() + 1);
  r[2] = code;
  for (std::size_t i = 0; i < payload.size(); ++i) r[3 + i] = payload[i];
  const std::size_t check_at = 3 + payload.size();
  r[check_at] = xor_of(std::span(r).first(check_at));
  return r;
}

}  // namespace kelbra::protocol
