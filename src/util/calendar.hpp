// Calendar fields of a moment: a wall time (no zone of its own) or UTC.
// Header-only, so the encoder library (its trace stamps) needs no zone data.
#pragma once

#include <compare>
#include <cstdio>
#include <ctime>
#include <string>

namespace kelbra::util {

// The one wall-time type: a lock's clock, the hotel's "now", a FIAS date.
struct CalendarTime {
  int year = 2000, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  // "2026-12-23T12:30:05", without a zone.
  std::string iso() const {
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", year, month, day, hour, minute, second);
    return text;
  }
  friend auto operator<=>(const CalendarTime&, const CalendarTime&) = default;
};

inline CalendarTime calendar_fields(const std::tm& t) {
  return {t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec};
}

// gmtime shares one buffer between threads; its thread-safe form is picked here.
inline CalendarTime utc_fields(std::time_t t) {
  std::tm fields{};
#ifdef _WIN32
  gmtime_s(&fields, &t);
#else
  gmtime_r(&t, &fields);
#endif
  return calendar_fields(fields);
}

}  // namespace kelbra::util
