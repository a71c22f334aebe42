#include "reading/records.hpp"

#include "protocol/exchange.hpp"
#include "protocol/frame.hpp"

namespace kelbra::reading {

namespace {
// A report read in a download that is no new record: not the encoder's own
// answer to the command (the D12's acknowledgement, an end of the records),
// and not the buffer as it was (a read that delivered nothing).
bool foreign(const RawReport& report, const RawReport& before) {
  const bool own_answer = report[0] != kRecordMark && protocol::answers(report, protocol::command::kReadRecords);
  return !own_answer && report != before;
}
}  // namespace

std::int32_t download_records(EncoderKind kind, RecordSink sink, Download check) {
  static constexpr RawReport kRequest = protocol::make_request(protocol::command::kReadRecords, {});
  if (const std::int32_t w = protocol::send(kind, kRequest); w != 0) return w;

  // One buffer for the whole download: a failed read leaves what was there,
  // which never carries the next expected sequence number.
  RawReport buffer = filled_report();
  const std::uint32_t tries = kind == EncoderKind::D12 ? kD12TriesPerRecord : 1;
  std::uint8_t expected = 0;
  port::wait_ms(kRecordsFirstWaitMs);
  for (std::size_t index = 0; index < kMaxRecords; ++index) {
    bool accepted = false;
    for (std::uint32_t t = 0; t < tries && !accepted; ++t) {
      const RawReport before = buffer;
      const std::int32_t r = port::read(kind, buffer);
      port::wait_ms(kRecordReadWaitMs);
      accepted = buffer[0] == kRecordMark && buffer[kRecordSequenceByte] == expected;
      if (check == Download::checked && r == 0 && !accepted && foreign(buffer, before)) return protocol::kWrongAnswer;
    }
    if (!accepted) break;
    ++expected;
    if (!sink(index, std::span(buffer).first<kRecordSize>())) break;
  }
  return 0;
}

}  // namespace kelbra::reading
