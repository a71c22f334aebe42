// The encodings by which decimal text arguments become card image bytes, each
// with its inverse beside it. Characters are not validated: the arithmetic
// below is what the locks expect, out-of-range values included. The inverses
// take bytes as the card keeps them and give the fields as their bits hold
// them, so a byte no encoding gives still reads as something.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kelbra::cards {

// ---- Two-digit field ---------------------------------------------------------

// ((c0 - 48) * 10 + (c1 - 48)) modulo 256 over unsigned character codes.
constexpr std::uint8_t two_digit(const char* text) {
  const auto c0 = static_cast<unsigned char>(text[0]);
  const auto c1 = static_cast<unsigned char>(text[1]);
  return static_cast<std::uint8_t>((c0 - 48) * 10 + (c1 - 48));
}

namespace detail {
// Four two-digit fields of 8 characters at once. Each 16-bit lane of the
// little-endian word holds c0 in its low byte and c1 in its high byte, and
// (c0 - 48) * 10 + (c1 - 48) is (c0 * 10 + c1 + 240) modulo 256; a lane stays
// below 3046, so no lane carries into the next.
constexpr std::array<std::uint8_t, 4> four_two_digits(const char* text) {
  if !consteval {
    if constexpr (std::endian::native == std::endian::little) {
      constexpr std::uint64_t kLanes = 0x00FF00FF00FF00FF;
      std::uint64_t x;
      std::memcpy(&x, text, sizeof x);
      const std::uint64_t r = (x & kLanes) * 10 + (x >> 8 & kLanes) + 0x00F000F000F000F0;
      return {static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(r >> 16), static_cast<std::uint8_t>(r >> 32),
              static_cast<std::uint8_t>(r >> 48)};
    }
  }
  return {two_digit(text), two_digit(text + 2), two_digit(text + 4), two_digit(text + 6)};
}
}  // namespace detail

// 48 + v / 10 and 48 + v % 10, with no range check (100 gives ":0").
constexpr void write_two_digit(std::uint8_t v, char* out) {
  out[0] = static_cast<char>(48 + v / 10);
  out[1] = static_cast<char>(48 + v % 10);
}

// ---- Site code ---------------------------------------------------------------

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

// Bits 6 and 7 of the middle byte are kind marks, not part of the code.
constexpr std::int32_t join_site_code(const SiteBytes& s) { return s.high << 16 | (s.middle & 0x3F) << 8 | s.low; }

// ---- Packed date-time --------------------------------------------------------

// The five two-digit fields of a YYMMDDhhmm text.
struct DateFields {
  std::uint8_t year, month, day, hour, minute;
  friend bool operator==(const DateFields&, const DateFields&) = default;
};
inline constexpr std::size_t kDateTimeChars = 10;

constexpr DateFields read_date_time(const char* text) {
  const auto f = detail::four_two_digits(text);
  return {f[0], f[1], f[2], f[3], two_digit(text + 8)};
}

// kDateTimeChars characters, no NUL.
constexpr void write_date_time(const DateFields& t, char* out) {
  for (const std::uint8_t f : {t.year, t.month, t.day, t.hour, t.minute}) {
    write_two_digit(f, out);
    out += 2;
  }
}

// The year counted from 2009, modulo 16.
constexpr std::uint8_t year_nibble(std::uint8_t year) { return static_cast<std::uint8_t>((year - 9) & 0x0F); }

using PackedDateTime = std::array<std::uint8_t, 3>;

// Fields are added, not masked: out-of-range values spill into their neighbours.
constexpr PackedDateTime pack_date_time(const DateFields& t) {
  return {static_cast<std::uint8_t>(year_nibble(t.year) * 16 + t.month),
          static_cast<std::uint8_t>(t.day * 8 + t.hour / 4), static_cast<std::uint8_t>((t.hour % 4) * 64 + t.minute)};
}

// The year nibble reads back as 24 to 39; month 0-15, day 0-31, hour 0-31 and
// minute 0-63 as their bits hold them.
constexpr DateFields unpack_date_time(const PackedDateTime& p) {
  auto year = static_cast<std::uint8_t>((p[0] >> 4) + 9);
  if (year < 24) year = static_cast<std::uint8_t>(year + 16);
  return {year, static_cast<std::uint8_t>(p[0] & 0x0F), static_cast<std::uint8_t>(p[1] >> 3),
          static_cast<std::uint8_t>((p[1] & 0x07) << 2 | p[2] >> 6), static_cast<std::uint8_t>(p[2] & 0x3F)};
}

// ---- Lock number -------------------------------------------------------------

// The four two-digit fields of an 8-digit lock number, L1 first.
struct LockFields {
  std::uint8_t l1, l2, l3, l4;
  friend bool operator==(const LockFields&, const LockFields&) = default;
};
inline constexpr std::size_t kLockNumberChars = 8;

constexpr LockFields read_lock_number(const char* text) {
  const auto f = detail::four_two_digits(text);
  return {f[0], f[1], f[2], f[3]};
}

// kLockNumberChars characters, no NUL.
constexpr void write_lock_number(const LockFields& n, char* out) {
  write_two_digit(n.l1, out);
  write_two_digit(n.l2, out + 2);
  write_two_digit(n.l3, out + 4);
  write_two_digit(n.l4, out + 6);
}

// Image bytes 4 to 7 keep the fields in reverse order, L1 in the low nibble of
// byte 7; the kinds that carry a lock number add their marks to bit 7 of
// bytes 4 to 6 and the high nibble of byte 7.
using LockBytes = std::array<std::uint8_t, 4>;

constexpr LockBytes lock_bytes(const LockFields& n) {
  return {n.l4, n.l3, n.l2, static_cast<std::uint8_t>(n.l1 & 0x0F)};
}

constexpr LockFields unpack_lock(const LockBytes& b) {
  return {static_cast<std::uint8_t>(b[3] & 0x0F), static_cast<std::uint8_t>(b[2] & 0x7F),
          static_cast<std::uint8_t>(b[1] & 0x7F), static_cast<std::uint8_t>(b[0] & 0x7F)};
}

// ---- Time of day -------------------------------------------------------------

// Hour in bits 7-3, tens of minutes in bits 2-0, from an hhmm text.
inline constexpr std::size_t kTimeOfDayChars = 4;

constexpr std::uint8_t time_of_day_byte(std::uint8_t hour, std::uint8_t minute) {
  return static_cast<std::uint8_t>(hour * 8 + minute / 10);
}

constexpr std::uint8_t read_time_of_day(const char* text) {
  return time_of_day_byte(two_digit(text), two_digit(text + 2));
}

struct TimeOfDayFields {
  std::uint8_t hour, minute;
  friend bool operator==(const TimeOfDayFields&, const TimeOfDayFields&) = default;
};

// Hour 0-31, minute 0-70 in steps of ten.
constexpr TimeOfDayFields unpack_time_of_day(std::uint8_t b) {
  return {static_cast<std::uint8_t>(b >> 3), static_cast<std::uint8_t>((b & 0x07) * 10)};
}

}  // namespace kelbra::cards
