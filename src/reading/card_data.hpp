// The card data string (hex text of the first 36 read-card response bytes)
// and the helpers that take its fields apart. Image byte k stands at
// characters 6 + 2k and 7 + 2k.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelbra::reading {

// Characters the decoders read.
inline constexpr std::size_t kStatusChar = 5;
inline constexpr std::size_t kKindChar = 24;
inline constexpr std::size_t kBeginTimeChars = 26;
inline constexpr std::size_t kEndTimeChars = 32;
inline constexpr std::size_t kPackedDateTimeChars = 6;
inline constexpr char kReadOkChar = '1';
inline constexpr char kGuestKindChar = '6';

// Value of one hex digit; characters that are no hex digit give 0.
std::uint8_t digit_value(char c);
// The byte two hex digits make.
std::uint8_t pair_value(char hi, char lo);
// 48 + v / 10 and 48 + v % 10, with no range check (100 gives ":0").
void digit_pair(std::uint8_t v, char* out);

// Six characters of a packed date-time back to YYMMDDhhmm, years 24 to 39.
// Writes 10 characters, no NUL.
void decode_date_time(const char* six, char* out);

// Decoded card fields, for callers that want more than the C decoders give.
struct LockDigits {
  std::uint8_t l1, l2, l3, l4;
};
LockDigits decode_lock_number(const char* data);

}  // namespace kelbra::reading
