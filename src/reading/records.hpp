// The opening-record download (command 0x82) and the record time decoder.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "port/port.hpp"
#include "util/function_ref.hpp"

namespace kelbra::reading {

inline constexpr std::size_t kRecordBytes = 37;
inline constexpr std::size_t kRecordChars = 2 * kRecordBytes;
inline constexpr std::size_t kMaxRecords = 256;
inline constexpr std::uint8_t kRecordMark = 0x55;
inline constexpr std::size_t kRecordSequenceByte = 36;

inline constexpr std::uint32_t kRecordsFirstWaitMs = 150;
inline constexpr std::uint32_t kRecordReadWaitMs = 60;
inline constexpr std::uint32_t kD12TriesPerRecord = 50;

using OpeningRecord = std::span<const std::uint8_t, kRecordBytes>;
// Called with each accepted record in order; returning false ends the download.
using RecordSink = FunctionRef<bool(std::size_t index, OpeningRecord record)>;

// Returns the command write's non-zero result, else 0 however many records came.
// Checked, a report that was read but is neither the next record nor the
// encoder's own answer to the command ends the download with
// protocol::kWrongAnswer instead: another program took records or the encoder.
enum class Download : std::uint8_t { unchecked, checked };
std::int32_t download_records(EncoderKind kind, RecordSink sink, Download check = Download::unchecked);

// Characters the record time decoder reads.
inline constexpr std::size_t kRecordTimeTextChars = 16;
// Mark character, YYMMDDhhmm, seconds, NUL: 14 bytes.
void decode_record_time(const char* record_text, char* out);

}  // namespace kelbra::reading
