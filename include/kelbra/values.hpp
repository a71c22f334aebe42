// Kelbra typed C++ API: results, hex text, and the value types whose
// factories refuse what a card would not keep.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelbra/encoder_kind.hpp"
#include "kelbra/kelbra.h"
#include "kelbra/sizes.hpp"

#if defined(KELBRA_BUILDING) && !defined(_WIN32)
#define KELBRA_CXX_API __attribute__((visibility("default")))
#else
#define KELBRA_CXX_API
#endif

namespace kelbra {

// ---- Results -------------------------------------------------------------

// code: a result of kelbra.h (KELBRA_INVALID_ARGUMENT for a refused value,
// KELBRA_CARD_NOT_READ, ...) or a driver's own non-zero result.
// message: one sentence a person can act on.
struct Error {
  std::int32_t code = 0;
  std::string message;
};

template <typename T>
using Result = std::expected<T, Error>;

// Error::code of a device operation whose answer was to another command than
// the one sent, or whose records came out of sequence: another program is
// talking to the same encoder. The answer is never used.
inline constexpr std::int32_t kWrongAnswer = -1000;

KELBRA_CXX_API Error refused(std::string message);

// ---- Bytes and hex text ----------------------------------------------------

// kCardImageSize, kAnswerSize, kReportSize, kRecordSize and CardImage, Answer,
// RawReport: see kelbra/sizes.hpp.

// Upper-case, two characters per byte.
KELBRA_CXX_API std::string hex_text(std::span<const std::uint8_t> bytes);
// Hex digits of either case; blanks between them are ignored.
KELBRA_CXX_API Result<std::vector<std::uint8_t>> parse_hex(std::string_view text);

// ---- Encoder kind ----------------------------------------------------------

// "d12" or "d12c", either case.
KELBRA_CXX_API Result<EncoderKind> parse_encoder_kind(std::string_view name);
KELBRA_CXX_API std::string_view name_of(EncoderKind kind);

// ---- Small bounded values --------------------------------------------------

namespace detail {
KELBRA_CXX_API Error out_of_range(std::string_view what, std::int64_t value, unsigned max, std::string_view why);
}

// An integer from 0 to Tag::kMax, where kMax is all ones in the bits the card keeps.
template <typename Tag>
class Bounded {
 public:
  static constexpr std::uint8_t kMax = Tag::kMax;

  constexpr Bounded() = default;
  static Result<Bounded> make(std::int64_t value) {
    if (value < 0 || value > kMax) return std::unexpected(detail::out_of_range(Tag::kName, value, kMax, Tag::kWhy));
    return Bounded(static_cast<std::uint8_t>(value));
  }
  // The bits of a stored byte that belong to the value.
  static constexpr Bounded masked(std::uint8_t stored) { return Bounded(static_cast<std::uint8_t>(stored & kMax)); }

  constexpr std::uint8_t value() const { return value_; }
  friend constexpr bool operator==(Bounded, Bounded) = default;

 private:
  constexpr explicit Bounded(std::uint8_t v) : value_(v) {}
  std::uint8_t value_ = 0;
};

namespace tags {
struct CardSequence {
  static constexpr std::uint8_t kMax = 15;
  static constexpr std::string_view kName = "card sequence";
  static constexpr std::string_view kWhy = "the card keeps it in 4 bits";
};
struct DoorsNibble {
  static constexpr std::uint8_t kMax = 15;
  static constexpr std::string_view kName = "doors nibble";
  static constexpr std::string_view kWhy = "the card keeps it in 4 bits";
};
struct WeekDay {
  static constexpr std::uint8_t kMax = 7;
  static constexpr std::string_view kName = "week day";
  static constexpr std::string_view kWhy = "the card keeps it in 3 bits";
};
struct Building {
  static constexpr std::uint8_t kMax = 15;
  static constexpr std::string_view kName = "building";
  static constexpr std::string_view kWhy = "the card keeps it in 4 bits";
};
struct StaffByte4 {
  static constexpr std::uint8_t kMax = 127;
  static constexpr std::string_view kName = "byte 4 value";
  static constexpr std::string_view kWhy = "bit 7 of image byte 4 is the card flag";
};
}  // namespace tags

using CardSequence = Bounded<tags::CardSequence>;
using DoorsNibble = Bounded<tags::DoorsNibble>;
using WeekDay = Bounded<tags::WeekDay>;
using Building = Bounded<tags::Building>;
using StaffByte4 = Bounded<tags::StaffByte4>;

// ---- Site code, date-time, time of day, lock number -------------------------

// The card keeps bits 0 to 13 and 16 to 23 of the site code, so a code is
// 0 to 16728063 (0xFF3FFF) with bits 14 and 15 clear; anything else would read
// back as another code and is refused with the code it would become.
class KELBRA_CXX_API SiteCode {
 public:
  static constexpr std::int32_t kMax = 0xFF3FFF;

  constexpr SiteCode() = default;
  static Result<SiteCode> make(std::int64_t value);
  // From image bytes 1 to 3 as stored (bits 6 and 7 of the middle byte are not part of it).
  static SiteCode from_bytes(std::uint8_t high, std::uint8_t middle, std::uint8_t low);

  constexpr std::int32_t value() const { return value_; }
  friend constexpr bool operator==(SiteCode, SiteCode) = default;

 private:
  constexpr explicit SiteCode(std::int32_t v) : value_(v) {}
  std::int32_t value_ = 0;
};

// A calendar date and time to the minute. The card keeps the year as a 4-bit
// count that reads back as 2024 to 2039, so only those years are accepted.
class KELBRA_CXX_API DateTime {
 public:
  static constexpr int kFirstYear = 2024;
  static constexpr int kLastYear = 2039;

  constexpr DateTime() = default;  // 2024-01-01 00:00
  static Result<DateTime> make(int year, int month, int day, int hour, int minute);
  // "YYYY-MM-DDThh:mm", "YYYY-MM-DD hh:mm" or the card's own "YYMMDDhhmm".
  static Result<DateTime> parse(std::string_view text);

  constexpr int year() const { return year_; }
  constexpr int month() const { return month_; }
  constexpr int day() const { return day_; }
  constexpr int hour() const { return hour_; }
  constexpr int minute() const { return minute_; }

  std::string text() const;     // "2025-06-15 14:30"
  std::string iso() const;      // "2025-06-15T14:30"
  std::string compact() const;  // "2506151430", the C functions' form

  friend constexpr auto operator<=>(const DateTime&, const DateTime&) = default;

 private:
  int year_ = kFirstYear, month_ = 1, day_ = 1, hour_ = 0, minute_ = 0;
};

// The three bytes a card or an opening record keeps a date-time in.
KELBRA_CXX_API std::array<std::uint8_t, 3> packed(const DateTime& t);

// The staff cards' time of day, kept in steps of ten minutes.
class KELBRA_CXX_API TimeOfDay {
 public:
  constexpr TimeOfDay() = default;
  static Result<TimeOfDay> make(int hour, int minute);
  // "hh:mm" or "hhmm".
  static Result<TimeOfDay> parse(std::string_view text);
  // Hour in bits 7-3, tens of minutes in bits 2-0; nothing for a byte no time of day gives.
  static std::optional<TimeOfDay> from_byte(std::uint8_t stored);

  constexpr int hour() const { return hour_; }
  constexpr int minute() const { return minute_; }
  std::string text() const;  // "08:30"

  friend constexpr auto operator<=>(const TimeOfDay&, const TimeOfDay&) = default;

 private:
  int hour_ = 0, minute_ = 0;
};

// Eight digits in four fields L1 L2 L3 L4. The card keeps only the low 4 bits
// of L1, so L1 is 0 to 15.
class KELBRA_CXX_API LockNumber {
 public:
  constexpr LockNumber() = default;
  static Result<LockNumber> make(int l1, int l2, int l3, int l4);
  // Eight digits, optionally grouped with '-' or '.': "0102-0304", "01020304".
  static Result<LockNumber> parse(std::string_view text);

  constexpr std::array<std::uint8_t, 4> fields() const { return fields_; }
  std::string text() const;     // "0102-0304"
  std::string compact() const;  // "01020304", the C functions' form

  friend constexpr bool operator==(const LockNumber&, const LockNumber&) = default;

 private:
  std::array<std::uint8_t, 4> fields_{};
};

// The library's version text.
KELBRA_CXX_API std::string_view version();

}  // namespace kelbra
