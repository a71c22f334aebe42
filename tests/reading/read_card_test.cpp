// Reading a card: the exchange on each encoder kind, and a guest card
// composed by the library read back through the decoders.
#include <array>
#include <string>

#include "device_test.hpp"
#include "kelbra/kelbra.h"

namespace kelbra::test {
namespace {

class ReadCardTest : public DeviceTest {};

TEST_F(ReadCardTest, D12DiscardsOneReportAndWaits) {
  fake().script_read(answer("00"));
  fake().script_read(answer("00 00 01 C9"));
  std::array<char, 80> out;
  out.fill('#');
  EXPECT_EQ(ReadCard(0, out.data()), 0);
  EXPECT_EQ(trace(), "W d12  64  AA 01 E4 4F CC×60\nR d12  64  -> 0\nS 400\nR d12  64  -> 0\n");
  // Of the 64 bytes, 36 come back as 72 hex digits: the four scripted ones, then 32 fillers. The
  // terminator is at index 72, so index 73 keeps its '#'.
  EXPECT_EQ(std::string(out.data()), "000001C9" + std::string(64, 'C'));
  EXPECT_EQ(out[73], '#');
}

TEST_F(ReadCardTest, D12CReadsOnceWithoutWaiting) {
  fake().script_read(answer("00 00 01 C9"));
  std::array<char, 80> out{};
  EXPECT_EQ(ReadCard(1, out.data()), 0);
  EXPECT_EQ(trace(), "W d12c 64  AA 01 E4 4F CC×60\nR d12c 64  -> 0\n");
}

// ReadCard returns 0 once its transfers work, whatever status the card answer carries in byte 2.
// Here that is 0x00, which the decoder refuses without touching kind.
TEST_F(ReadCardTest, TheReadStatusIsLeftToTheCaller) {
  fake().script_read(answer("00 00 00"));
  std::array<char, 80> out{};
  EXPECT_EQ(ReadCard(1, out.data()), 0);
  char kind = '#';
  EXPECT_EQ(GetCardTypeByCardDataStr(out.data(), &kind), KELBRA_BAD_STATUS);
  EXPECT_EQ(kind, '#');
}

TEST_F(ReadCardTest, FailuresLeaveTheDataStringUntouched) {
  std::array<char, 80> out;
  out.fill('#');
  fake().write_result = 2;
  EXPECT_EQ(ReadCard(0, out.data()), 2);
  // Clears the write failure so that the second call gets past its command. Its discarded read
  // then succeeds and the answer read fails with 8.
  fake().reset();
  fake().script_read(answer("00"));
  fake().script_failed_read(8);
  EXPECT_EQ(ReadCard(0, out.data()), 8);
  EXPECT_EQ(std::string(out.data(), out.size()), std::string(80, '#'));
  EXPECT_EQ(ReadCard(0, nullptr), KELBRA_INVALID_ARGUMENT);
}

// The answer puts three bytes ahead of the image, so the image's 40 hex digits start at character
// 6 of the data string. The begin time lies after the end time and GuestCard still accepts it, so
// each must come back in its own place.
TEST_F(ReadCardTest, AGuestCardWrittenThenReadBackDecodesToItsArguments) {
  std::array<char, 41> image_hex{};
  ASSERT_EQ(GuestCard(1, 0x345678, 5, 0x77, 1, 0, "3912312359", "2401010000", "15999900", image_hex.data()), 0);
  // The encoder answers with status 0x01 and the image it was given.
  fake().script_read(answer("00 00 01 " + std::string(image_hex.data())));
  std::array<char, 73> data{};
  ASSERT_EQ(ReadCard(1, data.data()), 0);
  char kind = 0;
  std::array<char, 11> begin{}, end{};
  std::array<char, 9> lock{};
  EXPECT_EQ(GetCardTypeByCardDataStr(data.data(), &kind), 0);
  EXPECT_EQ(GetGuestLockNoByCardDataStr(0, data.data(), lock.data()), 0);
  EXPECT_EQ(GetGuestSTimeByCardDataStr(0, data.data(), begin.data()), 0);
  EXPECT_EQ(GetGuestETimeByCardDataStr(0, data.data(), end.data()), 0);
  EXPECT_EQ(kind, '6');
  EXPECT_STREQ(lock.data(), "15999900");
  EXPECT_STREQ(begin.data(), "3912312359");
  EXPECT_STREQ(end.data(), "2401010000");
}

}  // namespace
}  // namespace kelbra::test
