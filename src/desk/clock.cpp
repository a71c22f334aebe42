#include "desk/clock.hpp"

#include <chrono>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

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

namespace {

// "Europe/Berlin" from a path ending in zoneinfo/Europe/Berlin.
std::string zone_of_path(const std::string& path) {
  constexpr std::string_view kZoneinfo = "zoneinfo/";
  const auto at = path.rfind(kZoneinfo);
  return at == std::string::npos ? "" : path.substr(at + kZoneinfo.size());
}

bool zone_name(const std::string& s) {
  return !s.empty() && s.size() < 64 && s.find("..") == std::string::npos &&
         std::ranges::all_of(s, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("/_+-").find(c) != std::string_view::npos; });
}

}  // namespace

std::string local_time_zone() {
  std::string tz = std::getenv("TZ") ? std::getenv("TZ") : "";
  if (tz.starts_with(':')) tz.erase(0, 1);
  if (tz.starts_with('/')) tz = zone_of_path(tz);
  // A name of the zone database; a POSIX rule ("CET-1CEST") names none.
  if (zone_name(tz) && tz.find('/') != std::string::npos) return tz;
  if (tz == "UTC" || tz == "GMT") return "UTC";
#ifndef _WIN32
  std::error_code ec;
  if (const auto target = std::filesystem::read_symlink("/etc/localtime", ec); !ec)
    if (const std::string name = zone_of_path(target.string()); zone_name(name)) return name;
  std::ifstream file("/etc/timezone");
  std::string name;
  if (std::getline(file, name) && zone_name(name)) return name;
#endif
  // The offset now, whole hours, as the database's fixed zones name it (sign inverted).
  const util::CalendarTime local = util::local_now();
  const auto now = std::chrono::system_clock::now();
  const auto utc = std::chrono::floor<std::chrono::seconds>(now);
  const auto days = std::chrono::floor<std::chrono::days>(utc);
  const std::chrono::year_month_day ymd{days};
  const std::chrono::hh_mm_ss hms{utc - days};
  const auto local_days = std::chrono::sys_days{std::chrono::year{local.year} / local.month / local.day};
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(
      (local_days + std::chrono::hours{local.hour} + std::chrono::minutes{local.minute}) -
      (std::chrono::sys_days{ymd} + hms.hours() + hms.minutes()));
  const long hours = std::lround(minutes.count() / 60.0);
  if (hours == 0) return "UTC";
  return "Etc/GMT" + std::string(hours > 0 ? "-" : "+") + std::to_string(std::labs(hours));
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
