// FIAS dates and times to and from wall-clock time.
#include "time.hpp"

#include <chrono>
#include <cstdio>

namespace kelbra::fias {
namespace {

// The value of count decimal digits at text[at], or -1.
int digits(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return -1;
  int v = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

// The double remainder keeps the result within 0 to 99 for negative numbers too, so out holds two
// digits and the terminator; 2026 gives "26".
std::string two(int v) {
  char out[4];
  std::snprintf(out, sizeof out, "%02d", (v % 100 + 100) % 100);
  return out;
}

}  // namespace

std::optional<WallTime> parse_date(std::string_view yymmdd, int reference_year) {
  if (yymmdd.size() != 6) return std::nullopt;
  const int yy = digits(yymmdd, 0, 2), month = digits(yymmdd, 2, 2), day = digits(yymmdd, 4, 2);
  if (yy < 0 || month < 0 || day < 0) return std::nullopt;
  // The year ending in yy nearest the reference, from reference-50 to reference+49.
  const int low = reference_year - 50;
  // With reference 2026, low is 1976: yy 00 gives (0 - 76) % 100 = -76, plus 100 is 24, so 2000;
  // yy 75 gives 99, so 2075. The added 100 is needed because C++ remainders keep the sign.
  const int year = low + ((yy - low % 100) % 100 + 100) % 100;
  const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok()) return std::nullopt;
  return WallTime{year, month, day, 0, 0, 0};
}

std::optional<WallTime> parse_time(std::string_view hhmmss) {
  if (hhmmss.size() != 6) return std::nullopt;
  const int h = digits(hhmmss, 0, 2), m = digits(hhmmss, 2, 2), s = digits(hhmmss, 4, 2);
  if (h < 0 || h > 23 || m < 0 || m > 59 || s < 0 || s > 59) return std::nullopt;
  return WallTime{0, 0, 0, h, m, s};
}

std::optional<WallTime> parse_departure_time(std::string_view text) {
  int h = -1, m = -1, s = 0;
  if (text.size() == 5 && text[2] == ':') {
    h = digits(text, 0, 2), m = digits(text, 3, 2);
  } else if (text.size() == 4 || text.size() == 6) {
    h = digits(text, 0, 2), m = digits(text, 2, 2);
    if (text.size() == 6) s = digits(text, 4, 2);
  }
  // Text of another length or shape has left h at -1 and is refused here.
  if (h < 0 || m < 0 || s < 0 || m > 59 || s > 59) return std::nullopt;
  if (h > 24 || (h == 24 && (m != 0 || s != 0))) return std::nullopt;
  return WallTime{0, 0, 0, h, m, s};
}

WallTime on_date(const WallTime& date, const WallTime& time) {
  using namespace std::chrono;
  WallTime out{date.year, date.month, date.day, time.hour, time.minute, time.second};
  if (time.hour == 24) {
    const year_month_day next{sys_days(year_month_day{year(date.year), month(static_cast<unsigned>(date.month)),
                                                      day(static_cast<unsigned>(date.day))}) +
                              days(1)};
    out = WallTime{static_cast<int>(next.year()),
                   static_cast<int>(static_cast<unsigned>(next.month())),
                   static_cast<int>(static_cast<unsigned>(next.day())),
                   0,
                   0,
                   0};
  }
  return out;
}

std::string date_field(const WallTime& t) { return two(t.year) + two(t.month) + two(t.day); }
std::string time_field(const WallTime& t) { return two(t.hour) + two(t.minute) + two(t.second); }

}  // namespace kelbra::fias
