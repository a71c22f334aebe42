// The machine's clock as calendar fields. localtime and gmtime share one
// buffer between threads, so their thread-safe forms are picked here, once.
#pragma once

#include <chrono>
#include <compare>
#include <ctime>

namespace kelbra::util {

struct CalendarTime {
  int year = 2000, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  friend auto operator<=>(const CalendarTime&, const CalendarTime&) = default;
};

inline CalendarTime calendar_fields(const std::tm& t) {
  return {t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec};
}

// t in the machine's time zone.
inline CalendarTime local_fields(std::time_t t) {
  std::tm fields{};
#ifdef _WIN32
  localtime_s(&fields, &t);
#else
  localtime_r(&t, &fields);
#endif
  return calendar_fields(fields);
}

inline CalendarTime utc_fields(std::time_t t) {
  std::tm fields{};
#ifdef _WIN32
  gmtime_s(&fields, &t);
#else
  gmtime_r(&t, &fields);
#endif
  return calendar_fields(fields);
}

// The machine's local time now, to the second.
inline CalendarTime local_now() {
  return local_fields(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
}

}  // namespace kelbra::util
