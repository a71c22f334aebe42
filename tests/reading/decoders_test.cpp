// The card-data-string and record decoders: exact outputs, exact sizes
// written, and what they refuse.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <functional>
#include <string>

#include "kelbra/kelbra.h"

namespace {

// Read status 0x01, then the guest image (begin 2506151430, end 2612312359,
// lock 01020304), then further encoder bytes.
const std::string kGuest =
    "000001C9341678048382017765067B9E1CFDFBCCCCCCCC"
    "00000000000012345678AABBCC";

// Takes the string by value, so the shared kGuest stays unchanged and calls can be nested to alter
// several characters.
std::string with(std::string s, std::size_t at, char c) {
  s[at] = c;
  return s;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Runs a decoder into a guarded buffer; returns result and the whole buffer.
struct Decoded {
  int32_t result;
  std::string buffer;
};
// The buffer is returned with its full 16-byte length, so embedded NULs and the untouched '#'
// guards remain visible. Comparing it as a C string would hide a write past the terminator.
Decoded decode(const std::function<int32_t(char*)>& decoder) {
  std::array<char, 16> out;
  out.fill('#');
  const int32_t r = decoder(out.data());
  return {r, std::string(out.data(), out.size())};
}

Decoded kind_of(const std::string& s) {
  return decode([&](char* o) { return GetCardTypeByCardDataStr(s.c_str(), o); });
}
Decoded lock_of(const std::string& s) {
  return decode([&](char* o) { return GetGuestLockNoByCardDataStr(99, s.c_str(), o); });
}
Decoded begin_of(const std::string& s) {
  return decode([&](char* o) { return GetGuestSTimeByCardDataStr(0, s.c_str(), o); });
}
Decoded end_of(const std::string& s) {
  return decode([&](char* o) { return GetGuestETimeByCardDataStr(0, s.c_str(), o); });
}

// Has the same length as the buffer in decode, so equality means that not one byte was written,
// not even a NUL.
const std::string kUntouched(16, '#');

TEST(CardDataDecoders, GuestCardDecodesToWhatWasWritten) {
  // Changing character 4 turns the status pair 01 into 21 and must still decode: the status test
  // looks at character 5 alone. The lower-case copy shows that hex digits are accepted in either
  // case.
  for (const std::string& s : {kGuest, lower(kGuest), with(kGuest, 4, '2')}) {
    EXPECT_EQ(kind_of(s).result, 0);
    EXPECT_EQ(kind_of(s).buffer, "6" + std::string(15, '#')) << "exactly one byte";
    // The literal contains a NUL, so its length of 16 must be given or the string would end after
    // the lock number. The kind above differs in that it is a single character with no terminator.
    EXPECT_EQ(lock_of(s).buffer, std::string("01020304\0#######", 16));
    EXPECT_EQ(begin_of(s).buffer, std::string("2506151430\0#####", 16));
    EXPECT_EQ(end_of(s).buffer, std::string("2612312359\0#####", 16));
  }
}

TEST(CardDataDecoders, StatusOtherThanOneIsRefusedUntouched) {
  const std::string s = with(kGuest, 5, '2');
  for (const auto& d : {kind_of(s), lock_of(s), begin_of(s), end_of(s)}) {
    EXPECT_EQ(d.result, KELBRA_BAD_STATUS);
    EXPECT_EQ(d.buffer, kUntouched);
  }
}

TEST(CardDataDecoders, OnlyTheLockDecoderInsistsOnAGuestCard) {
  // Character 24 is the card kind, 6 in kGuest. Changing it to 7 leaves the date characters from
  // 26 onward as they were, so the begin time still decodes.
  const std::string check_out = with(kGuest, 24, '7');
  EXPECT_EQ(lock_of(check_out).result, KELBRA_NOT_GUEST_CARD);
  EXPECT_EQ(lock_of(check_out).buffer, kUntouched);
  EXPECT_EQ(begin_of(check_out).buffer, std::string("2506151430\0#####", 16));
  EXPECT_EQ(kind_of(check_out).buffer[0], '7');
  // The kind character is copied as it stands, lower case included.
  EXPECT_EQ(kind_of(with(kGuest, 24, 'f')).buffer[0], 'f');
  // The status test comes first.
  EXPECT_EQ(lock_of(with(check_out, 5, '0')).result, KELBRA_BAD_STATUS);
}

struct TimeCase {
  const char* packed;  // six hex characters
  const char* text;
};
class DateTimeDecoding : public ::testing::TestWithParam<TimeCase> {};
// The three bytes hold, from the top bit down, a 4-bit year, 4-bit month, 5-bit day, 5-bit hour
// and 6-bit minute. 067B9E splits into 0, 6, 15, 14 and 30, which prints as 2506151430 because
// year value 0 stands for 25.
TEST_P(DateTimeDecoding, TakesTheOverlappingFieldsApart) {
  std::string s = kGuest;
  // The begin time occupies characters 26 to 31; the end time follows directly at 32.
  s.replace(26, 6, GetParam().packed);
  EXPECT_EQ(begin_of(s).buffer.substr(0, 11), std::string(GetParam().text) + '\0');
}
// The year value wraps: 0 gives 25, 1 gives 26, E gives 39, and F gives 24. Fields are not checked
// against the calendar, so month 15 and hour 31 are printed as they come.
INSTANTIATE_TEST_SUITE_P(Examples, DateTimeDecoding,
                         ::testing::Values(TimeCase{"067B9E", "2506151430"}, TimeCase{"1CFDFB", "2612312359"},
                                           TimeCase{"F10800", "2401010000"}, TimeCase{"E10800", "3901010000"},
                                           TimeCase{"0F0800", "2515010000"},
                                           // All bits set: year 24, month 15, day 31, hour 31, minute 63.
                                           TimeCase{"FFFFFF", "2415313163"}, TimeCase{"ffffff", "2415313163"}));

TEST(CardDataDecoders, PairsBeyondNineUseTheCharactersAfterNine) {
  std::string s = kGuest;
  // A field is printed as tens and units, each added to the character '0'. For 127 the tens are
  // 12, and '0' + 12 is '<', followed by 7. The fields stand in reverse order in the string, so
  // characters 18 and 19 supply the second pair of the output.
  s.replace(18, 2, "7F");  // image byte 6: field value 127
  EXPECT_EQ(lock_of(s).buffer.substr(0, 8), "01<70304");
}

TEST(CardDataDecoders, FirstLockFieldAbove15KeepsOnlyItsLowNibble) {
  std::string s = kGuest;
  // 20 is 0x14, whose low nibble is 4, so the decoder returns 04 and the original 20 cannot be
  // recovered.
  s.replace(20, 2, "04");  // a first field of 20 was stored as its low nibble
  EXPECT_EQ(lock_of(s).buffer.substr(0, 8), "04020304");
}

struct ShortCase {
  std::size_t length;  // where the NUL stands
  bool kind_ok, begin_ok, end_ok;
};
class ShortDataString : public ::testing::TestWithParam<ShortCase> {};
TEST_P(ShortDataString, EndingBeforeTheLastCharacterReadIsRefused) {
  const std::string s = kGuest.substr(0, GetParam().length);
  EXPECT_EQ(kind_of(s).result, GetParam().kind_ok ? 0 : KELBRA_BAD_STATUS);
  // The lock digits end at character 21, but the lock decoder must also read the kind at 24, so it
  // needs the same minimum length as the kind decoder.
  EXPECT_EQ(lock_of(s).result, GetParam().kind_ok ? 0 : KELBRA_BAD_STATUS);
  EXPECT_EQ(begin_of(s).result, GetParam().begin_ok ? 0 : KELBRA_BAD_STATUS);
  EXPECT_EQ(end_of(s).result, GetParam().end_ok ? 0 : KELBRA_BAD_STATUS);
  if (!GetParam().kind_ok) {
    EXPECT_EQ(kind_of(s).buffer, kUntouched);
  }
  if (!GetParam().end_ok) {
    EXPECT_EQ(end_of(s).buffer, kUntouched);
  }
}
// The lengths sit on both sides of each limit. The kind is at index 24 and needs 25 characters,
// the begin time ends at 31 and needs 32, and the end time ends at 37 and needs 38.
INSTANTIATE_TEST_SUITE_P(Lengths, ShortDataString,
                         ::testing::Values(ShortCase{0, false, false, false}, ShortCase{24, false, false, false},
                                           ShortCase{25, true, false, false}, ShortCase{31, true, false, false},
                                           ShortCase{32, true, true, false}, ShortCase{37, true, true, false},
                                           ShortCase{38, true, true, true}));

TEST(CardDataDecoders, NullPointersAreRefused) {
  char out[16];
  EXPECT_EQ(GetCardTypeByCardDataStr(nullptr, out), KELBRA_INVALID_ARGUMENT);
  EXPECT_EQ(GetCardTypeByCardDataStr(kGuest.c_str(), nullptr), KELBRA_INVALID_ARGUMENT);
  EXPECT_EQ(GetGuestLockNoByCardDataStr(0, nullptr, out), KELBRA_INVALID_ARGUMENT);
  EXPECT_EQ(GetGuestSTimeByCardDataStr(0, kGuest.c_str(), nullptr), KELBRA_INVALID_ARGUMENT);
  EXPECT_EQ(GetGuestETimeByCardDataStr(0, nullptr, out), KELBRA_INVALID_ARGUMENT);
  EXPECT_EQ(GetOpenRecordByDataStr(nullptr, out), KELBRA_INVALID_ARGUMENT);
}

struct RecordCase {
  std::string text;
  const char* time;
};
class RecordTime : public ::testing::TestWithParam<RecordCase> {};
// The result is 13 characters: the mark 5, the ten date and time digits, and two digits of
// seconds. With the NUL that makes 14 bytes, so two guards remain of the 16.
TEST_P(RecordTime, MarkDateTimeAndSeconds) {
  const auto d = decode([&](char* o) { return GetOpenRecordByDataStr(GetParam().text.c_str(), o); });
  EXPECT_EQ(d.result, 0);
  EXPECT_EQ(d.buffer, std::string(GetParam().time) + '\0' + "##");
}
// Seconds are stored halved in the low five bits of the eighth byte: 17 is 23 and gives 46, while
// FF keeps 31 and gives 62. The third and fourth texts have exactly 16 characters, which shows
// that nothing beyond them is required.
INSTANTIATE_TEST_SUITE_P(Examples, RecordTime,
                         ::testing::Values(RecordCase{"55010203067B9E17" + std::string(58, '0'), "5250615143046"},
                                           RecordCase{"55010203067B9EFF" + std::string(58, '0'), "5250615143062"},
                                           RecordCase{"55010203067B9E00", "5250615143000"},
                                           RecordCase{"55010203067b9e17", "5250615143046"}));

TEST(RecordTime, ShorterThanSixteenCharactersIsRefused) {
  // This text has 15 characters, so the second digit of the seconds byte is absent and the whole
  // record is refused, although its date part is complete.
  const auto d = decode([](char* o) { return GetOpenRecordByDataStr("55010203067B9E1", o); });
  EXPECT_EQ(d.result, KELBRA_BAD_STATUS);
  EXPECT_EQ(d.buffer, kUntouched);
}

}  // namespace
