// Calls from many threads at once: every card builder on sixteen threads, each
// drawing the single-thread pseudo-random sequence; the decoders and the hex
// codec on sixteen threads, each getting the single-thread answers. Under
// ThreadSanitizer these also prove that the library shares nothing between calls.
#include "threads.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "device_operations.hpp"
#include "fake_encoder.hpp"
#include "kelbra/kelbra.h"

namespace kelbra::test {
namespace {

constexpr int kThreads = 16;
constexpr int kRounds = 20;

// Runs work on kThreads threads started together; returns what each produced.
std::vector<std::string> on_threads(std::string (*work)()) {
  std::vector<std::string> seen(kThreads);
  std::vector<std::thread> threads;
  for (auto& s : seen) threads.emplace_back([&s, work] { s = work(); });
  for (auto& t : threads) t.join();
  return seen;
}

// Every builder of the device table, round after round: the hex texts in order.
std::string every_card() {
  std::string texts;
  for (int round = 0; round < kRounds; ++round)
    for (const DeviceOperation& op : device_operations()) {
      if (op.out_size != KELBRA_CARD_HEX_SIZE) continue;
      std::array<char, KELBRA_CARD_HEX_SIZE> out{};
      if (op.call(op.encoder_kind, out.data()) != 0) return "failed: " + op.name;
      texts.append(out.data()).push_back('\n');
    }
  return texts;
}

TEST(Threads, SixteenThreadsComposingEveryKindEachSeeTheSingleThreadSequence) {
  FakeEncoder::get().reset();
  const std::string single = on_new_thread(every_card);
  ASSERT_EQ(single.find("failed"), std::string::npos) << single;
  for (const std::string& s : on_threads(every_card)) EXPECT_EQ(s, single);
}

// Every decoder and both conversions over a set of card data strings and
// record texts, each result and output appended to one text.
std::string decode_everything() {
  static const char* const kTexts[] = {
      "000001C9341678048382017765067B9E1CFDFBCCCCCCCC00000000000012345678AABBCC",
      "000001c9341678048382017765067b9e1cfdfbcccccccc00000000000012345678aabbcc",
      "000021C9341678048382017765067B9E1CFDFBCCCCCCCC00000000000012345678AABBCC",
      "000001C93416780483820177A5067B9E1CFDFBCCCCCCCC",
      "000001C9341678048382017765067B9E1CFDF",
      "55010203067B9E17CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC00",
      "\xFF\x80zz01G",
      "",
  };
  std::string all;
  char out[KELBRA_RECORDS_SIZE];
  const auto add = [&](int32_t result, std::size_t size) {
    all += std::to_string(result) + ':';
    if (result == 0) all.append(out, size);
    all += '|';
  };
  for (int round = 0; round < kRounds; ++round)
    for (const char* t : kTexts) {
      add(GetCardTypeByCardDataStr(t, out), KELBRA_KIND_SIZE);
      add(GetGuestLockNoByCardDataStr(0, t, out), KELBRA_LOCK_NO_SIZE);
      add(GetGuestSTimeByCardDataStr(0, t, out), KELBRA_DATE_TIME_SIZE);
      add(GetGuestETimeByCardDataStr(0, t, out), KELBRA_DATE_TIME_SIZE);
      add(GetOpenRecordByDataStr(t, out), KELBRA_RECORD_TIME_SIZE);
      const auto n = static_cast<int32_t>(std::strlen(t));
      uint8_t bytes[64] = {};
      all += std::to_string(a_hex(t, bytes, n & ~1)) + ':';
      all += std::to_string(hex_a(reinterpret_cast<const uint8_t*>(t), out, n));
      all.append(out, static_cast<std::size_t>(2 * n + 1));
    }
  return all;
}

TEST(Threads, DecodersAndCodecOnSixteenThreadsGiveTheSingleThreadAnswers) {
  const std::string single = decode_everything();
  ASSERT_NE(single.find("0:6|"), std::string::npos) << "the guest string decodes";
  for (const std::string& s : on_threads(decode_everything)) EXPECT_EQ(s, single);
}

}  // namespace
}  // namespace kelbra::test
