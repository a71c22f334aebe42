// FIAS dates and times: D fields YYMMDD, T fields HHMMSS, the departure time
// DT also HH:MM. Local wall-clock time, as the PMS and the locks keep it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/calendar.hpp"

namespace kelbra::fias {

using WallTime = util::CalendarTime;

// A YYMMDD date, its century chosen so that the year lies within 50 years of
// reference_year (the year of the request): 000101 is 2000 in 2026 and 2100
// late in 2099. Nothing for a date the calendar lacks (991331, 230229).
std::optional<WallTime> parse_date(std::string_view yymmdd, int reference_year);

// HHMMSS (T fields); 00:00:00 to 23:59:59.
std::optional<WallTime> parse_time(std::string_view hhmmss);

// The departure time: HH:MM, HHMM or HHMMSS. 24:00 is the end of the day, so
// it is returned as 24:00 and on_date moves it to the next day's 00:00.
std::optional<WallTime> parse_departure_time(std::string_view text);

// date's day at time's hour, minute and second; 24:00 is the next day's 00:00.
WallTime on_date(const WallTime& date, const WallTime& time);

std::string date_field(const WallTime& t);  // YYMMDD
std::string time_field(const WallTime& t);  // HHMMSS

}  // namespace kelbra::fias
