// The system clock and the hotel's zone through the date library's IANA rules.
#include "util/clock.hpp"

#include <date/tz.h>

#include <cstdlib>
#include <exception>
#include <mutex>

#include "util/platform.hpp"

namespace kelbra::util {

namespace {

using std::chrono::seconds;

// Converts between system-clock instants and calendar fields, in a named zone or in UTC. Zones are
// looked up through located(), which turns the date library's exceptions into a null pointer, and
// the TimeZone methods treat a null pointer as UTC. Instants are floored to whole seconds before
// they are split into fields. UTC takes the same path as local time: its second count is simply
// relabelled as local seconds.
CalendarTime fields_of(date::local_seconds t) {
  // Floor, not truncation, keeps the time of day positive before 1970: one second before the epoch
  // is day -1 at 23:59:59.
  const auto day = date::floor<date::days>(t);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss<seconds> hms{t - day};
  return {static_cast<int>(ymd.year()),
          static_cast<int>(static_cast<unsigned>(ymd.month())),
          static_cast<int>(static_cast<unsigned>(ymd.day())),
          static_cast<int>(hms.hours().count()),
          static_cast<int>(hms.minutes().count()),
          static_cast<int>(hms.seconds().count())};
}

// The fields are summed without a range check, so hour 25 lands at 01:00 on the next day.
date::local_seconds local_of(const CalendarTime& w) {
  const date::year_month_day ymd{date::year{w.year}, date::month{static_cast<unsigned>(w.month)},
                                 date::day{static_cast<unsigned>(w.day)}};
  return date::local_days{ymd} + std::chrono::hours{w.hour} + std::chrono::minutes{w.minute} + seconds{w.second};
}

// The text database beside the program, named before the library first reads it.
void find_database() {
#if !USE_OS_TZDB
  static std::once_flag once;
  // Without a known program folder the library keeps its own default location.
  std::call_once(once, [] {
    if (const auto folder = program_folder()) date::set_install((*folder / "tzdata").string());
  });
#endif
}

// An unknown name and an unreadable database both give null, so callers cannot tell them apart.
const date::time_zone* located(std::string_view name) {
  find_database();
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

std::expected<TimeZone, std::string> TimeZone::named(std::string_view name) {
  const date::time_zone* zone = name.empty() ? nullptr : located(name);
  if (!zone)
    return std::unexpected("\"" + std::string(name) +
                           "\" is no time zone of the IANA database; write the hotel's zone as Region/City, "
                           "e.g. \"Europe/Berlin\" or \"America/New_York\" (or \"UTC\")");
  return TimeZone(zone, std::string(name), "");
}

TimeZone TimeZone::machine() {
  // TZ as POSIX reads it: a zone's name, with or without a leading colon.
  if (const char* tz = std::getenv("TZ"); tz && *tz) {
    std::string_view name = tz;
    if (name.front() == ':') name.remove_prefix(1);
    // A TZ value that is no database name, such as the POSIX rule "CET-1CEST", falls through to
    // the system's setting.
    if (const auto* zone = located(name)) return TimeZone(zone, std::string(name), "the machine's zone (TZ)");
  }
  try {
    find_database();
    const date::time_zone* zone = date::current_zone();
    return TimeZone(zone, std::string(zone->name()), "the machine's zone");
  } catch (const std::exception&) {
    // utc() cannot fail here for want of a database: located() then gives null, which still works
    // as UTC.
    TimeZone z = utc();
    z.found_in_ = "UTC: the machine names no zone of the database";
    return z;
  }
}

TimeZone TimeZone::utc() { return TimeZone(located("Etc/UTC"), "UTC", ""); }

// A null zone is UTC: what is left when the database itself cannot be read.
CalendarTime TimeZone::local(Instant t) const {
  const auto s = date::floor<seconds>(t);
  return fields_of(zone_ ? zone_->to_local(s) : date::local_seconds{s.time_since_epoch()});
}

seconds TimeZone::offset(Instant t) const {
  return zone_ ? zone_->get_info(date::floor<seconds>(t)).offset : seconds{0};
}

Instant TimeZone::instant(const CalendarTime& wall) const {
  const date::local_seconds l = local_of(wall);
  // In Europe/Berlin, 02:30 on 2027-03-28 falls in the gap and gives 01:00 UTC, which is 03:00
  // local. On 2027-10-31, 02:30 occurs twice and the earlier one, 00:30 UTC, is taken.
  return zone_ ? zone_->to_sys(l, date::choose::earliest) : date::sys_seconds{l.time_since_epoch()};
}

std::string TimeZone::iso(Instant t) const {
  const long long off = offset(t).count() / 60;
  // The sign is split off so that division and remainder both work on a positive number: -12600 s
  // is -210 minutes, written "-03:30".
  const long long magnitude = off < 0 ? -off : off;
  char zone[24];
  std::snprintf(zone, sizeof zone, "%c%02lld:%02lld", off < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
  return local(t).iso() + zone;
}

std::string utc_iso(Instant t) {
  return fields_of(date::local_seconds{date::floor<seconds>(t).time_since_epoch()}).iso() + "Z";
}

std::optional<Instant> parse_utc_iso(std::string_view text) {
  CalendarTime w;
  const std::string t(text);
  char z = 0;
  // Seven conversions mean that all six numbers and the closing letter were read; the length of 20
  // then refuses trailing text and shortened fields.
  if (std::sscanf(t.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &w.year, &w.month, &w.day, &w.hour, &w.minute, &w.second,
                  &z) != 7 ||
      z != 'Z' || t.size() != 20)
    return std::nullopt;
  const date::year_month_day ymd{date::year{w.year}, date::month{static_cast<unsigned>(w.month)},
                                 date::day{static_cast<unsigned>(w.day)}};
  // ok() refuses days the month lacks, such as 2027-02-29. A leap second written as :60 is refused
  // too.
  if (!ymd.ok() || w.hour > 23 || w.minute > 59 || w.second > 59) return std::nullopt;
  return date::sys_days{ymd} + std::chrono::hours{w.hour} + std::chrono::minutes{w.minute} + seconds{w.second};
}

const Clock& machine_clock() {
  // Built on the first call, so the machine's zone is looked up once and later changes to TZ go
  // unnoticed.
  static const SystemClock clock;
  return clock;
}

}  // namespace kelbra::util
