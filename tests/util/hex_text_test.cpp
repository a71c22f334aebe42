// The codec's text forms that the service and the tool use: lower-case text,
// and whole texts read exactly or refused.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "util/hex.hpp"

namespace kelbra::hex {
namespace {

TEST(HexText, LowerCaseTextOfEveryByteValue) {
  std::array<std::uint8_t, 256> all{};
  for (std::size_t b = 0; b < all.size(); ++b) all[b] = static_cast<std::uint8_t>(b);
  const std::string lower = lower_text(all);
  ASSERT_EQ(lower.size(), 512u);
  for (std::size_t b = 0; b < all.size(); ++b) {
    char expected[3];
    std::snprintf(expected, sizeof expected, "%02x", static_cast<unsigned>(b));
    EXPECT_EQ(lower.substr(2 * b, 2), expected) << b;
  }
  // And back, through either case.
  EXPECT_EQ(bytes_of(lower), std::vector<std::uint8_t>(all.begin(), all.end()));
  EXPECT_EQ(bytes_of(text(all)), std::vector<std::uint8_t>(all.begin(), all.end()));
}

struct Refused {
  const char* text;
  const char* why;
};

class HexTextRefuses : public ::testing::TestWithParam<Refused> {};

TEST_P(HexTextRefuses, AnythingButWholePairsOfDigits) {
  EXPECT_EQ(bytes_of(GetParam().text), std::nullopt) << GetParam().why;
  std::array<std::uint8_t, 2> two{};
  EXPECT_FALSE(read_exactly(GetParam().text, two)) << GetParam().why;
}

INSTANTIATE_TEST_SUITE_P(Texts, HexTextRefuses,
                         ::testing::Values(Refused{"abc", "an odd count"}, Refused{"0g12", "a letter past f"},
                                           Refused{"12 4", "a space"}, Refused{"1-34", "a sign"},
                                           Refused{"0x12", "a prefix"},
                                           Refused{"12\xc3\xa9", "a letter beyond ASCII"}));

TEST(HexText, ReadExactlyWantsTheSizeItFills) {
  std::array<std::uint8_t, 2> two{};
  EXPECT_TRUE(read_exactly("a0FF", two));
  EXPECT_EQ(two, (std::array<std::uint8_t, 2>{0xA0, 0xFF}));
  EXPECT_FALSE(read_exactly("a0", two));
  EXPECT_FALSE(read_exactly("a0ff00", two));
  EXPECT_EQ(bytes_of(""), std::vector<std::uint8_t>{});
}

}  // namespace
}  // namespace kelbra::hex
