// Everything one emulated encoder remembers, and its state-file text.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fault.hpp"

namespace kelbra::emulator {

inline constexpr std::size_t kReportBytes = 64;
inline constexpr std::size_t kImageBytes = 20;
inline constexpr std::size_t kSerialBytes = 4;
inline constexpr std::size_t kRecordBytes = 37;
inline constexpr std::size_t kE2Bytes = 256;
inline constexpr std::size_t kRidBytes = 4;
inline constexpr std::size_t kT5557IdBytes = 5;
// More than any download takes (256), small enough to keep the file readable.
inline constexpr std::size_t kMaxStoredRecords = 65536;
// Sequence numbers of one download run from 0 to 255.
inline constexpr std::uint16_t kRecordsPerDownload = 256;

// Version of the state-file layout; bumped on any incompatible change.
inline constexpr int kStateFormat = 1;

using Report = std::array<std::uint8_t, kReportBytes>;
using CardImage = std::array<std::uint8_t, kImageBytes>;
using Serial = std::array<std::uint8_t, kSerialBytes>;
using Record = std::array<std::uint8_t, kRecordBytes>;

inline constexpr Serial kDefaultSerial{0x12, 0x34, 0x56, 0x78};
inline constexpr std::array<std::uint8_t, kRidBytes> kDefaultRid{0x52, 0x49, 0x44, 0x01};
inline constexpr std::array<std::uint8_t, kT5557IdBytes> kDefaultT5557Id{0x01, 0x23, 0x45, 0x67, 0x89};

enum class Kind : std::uint8_t { d12, d12c };

// Only the low 8 bits of encoderKind count, as in the library.
constexpr Kind kind_of(std::int32_t encoder_kind) { return (encoder_kind & 0xFF) == 0 ? Kind::d12 : Kind::d12c; }

// "d12" or "d12c": the state file's name and its "encoder" field.
std::string_view name_of(Kind kind);

struct Card {
  CardImage image{};  // blank card: all zero
  Serial serial = kDefaultSerial;
  bool initialised = false;
  std::vector<std::uint8_t> init_data;  // payload of the last initialisation command
  friend bool operator==(const Card&, const Card&) = default;
};

// Faults staged by hand to show how a program copes with a bad card or a
// broken transfer. The two transfer faults fire once and clear themselves.
struct Faults {
  bool card_keeps_bytes = false;  // a write is taken but leaves the card as it was
  bool fail_next_write = false;
  bool fail_next_read = false;
  friend bool operator==(const Faults&, const Faults&) = default;
};

struct EncoderState {
  Kind kind = Kind::d12;
  std::optional<Card> card = Card{};
  std::array<std::uint8_t, kE2Bytes> e2{};
  std::array<std::uint8_t, kRidBytes> rid = kDefaultRid;
  std::array<std::uint8_t, kT5557IdBytes> t5557_id = kDefaultT5557Id;
  std::uint8_t last_beep = 0;
  std::uint32_t beep_count = 0;
  std::uint8_t mode1 = 0;
  std::uint8_t mode2 = 0;
  std::deque<Record> records;  // stored, not yet delivered
  // A download delivers stored records after the queued reports, numbering
  // them from 0; it ends with the next command or after 256 records.
  bool downloading = false;
  std::uint16_t next_sequence = 0;
  std::deque<Report> pending;  // reports the next reads deliver, in order
  Faults faults;
  friend bool operator==(const EncoderState&, const EncoderState&) = default;
};

// A fresh encoder with a blank card in the slot.
EncoderState fresh_state(Kind kind);

std::string to_state_text(const EncoderState& state);

// Fault::corrupt_state for anything but a valid state of this encoder kind.
std::expected<EncoderState, Fault> from_state_text(std::string_view text, Kind kind);

}  // namespace kelbra::emulator
