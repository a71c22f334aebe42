// The hex codec through its exports: the exact bytes written, including what
// is left alone on failure.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstring>
#include <string>

#include "kelbra/kelbra.h"

namespace {

// The encoder writes hex digits and a NUL, so a '#' still in place marks a character it did not
// touch.
constexpr char kUntouched = '#';

// Takes all 16 characters, past the NUL, so that comparisons cover the terminator and the tail.
std::string as_text(const std::array<char, 16>& buf) { return std::string(buf.data(), buf.size()); }

TEST(HexA, EncodesUpperCaseHighNibbleFirst) {
  const uint8_t bytes[] = {0x00, 0x9F, 0xA0, 0xFF};
  std::array<char, 16> out;
  out.fill(kUntouched);
  EXPECT_EQ(hex_a(bytes, out.data(), 4), 1);
  // Eight digits, the NUL at index 8 and seven untouched characters; the explicit length keeps the
  // NUL inside the literal.
  EXPECT_EQ(as_text(out), std::string("009FA0FF\0#######", 16));
}

TEST(HexA, CountUsesItsLow16Bits) {
  const uint8_t bytes[] = {0x00, 0x9F, 0xA0, 0xFF};
  std::array<char, 16> out;
  out.fill(kUntouched);
  // 0x10004 has 4 in its low 16 bits.
  EXPECT_EQ(hex_a(bytes, out.data(), 0x10004), 1);
  EXPECT_STREQ(out.data(), "009FA0FF");
}

TEST(HexA, ZeroCountWritesOnlyTheTerminator) {
  std::array<char, 16> out;
  out.fill(kUntouched);
  const uint8_t none[1] = {0};
  EXPECT_EQ(hex_a(none, out.data(), 0), 1);
  EXPECT_EQ(as_text(out), std::string("\0###############", 16));
}

TEST(HexA, LargestCountEncodesEveryByte) {
  std::vector<uint8_t> bytes(16384);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  std::string out(2 * bytes.size() + 2, kUntouched);
  EXPECT_EQ(hex_a(bytes.data(), out.data(), 16384), 1);
  // Byte 16383 has the value 0xFF, and its digits stand at 32766 and 32767, followed by the NUL
  // and one untouched character.
  EXPECT_EQ(out.substr(32766, 4), std::string("FF\0#", 4));
  EXPECT_EQ(out.substr(0, 6), "000102");
}

class HexARefuses : public ::testing::TestWithParam<int32_t> {};
TEST_P(HexARefuses, CountsOutOfRangeWriteNothing) {
  const uint8_t bytes[4] = {1, 2, 3, 4};
  std::array<char, 16> out;
  out.fill(kUntouched);
  EXPECT_EQ(hex_a(bytes, out.data(), GetParam()), 0);
  EXPECT_EQ(as_text(out), std::string(16, kUntouched));
}
// Taken as unsigned 16-bit values these all exceed 16384: -1 becomes 0xFFFF and 0x18000 becomes
// 0x8000.
INSTANTIATE_TEST_SUITE_P(Counts, HexARefuses, ::testing::Values(-1, -4, 0xFFFF, 16385, 0x7FFF, 0x18000));

TEST(HexA, RefusesNullPointers) {
  const uint8_t bytes[1] = {1};
  char out[4] = "##";
  EXPECT_EQ(hex_a(nullptr, out, 1), 0);
  EXPECT_EQ(hex_a(bytes, nullptr, 1), 0);
  EXPECT_STREQ(out, "##");
}

// The count is in text characters, two for each output byte.
struct AHexCase {
  const char* text;
  int32_t count;
  int16_t result;
  std::vector<uint8_t> expected;  // the whole 8-byte output buffer afterwards
};

class AHex : public ::testing::TestWithParam<AHexCase> {};
TEST_P(AHex, ConvertsAndKeepsWhatCameBeforeAFailure) {
  const AHexCase& c = GetParam();
  std::vector<uint8_t> out(8, 0xEE);
  EXPECT_EQ(a_hex(c.text, out.data(), c.count), c.result);
  EXPECT_EQ(out, c.expected);
}
INSTANTIATE_TEST_SUITE_P(Cases, AHex,
                         ::testing::Values(AHexCase{"c9aB", 4, 1, {0xC9, 0xAB, 0x00, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
                                           AHexCase{"C9G0", 4, 0, {0xC9, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
                                           AHexCase{"0G", 2, 0, {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
                                           AHexCase{"", 0, 1, {0x00, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
                                           // Stops at the NUL and keeps every whole byte before it.
                                           AHexCase{"0102", 128, 0, {0x01, 0x02, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
                                           AHexCase{"010", 128, 0, {0x01, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
                                           AHexCase{
                                               "0102", 0x10004, 1, {0x01, 0x02, 0x00, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
                                           // Bytes from 0x80 up are not folded into letters.
                                           AHexCase{"\xE1"
                                                    "1",
                                                    2,
                                                    0,
                                                    {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
                                           // Odd, negative and too large counts are refused untouched.
                                           AHexCase{"012", 3, 0, {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
                                           AHexCase{"01", -2, 0, {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
                                           AHexCase{"01", 32768, 0, {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}}));

TEST(AHex, ReadsAFull72CharacterCardStringWithALargerCount) {
  const std::string text = "000001C9341678048382017765067B9E1CFDFBCCCCCCCC" + std::string(26, 'A');
  ASSERT_EQ(text.size(), 72u);
  // 128 characters would give 64 bytes and a closing zero, hence 65.
  std::vector<uint8_t> out(65, 0xEE);
  // The NUL after character 72 ends the conversion with result 0, yet the 36 bytes before it,
  // indexes 0 to 35, are stored.
  EXPECT_EQ(a_hex(text.c_str(), out.data(), 128), 0);
  EXPECT_EQ(out[3], 0xC9);
  EXPECT_EQ(out[35], 0xAA);
  EXPECT_EQ(out[36], 0xEE);
}

TEST(AHex, RoundTripsEveryByteValue) {
  std::array<uint8_t, 256> bytes;
  for (int i = 0; i < 256; ++i) bytes[i] = static_cast<uint8_t>(i);
  std::array<char, 513> text;
  ASSERT_EQ(hex_a(bytes.data(), text.data(), 256), 1);
  std::array<uint8_t, 257> back{};
  ASSERT_EQ(a_hex(text.data(), back.data(), 512), 1);
  EXPECT_EQ(0, std::memcmp(back.data(), bytes.data(), 256));
}

// Long texts go through in blocks: a bad character anywhere must still stop
// the conversion at its own pair, keep every byte before it and touch nothing
// after, in either case of digits.
TEST(AHex, StopsAtTheFirstBadCharacterWhereverItStandsInALongText) {
  std::array<uint8_t, 150> bytes;
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 73 + 5);
  std::array<char, 301> text;
  ASSERT_EQ(hex_a(bytes.data(), text.data(), 150), 1);
  for (std::size_t i = 0; i < 300; i += 3)
    text[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));

  std::array<uint8_t, 151> all;
  all.fill(0xEE);
  ASSERT_EQ(a_hex(text.data(), all.data(), 300), 1);
  EXPECT_EQ(0, std::memcmp(all.data(), bytes.data(), bytes.size()));
  EXPECT_EQ(all[150], 0);

  for (const char bad : {'g', 'G', '/', ':', '@', '`', ' ', '\x80', '\xFF', '\0'}) {
    for (std::size_t at = 0; at < 300; ++at) {
      std::array<char, 301> damaged = text;
      damaged[at] = bad;
      std::array<uint8_t, 151> out;
      out.fill(0xEE);
      ASSERT_EQ(a_hex(damaged.data(), out.data(), 300), 0) << at;
      const std::size_t kept = at / 2;
      ASSERT_EQ(0, std::memcmp(out.data(), bytes.data(), kept)) << "bad character at " << at;
      for (std::size_t k = kept; k < out.size(); ++k) ASSERT_EQ(out[k], 0xEE) << "bad character at " << at;
    }
  }
}

TEST(Identity, VersionAndTestValue) {
  std::array<char, 24> out;
  out.fill(kUntouched);
  EXPECT_EQ(GetDLLVersion(out.data()), 0);
  // The text has 18 characters, so the NUL is at 18 and the '#' at 19.
  EXPECT_EQ(std::string(out.data(), 20), std::string("Kelmut-V9-20250105\0#", 20));
  EXPECT_EQ(kelTest(), 2011);
  EXPECT_EQ(GetDLLVersion(nullptr), KELBRA_INVALID_ARGUMENT);
}

}  // namespace
