/*
 * Converts wall times to the card's DateTime and adds calendar days to one; whatever either
 * function accepts has passed through DateTime::make.
 */
#include "desk/clock.hpp"

#include <chrono>
#include <cstdio>

#include "desk/horizon.hpp"

namespace kelbra::desk {

Result<DateTime> minute_time(const LocalTime& t) { return DateTime::make(t.year, t.month, t.day, t.hour, t.minute); }

Result<DateTime> days_after(const DateTime& t, int days, int hour, int minute) {
  using namespace std::chrono;
  // Days are added on the calendar's day count, which carries over month ends and leap days: 28
  // February plus 2 is 2 March in a common year.
  const sys_days day = year_month_day{year{t.year()}, month{static_cast<unsigned>(t.month())},
                                      std::chrono::day{static_cast<unsigned>(t.day())}};
  const year_month_day later{day + std::chrono::days{days}};
  // Tested before make() so that the refusal can name the date asked for.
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
