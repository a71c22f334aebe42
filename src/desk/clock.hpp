// The desk's idea of now: the hotel's wall time from the one injected clock.
#pragma once

#include "kelbra/kelbra.hpp"
#include "util/clock.hpp"

namespace kelbra::desk {

using LocalTime = util::CalendarTime;
using util::Clock;

// To the minute, as a card keeps it; refused outside the card's years.
Result<DateTime> minute_time(const LocalTime& t);

// The hotel's wall time now, as a card keeps it.
inline Result<DateTime> card_now(const Clock& clock) { return minute_time(clock.local_now()); }

// The date-time `days` calendar days after `t` (days may be 0), at
// hour:minute: a wall time, so a night across a change of daylight-saving
// time still ends at the hotel's check-out time. Refused, naming the card's
// last minute, when that lies past it.
Result<DateTime> days_after(const DateTime& t, int days, int hour, int minute);

}  // namespace kelbra::desk
