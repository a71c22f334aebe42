// The hotel's time zone through an injected clock: instants on the wall
// clocks of Europe/Berlin and America/New_York across their changes of
// daylight-saving time, a leap day and a year's end, and room keys whose
// nights are calendar days on the lock's wall clock.
#include <gtest/gtest.h>

#include "desk_fixture.hpp"
#include "device_test.hpp"

namespace kelbra::desk::test {
namespace {

using util::CalendarTime;
using util::TimeZone;

TimeZone zone(const char* name) { return TimeZone::named(name).value(); }
util::Instant utc(const CalendarTime& t) { return TimeZone::utc().instant(t); }

TEST(HotelZone, AnInstantOnTheHotelsWallClockSaysItsOffset) {
  const struct {
    const char* zone;
    CalendarTime utc;
    const char* shown;
  } cases[] = {
      // Berlin skips 02:00 to 03:00 on 2027-03-28 and repeats 02:00 to 03:00 on 2027-10-31.
      {"Europe/Berlin", {2027, 3, 28, 0, 59, 59}, "2027-03-28T01:59:59+01:00"},
      {"Europe/Berlin", {2027, 3, 28, 1, 0, 0}, "2027-03-28T03:00:00+02:00"},
      {"Europe/Berlin", {2027, 10, 31, 0, 30, 0}, "2027-10-31T02:30:00+02:00"},
      {"Europe/Berlin", {2027, 10, 31, 1, 30, 0}, "2027-10-31T02:30:00+01:00"},
      // New York on 2027-03-14 and 2027-11-07.
      {"America/New_York", {2027, 3, 14, 6, 59, 0}, "2027-03-14T01:59:00-05:00"},
      {"America/New_York", {2027, 3, 14, 7, 0, 0}, "2027-03-14T03:00:00-04:00"},
      {"America/New_York", {2027, 11, 7, 5, 30, 0}, "2027-11-07T01:30:00-04:00"},
      {"America/New_York", {2027, 11, 7, 6, 30, 0}, "2027-11-07T01:30:00-05:00"},
      // A leap day, and a year's end that is a year apart from one zone to the next.
      {"Europe/Berlin", {2028, 2, 29, 22, 0, 0}, "2028-02-29T23:00:00+01:00"},
      {"America/New_York", {2028, 3, 1, 4, 0, 0}, "2028-02-29T23:00:00-05:00"},
      {"Europe/Berlin", {2027, 12, 31, 23, 30, 0}, "2028-01-01T00:30:00+01:00"},
      {"America/New_York", {2028, 1, 1, 3, 30, 0}, "2027-12-31T22:30:00-05:00"},
      // Half an hour, and none.
      {"Asia/Kolkata", {2027, 6, 1, 0, 0, 0}, "2027-06-01T05:30:00+05:30"},
      {"UTC", {2039, 12, 31, 23, 59, 59}, "2039-12-31T23:59:59+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(zone(c.zone).iso(utc(c.utc)), c.shown) << c.zone << " " << c.utc.iso();
}

TEST(HotelZone, AWallTimeNamesItsMomentTheSkippedHourAfterItTheRepeatedOneFirst) {
  const struct {
    const char* zone;
    CalendarTime wall;
    CalendarTime utc;
  } cases[] = {
      {"Europe/Berlin", {2027, 3, 28, 1, 30, 0}, {2027, 3, 28, 0, 30, 0}},
      {"Europe/Berlin", {2027, 3, 28, 2, 30, 0}, {2027, 3, 28, 1, 0, 0}},     // skipped: 03:00 CEST
      {"Europe/Berlin", {2027, 10, 31, 2, 30, 0}, {2027, 10, 31, 0, 30, 0}},  // twice: the summer one
      {"America/New_York", {2027, 3, 14, 2, 30, 0}, {2027, 3, 14, 7, 0, 0}},
      {"America/New_York", {2027, 11, 7, 1, 30, 0}, {2027, 11, 7, 5, 30, 0}},
      {"America/New_York", {2028, 2, 29, 22, 0, 0}, {2028, 3, 1, 3, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(zone(c.zone).instant(c.wall), utc(c.utc)) << c.zone << " " << c.wall.iso();
}

TEST(HotelZone, AnUnknownZoneIsRefusedWithWhatToWrite) {
  for (const char* name : {"Europe/Berln", "CEST", "", "+02:00"}) {
    const auto z = TimeZone::named(name);
    ASSERT_FALSE(z.has_value()) << name;
    EXPECT_NE(z.error().find("e.g. \"Europe/Berlin\""), std::string::npos) << z.error();
  }
  EXPECT_EQ(zone("America/New_York").name(), "America/New_York");
}

TEST(HotelZone, TheMachinesZoneIsTheOneTzNames) {
  const char* old = std::getenv("TZ");
  const std::string kept = old ? old : "";
  setenv("TZ", ":America/New_York", 1);
  const TimeZone machine = TimeZone::machine();
  EXPECT_EQ(machine.name(), "America/New_York");
  EXPECT_EQ(machine.found_in(), "the machine's zone (TZ)");
  if (old)
    setenv("TZ", kept.c_str(), 1);
  else
    unsetenv("TZ");
}

TEST(HotelZone, ASetClockStandsUntilMoved) {
  util::SetClock clock(zone("Europe/Berlin"), CalendarTime{2027, 3, 28, 1, 59, 0});
  EXPECT_EQ(clock.local_now().iso(), "2027-03-28T01:59:00");
  clock.advance(std::chrono::minutes{1});
  EXPECT_EQ(clock.local_now().iso(), "2027-03-28T03:00:00");
  EXPECT_EQ(util::utc_iso(clock.now()), "2027-03-28T01:00:00Z");
  EXPECT_EQ(util::parse_utc_iso("2027-03-28T01:00:00Z"), clock.now());
  EXPECT_FALSE(util::parse_utc_iso("2027-03-28T01:00:00"));
  EXPECT_FALSE(util::parse_utc_iso("2027-02-29T01:00:00Z"));
}

// A key's nights are calendar days on the lock's wall clock: it ends at the
// hotel's check-out time on that day, whatever the clocks did in between.
class HotelKeys : public kelbra::test::DeviceTest {};

TEST_F(HotelKeys, NightsEndAtTheCheckOutWallTimeInTheHotelsZone) {
  const struct {
    const char* zone;
    CalendarTime now;
    std::optional<std::string> begin;
    int nights;
    HourMinute check_out;
    const char* card_begin;
    const char* card_end;
    const char* journalled;  // when, with its offset
  } cases[] = {
      // 01:30 on the night Berlin's clocks skip an hour; and a begin inside the skipped hour.
      {"Europe/Berlin",
       {2027, 3, 27, 1, 30, 0},
       std::nullopt,
       1,
       {12, 0},
       "2027-03-27T01:30",
       "2027-03-28T12:00",
       "2027-03-27T01:30:00+01:00"},
      {"Europe/Berlin",
       {2027, 3, 28, 1, 30, 0},
       std::nullopt,
       2,
       {12, 0},
       "2027-03-28T01:30",
       "2027-03-30T12:00",
       "2027-03-28T01:30:00+01:00"},
      {"Europe/Berlin",
       {2027, 3, 28, 1, 30, 0},
       "2027-03-28T02:30",
       1,
       {12, 0},
       "2027-03-28T02:30",
       "2027-03-29T12:00",
       "2027-03-28T01:30:00+01:00"},
      // Ending on the day the hour repeats: at check-out, not an hour off.
      {"Europe/Berlin",
       {2027, 10, 29, 15, 0, 0},
       std::nullopt,
       2,
       {11, 0},
       "2027-10-29T15:00",
       "2027-10-31T11:00",
       "2027-10-29T15:00:00+02:00"},
      {"America/New_York",
       {2027, 3, 13, 22, 0, 0},
       std::nullopt,
       1,
       {11, 0},
       "2027-03-13T22:00",
       "2027-03-14T11:00",
       "2027-03-13T22:00:00-05:00"},
      {"America/New_York",
       {2027, 11, 5, 20, 0, 0},
       std::nullopt,
       2,
       {11, 0},
       "2027-11-05T20:00",
       "2027-11-07T11:00",
       "2027-11-05T20:00:00-04:00"},
      // A leap day, and keys across the year's end.
      {"Europe/Berlin",
       {2028, 2, 29, 22, 0, 0},
       std::nullopt,
       2,
       {12, 0},
       "2028-02-29T22:00",
       "2028-03-02T12:00",
       "2028-02-29T22:00:00+01:00"},
      {"America/New_York",
       {2027, 12, 31, 23, 50, 0},
       std::nullopt,
       1,
       {12, 0},
       "2027-12-31T23:50",
       "2028-01-01T12:00",
       "2027-12-31T23:50:00-05:00"},
      {"Europe/Berlin",
       {2027, 12, 31, 23, 50, 0},
       std::nullopt,
       3,
       {12, 0},
       "2027-12-31T23:50",
       "2028-01-03T12:00",
       "2027-12-31T23:50:00+01:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.now.iso());
    DeskFixture f(EncoderKind::D12C, zone(c.zone), c.now);
    f.config.check_out = c.check_out;
    Desk desk(f.config, *f.journal, EncoderKind::D12C);
    KeyRequest r{"0305", std::nullopt, std::nullopt, c.nights};
    if (c.begin) r.begin = DateTime::parse(*c.begin).value();
    const auto k = desk.key_new(r, Job{}, false);
    ASSERT_TRUE(k.has_value()) << k.error().message;
    const auto& card = std::get<GuestCard>(k->card);
    EXPECT_EQ(card.begin.iso(), c.card_begin);
    EXPECT_EQ(card.end.iso(), c.card_end);
    const Entry e = f.journal->entry(k->entry).value().value();
    EXPECT_EQ(e.begin->iso(), c.card_begin);
    EXPECT_EQ(e.end->iso(), c.card_end);
    EXPECT_EQ(e.time, c.journalled);
  }
}

TEST_F(HotelKeys, OneMomentIsADifferentDayInEachHotel) {
  const util::Instant at = utc({2027, 3, 28, 0, 30, 0});
  const struct {
    const char* zone;
    const char* begin;
    const char* end;
  } cases[] = {
      {"Europe/Berlin", "2027-03-28T01:30", "2027-03-29T12:00"},
      {"America/New_York", "2027-03-27T20:30", "2027-03-28T12:00"},
      {"UTC", "2027-03-28T00:30", "2027-03-29T12:00"},
  };
  for (const auto& c : cases) {
    DeskFixture f(EncoderKind::D12C, zone(c.zone), CalendarTime{});
    f.clock->set(at);
    Desk desk(f.config, *f.journal, EncoderKind::D12C);
    const auto k = desk.key_new({"0305", std::nullopt, std::nullopt, 1}, Job{}, false);
    ASSERT_TRUE(k.has_value()) << k.error().message;
    EXPECT_EQ(std::get<GuestCard>(k->card).begin.iso(), c.begin) << c.zone;
    EXPECT_EQ(std::get<GuestCard>(k->card).end.iso(), c.end) << c.zone;
  }
}

}  // namespace
}  // namespace kelbra::desk::test
