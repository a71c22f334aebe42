// The six driver functions. A read answers the last command written: after
// the read-records command, opening records in sequence (the download ends
// by itself after 256); after anything else, the read-card response of a
// guest card with its read status set, which every answer command accepts.
#include "stub_encoder.hpp"

#include <array>
#include <cstring>
#include <initializer_list>

#include "protocol/frame.hpp"
#include "reading/records.hpp"
#include "util/bytes.hpp"

namespace kelbra::bench {

namespace {

constexpr std::uint8_t kReadRecordsCommand = protocol::command::kReadRecords;
constexpr std::size_t kCommandByte = 2;
using reading::kRecordSequenceByte;

constexpr RawReport report_of(std::initializer_list<std::uint8_t> head) {
  RawReport r = filled_report();
  std::size_t i = 0;
  for (const std::uint8_t b : head) r[i++] = b;
  return r;
}

// Response head, read status 0x01, then a guest image (lock 01020304,
// 2025-06-15 14:30 to 2026-12-31 23:59).
constexpr RawReport kCardAnswer = report_of(
    {0xAA, 0x25, 0x01, 0xC9, 0x34, 0x16, 0x78, 0x04, 0x83, 0x82, 0x01, 0x77, 0x65, 0x06, 0x7B, 0x9E, 0x1C, 0xFD, 0xFB});
// Record mark, three bytes the library passes through, an opening time.
constexpr RawReport kRecord = report_of({0x55, 0x01, 0x02, 0x03, 0x06, 0x7B, 0x9E, 0x17});

struct Stub {
  StubCounters counters;
  bool sending_records = false;
  std::uint8_t next_record = 0;
};

Stub stub;

std::int32_t on_write(const std::uint8_t* bytes, std::int32_t count) {
  ++stub.counters.writes;
  stub.sending_records = count > static_cast<std::int32_t>(kCommandByte) && bytes[kCommandByte] == kReadRecordsCommand;
  stub.next_record = 0;
  return 0;
}

std::int32_t on_read(std::uint8_t* buffer, std::int32_t count) {
  ++stub.counters.reads;
  const RawReport& answer = stub.sending_records ? kRecord : kCardAnswer;
  // The library always reads whole reports; anything else is refused.
  if (count != static_cast<std::int32_t>(answer.size())) return 1;
  std::memcpy(buffer, answer.data(), answer.size());
  if (stub.sending_records) buffer[kRecordSequenceByte] = stub.next_record++;
  return 0;
}

}  // namespace

StubCounters& stub_counters() { return stub.counters; }

}  // namespace kelbra::bench

#include "driver_functions.hpp"
