#include "desk/clock.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace kelbra::desk {

std::string LocalTime::iso() const {
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", year, month, day, hour, minute, second);
  return text;
}

Result<DateTime> LocalTime::minute_time() const { return DateTime::make(year, month, day, hour, minute); }

LocalTime local_now() {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &t);
#else
  localtime_r(&t, &local);
#endif
  return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec};
}

Result<DateTime> days_after(const DateTime& t, int days, int hour, int minute) {
  using namespace std::chrono;
  const sys_days day = year_month_day{year{t.year()}, month{static_cast<unsigned>(t.month())},
                                      std::chrono::day{static_cast<unsigned>(t.day())}};
  const year_month_day later{day + std::chrono::days{days}};
  return DateTime::make(static_cast<int>(later.year()), static_cast<int>(static_cast<unsigned>(later.month())),
                        static_cast<int>(static_cast<unsigned>(later.day())), hour, minute);
}

}  // namespace kelbra::desk
