// The opening-record download (command 0x82) and what a record keeps.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "cards/fields.hpp"
#include "kelbra/sizes.hpp"
#include "port/port.hpp"
#include "util/function_ref.hpp"

namespace kelbra::reading {

inline constexpr std::size_t kRecordChars = 2 * kRecordSize;
inline constexpr std::uint8_t kRecordMark = 0x55;
inline constexpr std::size_t kRecordSequenceByte = 36;

inline constexpr std::uint32_t kRecordsFirstWaitMs = 150;
inline constexpr std::uint32_t kRecordReadWaitMs = 60;
inline constexpr std::uint32_t kD12TriesPerRecord = 50;

using RecordBytes = std::span<const std::uint8_t, kRecordSize>;
// Called with each accepted record in order; returning false ends the download.
using RecordSink = FunctionRef<bool(std::size_t index, RecordBytes record)>;

// Returns the command write's non-zero result, else 0 however many records came.
// Checked, a report that was read but is neither the next record nor the
// encoder's own answer to the command ends the download with
// protocol::kWrongAnswer instead: another program took records or the encoder.
enum class Download : std::uint8_t { unchecked, checked };
std::int32_t download_records(EncoderKind kind, RecordSink sink, Download check = Download::unchecked);

// Bytes 4 to 6 hold a packed date-time, bits 0-4 of byte 7 half its seconds.
inline constexpr std::size_t kRecordTimeByte = 4;
inline constexpr std::size_t kRecordSecondsByte = 7;
// The bytes the record time is read from.
inline constexpr std::size_t kRecordTimeBytes = kRecordSecondsByte + 1;

struct RecordTime {
  cards::DateFields time;
  std::uint8_t seconds;  // 0 to 62
};

// record holds at least kRecordTimeBytes bytes.
constexpr RecordTime record_time(std::span<const std::uint8_t> record) {
  const auto t = record.subspan<kRecordTimeByte, 3>();
  return {cards::unpack_date_time({t[0], t[1], t[2]}),
          static_cast<std::uint8_t>((record[kRecordSecondsByte] & 0x1F) * 2)};
}

}  // namespace kelbra::reading
