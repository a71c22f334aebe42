// The encoder itself: takes written reports as command frames and queues the
// reports it answers with. Pure on the state, so the driver and the control
// functions share it and it never touches a file.
#pragma once

#include <optional>
#include <span>

#include "encoder_state.hpp"

namespace kelbra::emulator {

// Status byte (answer byte 2) of every answer.
namespace status {
inline constexpr std::uint8_t kNoCard = 0x00;
inline constexpr std::uint8_t kDone = 0x01;
inline constexpr std::uint8_t kBadLength = 0x02;  // length byte, or payload size for the command
inline constexpr std::uint8_t kBadCheck = 0x03;
inline constexpr std::uint8_t kUnknownCommand = 0x04;
inline constexpr std::uint8_t kBadBlock = 0x05;
// The D12's extra report before an answer.
inline constexpr std::uint8_t kReceived = 0x06;
}  // namespace status

inline constexpr std::uint8_t kFrameStart = 0xAA;
inline constexpr std::uint8_t kRecordMark = 0x55;
inline constexpr std::size_t kRecordSequenceByte = 36;

// One written report. Whatever was pending is dropped: the encoder answers
// only its latest command. Bytes that do not start a frame are ignored.
void receive(EncoderState& state, std::span<const std::uint8_t> bytes);

// The next report a read delivers, or nothing.
std::optional<Report> deliver(EncoderState& state);

}  // namespace kelbra::emulator
