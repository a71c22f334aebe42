// The desk's idea of now: local time to the second, replaceable in tests.
#pragma once

#include <functional>
#include <string>

#include "kelbra/kelbra.hpp"

namespace kelbra::desk {

struct LocalTime {
  int year = 2024, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  std::string iso() const;  // "2026-12-23T12:30:05"
  // To the minute, as a card keeps it; refused outside the card's years.
  Result<DateTime> minute_time() const;
};

using Clock = std::function<LocalTime()>;

LocalTime local_now();

// The IANA name of the zone local_now() reads ("Europe/Berlin"): TZ, else the
// system's zone; a fixed offset ("Etc/GMT-1") where no name is found.
std::string local_time_zone();

// The date-time `days` days after `t` (days may be 0), at hour:minute;
// refused, naming the card's last minute, when that lies past it.
Result<DateTime> days_after(const DateTime& t, int days, int hour, int minute);

}  // namespace kelbra::desk
