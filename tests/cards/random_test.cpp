// The per-thread pseudo-random sequence: where it starts, who advances it and
// that threads do not share it.
#include <array>
#include <string>
#include <thread>
#include <vector>

#include "device_test.hpp"
#include "kelbra/kelbra.h"
#include "threads.hpp"
#include "worked_values.hpp"

namespace kelbra::test {
namespace {

using worked::kSite;

// The seven pseudo-random bytes of a check-out card, as hex text.
std::string check_out_draws() {
  // Room for 40 hex digits and the terminating NUL.
  std::array<char, 41> out{};
  CheckOutCard(0, kSite, 5, 0x77, "2506151430", out.data());
  const std::string h(out.data());
  // Byte i of the card starts at character 2 * i, so these are bytes 4 to 7 followed by bytes 13
  // to 15, in the order they are drawn.
  return h.substr(8, 8) + h.substr(26, 6);
}

class RandomSequence : public DeviceTest {};

TEST_F(RandomSequence, EveryThreadStartsAtTheSamePlace) {
  const auto first = on_new_thread(check_out_draws);
  const auto second = on_new_thread([] {
    // The first call has its own statement because the operands of + may be evaluated in either
    // order, which could swap the two groups of seven draws.
    std::string s = check_out_draws();
    return s + check_out_draws();
  });
  EXPECT_EQ(first, "2923BE84E16CD6");
  EXPECT_EQ(second, "2923BE84E16CD6AE529049F1F1BB");
}

TEST_F(RandomSequence, KindsWithoutRandomBytesLeaveTheSequenceAlone) {
  // All the builders and the final check-out card must run on one new thread: the sequence belongs
  // to the thread, and a fresh one is known to start at 29. A single draw by any of the six
  // builders would shift the result to start at 23.
  const auto draws = on_new_thread([] {
    std::array<char, 41> o{};
    GuestCard(0, kSite, 5, 1, 0, 0, "2506151430", "2612312359", "01020304", o.data());
    GuestCard1(0, kSite, 5, 1, 0, 0, "2506151430", "2612312359", "01020304", o.data());
    GuestCard2(0, kSite, 5, 1, 0, 0, "2506151430", "2612312359", "01020304", o.data());
    GroupCard(0, kSite, 5, 1, 0, 3, 0x44, "2506151430", "0830", "2612312359", 0x55, o.data());
    FloorCard(0, kSite, 5, 1, 0, 3, 0x44, "2506151430", "0830", "2612312359", "0709", o.data());
    CardErase(0, kSite, o.data());
    return check_out_draws();
  });
  EXPECT_EQ(draws, "2923BE84E16CD6");
}

TEST_F(RandomSequence, EachKindDrawsItsOwnNumberOfBytes) {
  // After a kind that draws n bytes, the next emergency card's byte 6 is draw n + 1.
  const std::array<uint8_t, 8> sequence = {0x29, 0x23, 0xBE, 0x84, 0xE1, 0x6C, 0xD6, 0xAE};
  struct Case {
    const char* name;
    void (*build)(char*);
    int draws;
  };
  const Case cases[] = {
      {"emergency", [](char* o) { EmergencyCard(0, kSite, 5, 1, 0, 3, 0x44, "2506151430", "0830", "2612312359", o); },
       1},
      {"master", [](char* o) { MasterCard(0, kSite, 5, 1, 0, 3, 0x44, "2506151430", "0830", "2612312359", o); }, 1},
      {"building",
       [](char* o) { BuildingCard(0, kSite, 5, 1, 0, 3, 0x44, "2506151430", "0830", "2612312359", "07", o); }, 1},
      {"reset", [](char* o) { ResetCard(0, kSite, 5, 1, 0, 0, "2506151430", o); }, 3},
      {"close", [](char* o) { CloseCard(0, kSite, 5, 1, "2506151430", o); }, 3},
      {"room-set", [](char* o) { RoomSetCard(0, kSite, 5, 1, 3, "2506151430", "01020304", o); }, 3},
      {"limit", [](char* o) { LimitCard(0, kSite, 5, 1, "2506151430", reinterpret_cast<const uint8_t*>("WXYZ"), o); },
       3},
      {"group-set", [](char* o) { GroupSetCard(0, kSite, 5, 1, "2506151430", 1, 2, o); }, 5},
      {"record", [](char* o) { RecordCard(0, kSite, 5, 1, 0x11, "2506151430", o); }, 6},
      {"time-set", [](char* o) { TimeSetCard(0, kSite, 5, 1, 3, "2506151430", o); }, 6},
  };
  for (const Case& c : cases) {
    const std::string byte6 = on_new_thread([&] {
      std::array<char, 41> o{};
      c.build(o.data());
      EmergencyCard(0, kSite, 5, 1, 0, 3, 0x44, "2506151430", "0830", "2612312359", o.data());
      return std::string(o.data()).substr(12, 2);
    });
    char expected[3];
    std::snprintf(expected, sizeof expected, "%02X", sequence[c.draws]);
    EXPECT_EQ(byte6, expected) << c.name;
  }
}

TEST_F(RandomSequence, SixteenThreadsAtOnceEachSeeTheSingleThreadSequence) {
  const std::string single = on_new_thread([] {
    std::string s;
    for (int i = 0; i < 50; ++i) s += check_out_draws();
    return s;
  });
  // Sized before any thread starts, so the references the threads hold stay valid. Each thread
  // appends to its own string, and the strings are compared only after every join, so no lock is
  // needed here.
  std::vector<std::string> seen(16);
  std::vector<std::thread> threads;
  for (auto& s : seen)
    threads.emplace_back([&s] {
      for (int i = 0; i < 50; ++i) s += check_out_draws();
    });
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, single);
  // The baseline thread counts too: 1 + 16 threads with 50 cards each make 850 writes, and none
  // may be lost when threads write at once.
  EXPECT_EQ(fake().writes().size(), 17u * 50u);
}

}  // namespace
}  // namespace kelbra::test
