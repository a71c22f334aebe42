#include "protocol/encoder_commands.hpp"

#include <array>

#include "protocol/frame.hpp"

namespace kelbra::protocol {

namespace {
template <std::size_t N>
RawReport request(std::uint8_t code, const std::array<std::uint8_t, N>& payload) {
  return make_request(code, payload);
}
}  // namespace

std::int32_t beep(EncoderKind kind, std::uint8_t beep) { return send(kind, request(command::kBeep, std::array{beep})); }

std::int32_t set_reader_mode(EncoderKind kind, std::uint8_t mode1, std::uint8_t mode2) {
  return send(kind, request(command::kSetReaderMode, std::array{mode1, mode2}));
}

std::int32_t read_e2(EncoderKind kind, std::uint8_t address, RawReport& answer) {
  // The frame is five bytes, AA 02 47, address, check; the row's count of 16 sends filler after
  // it.
  return exchange(kind, request(command::kReadE2, std::array{address}), timing::kReadE2, answer);
}

std::int32_t write_e2(EncoderKind kind, std::uint8_t address, std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, kMaxPayload> payload{};
  payload[0] = address;
  // The address occupies payload byte 0, so data starts at 1; empty data still sends the address,
  // with length byte 2.
  for (std::size_t i = 0; i < data.size(); ++i) payload[1 + i] = data[i];
  return send(kind, make_request(command::kWriteE2, std::span(payload).first(data.size() + 1)));
}

std::int32_t read_rid(EncoderKind kind, RawReport& answer) {
  // The one request that breaks the length rule: its length byte repeats the
  // command code, and only these four bytes are sent.
  RawReport r = filled_report();
  r[0] = kFrameStart;
  r[1] = command::kReadRid;
  r[2] = command::kReadRid;
  r[3] = xor_of(std::span(r).first(3));
  // The equal bytes cancel: AA ^ 1D ^ 1D gives AA.
  return exchange(kind, r, timing::kReadRid, answer);
}

std::int32_t read_t5557_id(EncoderKind kind, RawReport& answer) {
  return exchange(kind, request(command::kReadT5557, std::array<std::uint8_t, 1>{0x03}), timing::kReadT5557, answer);
}

std::int32_t read_block(EncoderKind kind, std::uint8_t block_no, RawReport& answer) {
  // This row has no D12 wait, so both encoders' first read is the answer.
  return exchange(kind, request(command::kReadBlock, std::array{block_no}), timing::kReadBlock, answer);
}

}  // namespace kelbra::protocol
