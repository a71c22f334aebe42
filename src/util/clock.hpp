// The one source of "now" and the hotel's time zone. Everything that reads
// the time takes a Clock, so a test sets the moment and the zone; the zone's
// rules are the IANA database's, through the date library (src/util/clock.cpp).
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "util/calendar.hpp"

namespace date {
class time_zone;
}

namespace kelbra::util {

using Instant = std::chrono::system_clock::time_point;

class TimeZone {
 public:
  // An IANA name such as "Europe/Berlin"; the refusal says what to write.
  static std::expected<TimeZone, std::string> named(std::string_view name);
  // The machine's zone: the one TZ names, else the system's setting; UTC
  // when neither names a zone of the database.
  static TimeZone machine();
  static TimeZone utc();

  const std::string& name() const { return name_; }
  // Where the zone came from, for `config show`: "TZ", "the system's setting", ...
  const std::string& found_in() const { return found_in_; }

  CalendarTime local(Instant t) const;
  // Local minus UTC at t.
  std::chrono::seconds offset(Instant t) const;
  // The moment a wall time names. One that a spring-forward gap skips is the
  // first moment after the gap; one that a fall-back hour repeats is its
  // first occurrence.
  Instant instant(const CalendarTime& wall) const;
  // t on the zone's wall clock with its offset: "2027-03-28T03:30:05+02:00".
  std::string iso(Instant t) const;

 private:
  TimeZone(const date::time_zone* zone, std::string name, std::string found_in)
      : zone_(zone), name_(std::move(name)), found_in_(std::move(found_in)) {}
  const date::time_zone* zone_;
  std::string name_, found_in_;
};

// UTC to the second: "2027-01-01T14:51:05Z"; and back (nothing for another shape).
std::string utc_iso(Instant t);
std::optional<Instant> parse_utc_iso(std::string_view text);

// The IANA database is read from the system's /usr/share/zoneinfo on Linux;
// on Windows, which has none, from the tzdata folder beside the program (the
// database's text files and windowsZones.xml, scripts/tzdata-win32.sh).

class Clock {
 public:
  explicit Clock(TimeZone zone) : zone_(std::move(zone)) {}
  virtual ~Clock() = default;
  virtual Instant now() const = 0;

  const TimeZone& zone() const { return zone_; }
  // The hotel's wall time now, to the second.
  CalendarTime local_now() const { return zone_.local(now()); }

 private:
  TimeZone zone_;
};

// The machine's clock in the hotel's zone.
class SystemClock final : public Clock {
 public:
  explicit SystemClock(TimeZone zone = TimeZone::machine()) : Clock(std::move(zone)) {}
  Instant now() const override { return std::chrono::system_clock::now(); }
};

// The machine's clock in the machine's zone: for what no hotel configures
// (a test's servers, a tool without a configuration).
const Clock& machine_clock();

// A test's clock: stands at the moment it is set to until it is moved.
class SetClock : public Clock {
 public:
  SetClock(TimeZone zone, Instant at) : Clock(std::move(zone)), at_(at.time_since_epoch().count()) {}
  // At the moment the hotel's wall clock shows `wall`.
  SetClock(TimeZone zone, const CalendarTime& wall) : SetClock(zone, zone.instant(wall)) {}
  Instant now() const override { return Instant(Instant::duration(at_.load())); }
  void set(Instant t) { at_ = t.time_since_epoch().count(); }
  void advance(Instant::duration d) { at_ += d.count(); }

 private:
  std::atomic<Instant::rep> at_;
};

}  // namespace kelbra::util
