/*
 * Turns hex characters of packed card fields into plain numbers: a date and time written as
 * decimal digits, and the four parts of a lock number.
 */
#include "reading/card_data.hpp"

#include "util/hex.hpp"

namespace kelbra::reading {

// A character that is no hex digit counts as 0, so the decoders below never report bad input.
std::uint8_t digit_value(char c) { return hex::digit_value(c).value_or(0); }

std::uint8_t pair_value(char hi, char lo) { return static_cast<std::uint8_t>(digit_value(hi) << 4 | digit_value(lo)); }

// v must stay below 100 to give two decimal digits; 7 becomes "07".
void digit_pair(std::uint8_t v, char* out) {
  out[0] = static_cast<char>(48 + v / 10);
  out[1] = static_cast<char>(48 + v % 10);
}

void decode_date_time(const char* c, char* out) {
  // Digit F gives 24, 0 gives 25 and E gives 39, so the year runs from 24 to 39.
  std::uint8_t year = static_cast<std::uint8_t>(digit_value(c[0]) + 9);
  if (year < 24) year = static_cast<std::uint8_t>(year + 16);
  // The pairs overlap: bit fields straddle the hex digits of the packed bytes.
  const std::uint8_t fields[] = {
      year,
      digit_value(c[1]),
      static_cast<std::uint8_t>(pair_value(c[2], c[3]) / 8),
      static_cast<std::uint8_t>((pair_value(c[3], c[4]) & 0x7F) / 4),
      static_cast<std::uint8_t>(pair_value(c[4], c[5]) & 0x3F),
  };
  for (const std::uint8_t f : fields) {
    digit_pair(f, out);
    out += 2;
  }
}

LockDigits decode_lock_number(const char* d) {
  return {digit_value(d[21]), static_cast<std::uint8_t>(pair_value(d[18], d[19]) & 0x7F),
          static_cast<std::uint8_t>(pair_value(d[16], d[17]) & 0x7F),
          static_cast<std::uint8_t>(pair_value(d[14], d[15]) & 0x7F)};
}

}  // namespace kelbra::reading
