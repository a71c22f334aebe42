// The encodings by which decimal text arguments become card image bytes.
// Characters are not validated: the arithmetic below is what the locks
// expect, out-of-range values included.
#pragma once

#include <array>
#include <cstdint>

namespace kelbra::cards {

// Image bytes 1 to 3, by signed 32-bit truncating division.
struct SiteBytes {
  std::uint8_t high, middle, low;
  friend bool operator==(const SiteBytes&, const SiteBytes&) = default;
};

constexpr SiteBytes split_site_code(std::int32_t site_code) {
  const std::int32_t q = site_code / 65536;
  // (site_code % 65536) % 16384 in one step: 16384 divides 65536, and both
  // remainders keep the sign of site_code.
  const std::int32_t r = site_code % 16384;
  // r % 256 and r agree modulo 256, which is all the byte keeps.
  return {static_cast<std::uint8_t>(q), static_cast<std::uint8_t>(r / 256), static_cast<std::uint8_t>(r)};
}

// ((c0 - 48) * 10 + (c1 - 48)) modulo 256 over unsigned character codes.
constexpr std::uint8_t two_digit(const char* text) {
  const auto c0 = static_cast<unsigned char>(text[0]);
  const auto c1 = static_cast<unsigned char>(text[1]);
  return static_cast<std::uint8_t>((c0 - 48) * 10 + (c1 - 48));
}

// The five two-digit fields of a YYMMDDhhmm text.
struct DateTime {
  std::uint8_t year, month, day, hour, minute;
  friend bool operator==(const DateTime&, const DateTime&) = default;
};
inline constexpr std::size_t kDateTimeChars = 10;

constexpr DateTime read_date_time(const char* text) {
  return {two_digit(text), two_digit(text + 2), two_digit(text + 4), two_digit(text + 6), two_digit(text + 8)};
}

// The year counted from 2009, modulo 16.
constexpr std::uint8_t year_nibble(std::uint8_t year) { return static_cast<std::uint8_t>((year - 9) & 0x0F); }

using PackedDateTime = std::array<std::uint8_t, 3>;

// Fields are added, not masked: out-of-range values spill into their neighbours.
constexpr PackedDateTime pack_date_time(const DateTime& t) {
  return {static_cast<std::uint8_t>(year_nibble(t.year) * 16 + t.month),
          static_cast<std::uint8_t>(t.day * 8 + t.hour / 4),
          static_cast<std::uint8_t>((t.hour % 4) * 64 + t.minute)};
}

// The four two-digit fields of an 8-digit lock number, L1 first.
struct LockNumber {
  std::uint8_t l1, l2, l3, l4;
  friend bool operator==(const LockNumber&, const LockNumber&) = default;
};
inline constexpr std::size_t kLockNumberChars = 8;

constexpr LockNumber read_lock_number(const char* text) {
  return {two_digit(text), two_digit(text + 2), two_digit(text + 4), two_digit(text + 6)};
}

// Hour in bits 7-3, tens of minutes in bits 2-0, from an hhmm text.
inline constexpr std::size_t kTimeOfDayChars = 4;

constexpr std::uint8_t time_of_day_byte(std::uint8_t hour, std::uint8_t minute) {
  return static_cast<std::uint8_t>(hour * 8 + minute / 10);
}

constexpr std::uint8_t read_time_of_day(const char* text) { return time_of_day_byte(two_digit(text), two_digit(text + 2)); }

}  // namespace kelbra::cards
