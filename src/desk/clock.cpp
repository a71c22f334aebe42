#include "desk/clock.hpp"

#include <chrono>
#include <cstdio>

#include "desk/horizon.hpp"
#include "util/clock.hpp"

namespace kelbra::desk {

std::string LocalTime::iso() const {
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", year, month, day, hour, minute, second);
  return text;
}

Result<DateTime> LocalTime::minute_time() const { return DateTime::make(year, month, day, hour, minute); }

LocalTime local_now() {
  const util::CalendarTime t = util::local_now();
  return {t.year, t.month, t.day, t.hour, t.minute, t.second};
}

Result<DateTime> days_after(const DateTime& t, int days, int hour, int minute) {
  using namespace std::chrono;
  const sys_days day = year_month_day{year{t.year()}, month{static_cast<unsigned>(t.month())},
                                      std::chrono::day{static_cast<unsigned>(t.day())}};
  const year_month_day later{day + std::chrono::days{days}};
  if (static_cast<int>(later.year()) > DateTime::kLastYear) {
    char end[32];
    std::snprintf(end, sizeof end, "%04d-%02u-%02u %02d:%02d", static_cast<int>(later.year()),
                  static_cast<unsigned>(later.month()), static_cast<unsigned>(later.day()), hour, minute);
    return std::unexpected(refused(past_horizon(end)));
  }
  return DateTime::make(static_cast<int>(later.year()), static_cast<int>(static_cast<unsigned>(later.month())),
                        static_cast<int>(static_cast<unsigned>(later.day())), hour, minute);
}

}  // namespace kelbra::desk
