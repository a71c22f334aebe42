// The field encodings against their worked values.
#include "cards/fields.hpp"

#include <gtest/gtest.h>

#include <climits>

namespace kelbra::cards {
namespace {

struct SiteCase {
  std::int32_t site_code;
  SiteBytes bytes;
};
class SiteCodeSplit : public ::testing::TestWithParam<SiteCase> {};
TEST_P(SiteCodeSplit, TruncatesLikeSigned32BitDivision) {
  EXPECT_EQ(split_site_code(GetParam().site_code), GetParam().bytes);
}
INSTANTIATE_TEST_SUITE_P(Values, SiteCodeSplit,
                         ::testing::Values(SiteCase{0x345678, {0x34, 0x16, 0x78}}, SiteCase{16384, {0x00, 0x00, 0x00}},
                                           SiteCase{65535, {0x00, 0x3F, 0xFF}}, SiteCase{INT32_MAX, {0xFF, 0x3F, 0xFF}},
                                           SiteCase{19680800, {0x2C, 0x0E, 0x20}}, SiteCase{-1, {0x00, 0x00, 0xFF}},
                                           SiteCase{-256, {0x00, 0xFF, 0x00}}, SiteCase{-70000, {0xFF, 0xEF, 0x90}},
                                           SiteCase{INT32_MIN, {0x00, 0x00, 0x00}}));

TEST(TwoDigit, IsModulo256OverUnsignedCharacterCodes) {
  EXPECT_EQ(two_digit("07"), 7);
  EXPECT_EQ(two_digit("99"), 99);
  // Non-digits are computed, not refused: 'A' is 65 - 48 = 17 tens, and two spaces give -16 * 11 =
  // -176, which wraps to 80.
  EXPECT_EQ(two_digit("A0"), 170);
  EXPECT_EQ(two_digit("  "), 80);
  EXPECT_EQ(two_digit("\xFF\xFF"), static_cast<std::uint8_t>((255 - 48) * 11));
}

TEST(YearNibble, CountsFrom2009Modulo16) {
  // The nibble is (yy - 9) modulo 16, so 9 and 25 share 0, and 5 - 9 = -4 wraps to C.
  const std::pair<int, int> table[] = {{5, 0xC},  {9, 0x0},  {10, 0x1}, {23, 0xE}, {24, 0xF}, {25, 0x0},
                                       {26, 0x1}, {39, 0xE}, {40, 0xF}, {0, 0x7},  {99, 0xA}};
  for (const auto& [yy, nibble] : table) EXPECT_EQ(year_nibble(static_cast<std::uint8_t>(yy)), nibble) << yy;
}

struct PackCase {
  const char* text;
  PackedDateTime packed;
};
class PackDateTime : public ::testing::TestWithParam<PackCase> {};
TEST_P(PackDateTime, AddsFieldsAndSpillsOver) {
  EXPECT_EQ(pack_date_time(read_date_time(GetParam().text)), GetParam().packed);
}
INSTANTIATE_TEST_SUITE_P(
    Examples, PackDateTime,
    ::testing::Values(PackCase{"2506151430", {0x06, 0x7B, 0x9E}}, PackCase{"2612312359", {0x1C, 0xFD, 0xFB}},
                      PackCase{"2401010000", {0xF1, 0x08, 0x00}}, PackCase{"0000000000", {0x70, 0x00, 0x00}},
                      PackCase{"9999999999", {0x03, 0x30, 0x23}}, PackCase{"2513322464", {0x0D, 0x06, 0x40}},
                      // Month 17 with year nibble F spills out of the byte.
                      PackCase{"2417010000", {0x01, 0x08, 0x00}}));

TEST(DateTimeText, ReadsExactlyTenCharacters) {
  // There is no terminating NUL, so a reader that searched for the end of the string would run
  // past the array.
  const char text[] = {'2', '5', '0', '6', '1', '5', '1', '4', '3', '0', 'X'};
  EXPECT_EQ(read_date_time(text), (DateFields{25, 6, 15, 14, 30}));
}

TEST(LockNumber, ReadsFourFieldsFirstFieldFirst) {
  EXPECT_EQ(read_lock_number("01020304"), (LockFields{1, 2, 3, 4}));
  EXPECT_EQ(read_lock_number("17999900"), (LockFields{17, 99, 99, 0}));
}

struct TimeOfDayCase {
  const char* text;
  std::uint8_t byte;
};
class TimeOfDay : public ::testing::TestWithParam<TimeOfDayCase> {};
TEST_P(TimeOfDay, HourAboveTensOfMinutes) { EXPECT_EQ(read_time_of_day(GetParam().text), GetParam().byte); }
// The byte is hour * 8 + minutes / 10, modulo 256. Minutes above 79 spill into the hour, so 0899
// gives 64 + 9, the same 49 hex as 0910.
INSTANTIATE_TEST_SUITE_P(Examples, TimeOfDay,
                         ::testing::Values(TimeOfDayCase{"0830", 0x43}, TimeOfDayCase{"2359", 0xBD},
                                           TimeOfDayCase{"0800", 0x40}, TimeOfDayCase{"0809", 0x40},
                                           TimeOfDayCase{"0000", 0x00}, TimeOfDayCase{"0899", 0x49},
                                           TimeOfDayCase{"0910", 0x49}, TimeOfDayCase{"2400", 0xC0},
                                           TimeOfDayCase{"3200", 0x00}));

}  // namespace
}  // namespace kelbra::cards
