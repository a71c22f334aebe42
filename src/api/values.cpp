// The value types of the typed API: what they accept and why they refuse.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>

#include "cards/fields.hpp"
#include "kelbra/kelbra.hpp"
#include "util/hex.hpp"
#include "util/identity.hpp"

namespace kelbra {

namespace {

// The width is a minimum, so 5 gives "05" and 123 stays "123". Values not yet checked also come
// here for error texts, and snprintf cuts what exceeds three characters.
std::string two_digits(int v) {
  char out[4];
  std::snprintf(out, sizeof out, "%02d", v);
  return out;
}

// Appended piece by piece: "..." + std::string trips a false -Wrestrict of GCC 12 (mingw, -O3).
std::string quoted(std::string_view text) {
  std::string q(1, '"');
  q += text;
  q += '"';
  return q;
}

// Digits at [at, at + count) as a number, or nothing.
std::optional<int> number_at(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return std::nullopt;
  int v = 0;
  const char* first = text.data() + at;
  const auto [end, ec] = std::from_chars(first, first + count, v);
  // from_chars stops at the first character that is no digit, so "1x" fails on the end pointer. It
  // does accept a leading minus, which would let "-5" through as two characters; the test of the
  // first character refuses that.
  if (ec != std::errc{} || end != first + count || !std::isdigit(static_cast<unsigned char>(*first)))
    return std::nullopt;
  return v;
}

bool leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// month must already be 1 to 12, since month - 1 indexes the table.
int days_in(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leap(year) ? 29 : kDays[month - 1];
}

}  // namespace

Error refused(std::string message) { return {KELBRA_INVALID_ARGUMENT, std::move(message)}; }

Error detail::out_of_range(std::string_view what, std::int64_t value, unsigned max, std::string_view why) {
  return refused(std::string(what) + " " + std::to_string(value) + " is out of range: it is 0 to " +
                 std::to_string(max) + ", since " + std::string(why));
}

// ---- Hex text ------------------------------------------------------------

std::string hex_text(std::span<const std::uint8_t> bytes) { return hex::text(bytes); }

Result<std::vector<std::uint8_t>> parse_hex(std::string_view text) {
  std::string digits;
  for (const char c : text) {
    // Blanks are skipped wherever they stand, so "57 58" and "5758" give the same two bytes. Empty
    // text gives an empty vector, not an error; a caller that needs a certain length has to check
    // it, as decode does.
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    if (!hex::digit_value(c))
      return std::unexpected(refused(quoted(text) + " is not hex text: '" + c + "' is no hex digit"));
    digits += c;
  }
  if (digits.size() % 2 != 0)
    return std::unexpected(refused(quoted(text) + " is not hex text: it has an odd number of digits (" +
                                   std::to_string(digits.size()) + "), two make a byte"));
  std::vector<std::uint8_t> bytes(digits.size() / 2);
  // The digits have been checked one by one and their count is even, so the buffer of half that
  // size is filled exactly.
  hex::decode(digits.data(), digits.size(), bytes.data());
  return bytes;
}

// ---- Encoder kind --------------------------------------------------------

Result<EncoderKind> parse_encoder_kind(std::string_view name) {
  std::string lower(name);
  // Goes through unsigned char, because std::tolower is undefined for a negative char.
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "d12") return EncoderKind::D12;
  if (lower == "d12c") return EncoderKind::D12C;
  return std::unexpected(refused("encoder " + quoted(name) + " is unknown: it is d12 or d12c"));
}

// Gives the spelling that parse_encoder_kind accepts.
std::string_view name_of(EncoderKind kind) { return kind == EncoderKind::D12 ? "d12" : "d12c"; }

// ---- Site code -----------------------------------------------------------

Result<SiteCode> SiteCode::make(std::int64_t value) {
  // The range is checked on the 64-bit value, so the cast to 32 bits below cannot change it.
  if (value < 0 || value > 0x7FFFFFFF)
    return std::unexpected(refused("site code " + std::to_string(value) + " is out of range: it is 0 to " +
                                   std::to_string(kMax) + " with bits 14 and 15 clear"));
  const cards::SiteBytes b = cards::split_site_code(static_cast<std::int32_t>(value));
  // Splitting and joining again shows what the card would keep. 16385 (0x4001) has bit 14 set,
  // which is not stored, so it reads back as 1 and is refused with that number as advice.
  const SiteCode stored = from_bytes(b.high, b.middle, b.low);
  if (stored.value() != value)
    return std::unexpected(refused("site code " + std::to_string(value) +
                                   " cannot be stored: the card keeps bits 0 to 13 and 16 to 23 of it, so it would "
                                   "read back as " +
                                   std::to_string(stored.value()) + "; give that code instead"));
  return stored;
}

SiteCode SiteCode::from_bytes(std::uint8_t high, std::uint8_t middle, std::uint8_t low) {
  return SiteCode(cards::join_site_code({high, middle, low}));
}

// ---- Date-time -----------------------------------------------------------

Result<DateTime> DateTime::make(int year, int month, int day, int hour, int minute) {
  const std::string when = std::to_string(year) + "-" + two_digits(month) + "-" + two_digits(day) + " " +
                           two_digits(hour) + ":" + two_digits(minute);
  if (year < kFirstYear || year > kLastYear)
    return std::unexpected(refused("year " + std::to_string(year) +
                                   " cannot be stored: the card keeps the year as a 4-bit count that reads back as "
                                   "2024 to 2039"));
  // The month has to be checked before the day, because days_in uses it as an index.
  if (month < 1 || month > 12)
    return std::unexpected(refused(when + " has no month " + std::to_string(month) + " (1 to 12)"));
  if (day < 1 || day > days_in(year, month))
    return std::unexpected(
        refused(when + " is no calendar date: that month has " + std::to_string(days_in(year, month)) + " days"));
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59)
    return std::unexpected(refused(when + " is no time of day: hours are 00 to 23, minutes 00 to 59"));
  // The object is filled only after the last check, so a DateTime that make returns is a real date
  // within the storable years.
  DateTime t;
  t.year_ = year;
  t.month_ = month;
  t.day_ = day;
  t.hour_ = hour;
  t.minute_ = minute;
  return t;
}

Result<DateTime> DateTime::parse(std::string_view text) {
  // Long form: YYYY-MM-DD, then 'T' or a blank, then hh:mm.
  if (text.size() == 16 && text[4] == '-' && text[7] == '-' && (text[10] == 'T' || text[10] == ' ') &&
      text[13] == ':') {
    const auto y = number_at(text, 0, 4), mo = number_at(text, 5, 2), d = number_at(text, 8, 2),
               h = number_at(text, 11, 2), mi = number_at(text, 14, 2);
    if (y && mo && d && h && mi) return make(*y, *mo, *d, *h, *mi);
  }
  // The short form has a two-digit year counted from 2000: "2506151430" is 2025-06-15 14:30. A
  // year of "99" becomes 2099 and is refused by make with its own reason, while text that fits
  // neither form falls through to the general refusal.
  if (text.size() == 10) {
    const auto y = number_at(text, 0, 2), mo = number_at(text, 2, 2), d = number_at(text, 4, 2),
               h = number_at(text, 6, 2), mi = number_at(text, 8, 2);
    if (y && mo && d && h && mi) return make(2000 + *y, *mo, *d, *h, *mi);
  }
  return std::unexpected(
      refused(quoted(text) + " is no date-time: give YYYY-MM-DDThh:mm (2025-06-15T14:30) or YYMMDDhhmm (2506151430)"));
}

std::string DateTime::text() const {
  return std::to_string(year_) + "-" + two_digits(month_) + "-" + two_digits(day_) + " " + two_digits(hour_) + ":" +
         two_digits(minute_);
}

std::string DateTime::iso() const {
  std::string t = text();
  // Index 10 is the blank, as a storable year has four digits: 4 + 1 + 2 + 1 + 2 characters stand
  // before it.
  t[10] = 'T';
  return t;
}

std::string DateTime::compact() const {
  // Drops the century, which parse puts back as 2000: 2025 becomes "25".
  return two_digits(year_ % 100) + two_digits(month_) + two_digits(day_) + two_digits(hour_) + two_digits(minute_);
}

// ---- Time of day ---------------------------------------------------------

Result<TimeOfDay> TimeOfDay::make(int hour, int minute) {
  const std::string when = two_digits(hour) + ":" + two_digits(minute);
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59)
    return std::unexpected(refused("time of day " + when + " is no time of day: hours are 00 to 23, minutes 00 to 59"));
  // Integer division rounds down to the step below: for 08:37 the message suggests 08:30.
  if (minute % 10 != 0)
    return std::unexpected(refused("time of day " + when + " cannot be stored: the card keeps it in steps of ten " +
                                   "minutes, so give " + two_digits(hour) + ":" + two_digits(minute / 10 * 10) +
                                   " or the next step"));
  TimeOfDay t;
  t.hour_ = hour;
  t.minute_ = minute;
  return t;
}

Result<TimeOfDay> TimeOfDay::parse(std::string_view text) {
  // The minutes start at index 3 after a colon and at 2 without one, so the total length has to be
  // 5 for "08:30" and 4 for "0830".
  const std::size_t minute_at = text.size() == 5 && text[2] == ':' ? 3 : 2;
  if (text.size() == minute_at + 2) {
    const auto h = number_at(text, 0, 2), m = number_at(text, minute_at, 2);
    if (h && m) return make(*h, *m);
  }
  return std::unexpected(refused(quoted(text) + " is no time of day: give hh:mm (08:30) or hhmm (0830)"));
}

std::optional<TimeOfDay> TimeOfDay::from_byte(std::uint8_t stored) {
  const cards::TimeOfDayFields f = cards::unpack_time_of_day(stored);
  const auto t = make(f.hour, f.minute);
  // Packing the fields again must give the same byte. A byte that unpacks to a valid time but has
  // other bits set is thereby refused, not quietly accepted as that time.
  if (!t || cards::time_of_day_byte(f.hour, f.minute) != stored) return std::nullopt;
  return *t;
}

std::string TimeOfDay::text() const { return two_digits(hour_) + ":" + two_digits(minute_); }

// ---- Lock number ---------------------------------------------------------

Result<LockNumber> LockNumber::make(int l1, int l2, int l3, int l4) {
  for (const int f : {l2, l3, l4})
    if (f < 0 || f > 99)
      return std::unexpected(refused("lock number field " + std::to_string(f) + " is out of range: each is 00 to 99"));
  // The first field has a narrower range than the others: 1502-0304 can be stored, 1602-0304
  // cannot, since the low four bits of 16 are all clear.
  if (l1 < 0 || l1 > 15)
    return std::unexpected(refused("lock number " + two_digits(l1) + two_digits(l2) + "-" + two_digits(l3) +
                                   two_digits(l4) +
                                   " cannot be stored: the card keeps only the low 4 bits of its "
                                   "first field, so that field is 00 to 15"));
  LockNumber n;
  n.fields_ = {static_cast<std::uint8_t>(l1), static_cast<std::uint8_t>(l2), static_cast<std::uint8_t>(l3),
               static_cast<std::uint8_t>(l4)};
  return n;
}

Result<LockNumber> LockNumber::parse(std::string_view text) {
  std::string digits;
  bool other = false;
  for (const char c : text) {
    if (std::isdigit(static_cast<unsigned char>(c)))
      digits += c;
    else if (c != '-' && c != '.')
      other = true;
  }
  if (other || digits.size() != cards::kLockNumberChars)
    return std::unexpected(refused(quoted(text) + " is no lock number: give 8 digits, optionally grouped as " +
                                   "0102-0304 or 01.02.03.04"));
  // read_lock_number gets a bare pointer without a length, so the digit count has to be checked
  // before this.
  const cards::LockFields f = cards::read_lock_number(digits.data());
  return make(f.l1, f.l2, f.l3, f.l4);
}

std::string LockNumber::text() const {
  return two_digits(fields_[0]) + two_digits(fields_[1]) + "-" + two_digits(fields_[2]) + two_digits(fields_[3]);
}

std::string LockNumber::compact() const {
  std::string t = text();
  // Removes the hyphen, which stands at index 4 because two fields of two digits come before it.
  t.erase(4, 1);
  return t;
}

std::string_view version() { return kVersionText; }

}  // namespace kelbra
