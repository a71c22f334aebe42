// Commands about the encoder and its reader rather than card data.
#pragma once

#include <cstdint>
#include <span>

#include "protocol/exchange.hpp"
#include "protocol/frame.hpp"

namespace kelbra::protocol {

// The longest E2 write whose frame still fits one report.
inline constexpr std::size_t kMaxE2WriteBytes = kMaxPayload - 1;

std::int32_t beep(EncoderKind kind, std::uint8_t beep);
std::int32_t set_reader_mode(EncoderKind kind, std::uint8_t mode1, std::uint8_t mode2);
std::int32_t read_e2(EncoderKind kind, std::uint8_t address, RawReport& answer);
// data.size() must not exceed kMaxE2WriteBytes.
std::int32_t write_e2(EncoderKind kind, std::uint8_t address, std::span<const std::uint8_t> data);
std::int32_t read_rid(EncoderKind kind, RawReport& answer);
std::int32_t read_t5557_id(EncoderKind kind, RawReport& answer);
std::int32_t read_block(EncoderKind kind, std::uint8_t block_no, RawReport& answer);

// What WriteBlock hands back; it makes no device access.
inline constexpr std::array<std::uint8_t, 8> kWriteBlockBytes{0x55, 0x05, 0x01, 0x00, 0xF0, 0x00, 0x00, 0x6A};

}  // namespace kelbra::protocol
