#include "desk_fixture.hpp"

#include <atomic>
#include <chrono>

namespace kelbra::desk::test {

TempFolder::TempFolder() {
  // The counter keeps names apart when two folders are made within one clock tick.
  static std::atomic<int> n{0};
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  path_ = std::filesystem::temp_directory_path() /
          ("kelbra-desk-test-" + std::to_string(stamp) + "-" + std::to_string(n++));
  std::filesystem::create_directories(path_);
}

TempFolder::~TempFolder() {
  // With an error code the removal does not throw, which in a destructor would end the program.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::vector<Room> three_rooms() {
  return {{"0101", LockNumber::parse("0101-0001").value(), "Main", "1"},
          {"0305", LockNumber::parse("0103-0005").value(), "Main", "3"},
          {"1204", LockNumber::parse("0112-0004").value(), "Annex", "12"}};
}

DeskFixture::DeskFixture(EncoderKind kind, const util::TimeZone& zone, const LocalTime& now)
    : clock(std::make_unique<util::SetClock>(zone, now)) {
  config.site = SiteCode::make(3413624).value();
  config.workstation = "FRONT1";
  config.journal = (folder.path() / "journal.sqlite").string();
  config.time_zone = zone;
  // These desks write at once, as they always did: the device traffic of a
  // write is what they test; the wait for a card has its own (card_wait_test).
  config.card_wait_seconds = 0;
  auto j = Journal::open(config.journal, *clock);
  if (!j) throw std::runtime_error(j.error().message);
  journal = std::move(*j);
  const auto rooms = three_rooms();
  if (!journal->import_rooms(rooms, false)) throw std::runtime_error("rooms");
  desk = std::make_unique<Desk>(config, *journal, kind);
}

}  // namespace kelbra::desk::test
