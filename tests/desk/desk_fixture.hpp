// A desk on a fresh journal in its own temporary folder, with a fixed clock.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "desk/desk.hpp"

namespace kelbra::desk::test {

// 2026-03-10 09:15:30 in Europe/Berlin: the desk's now in every test.
inline LocalTime fixed_now() { return {2026, 3, 10, 9, 15, 30}; }
inline util::TimeZone hotel_zone() { return util::TimeZone::named("Europe/Berlin").value(); }

class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Three rooms: 0101, 0305 (lock 0103-0005), 1204.
std::vector<Room> three_rooms();

struct DeskFixture {
  explicit DeskFixture(EncoderKind kind = EncoderKind::D12C) : DeskFixture(kind, hotel_zone(), fixed_now()) {}
  // A hotel in `zone` whose wall clock shows `now`.
  DeskFixture(EncoderKind kind, const util::TimeZone& zone, const LocalTime& now);
  TempFolder folder;
  Config config;
  std::unique_ptr<util::SetClock> clock;
  std::unique_ptr<Journal> journal;
  std::unique_ptr<Desk> desk;
};

}  // namespace kelbra::desk::test
