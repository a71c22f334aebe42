// The typed API's value types: what they accept, what they refuse and why.
#include <gtest/gtest.h>

#include <string>

#include "kelbra/kelbra.hpp"

namespace kelbra::test {
namespace {

// A refusal carries KELBRA_INVALID_ARGUMENT and a message naming the reason.
template <typename T>
void expect_refused(const Result<T>& r, const std::string& reason) {
  // error() may be read only when there is no value, so this has to stop the helper. It leaves the
  // helper alone, not the calling test, which goes on with its next check.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, KELBRA_INVALID_ARGUMENT);
  // Looks for the reason anywhere in the message, so a case needs to give only the part that sets
  // it apart.
  EXPECT_NE(r.error().message.find(reason), std::string::npos) << r.error().message;
}

// An empty expected text is what selects the refusal branch, so a case fills in either expected or
// reason.
struct DateCase {
  std::string text;
  std::string expected;  // "" when refused
  std::string reason;
};

class DateTimeParse : public ::testing::TestWithParam<DateCase> {};

TEST_P(DateTimeParse, AcceptsRealDatesInTheStorableYearsOnly) {
  const auto& c = GetParam();
  const auto t = DateTime::parse(c.text);
  // The return matters: the checks below would otherwise use a value that is not there.
  if (c.expected.empty()) return expect_refused(t, c.reason);
  ASSERT_TRUE(t.has_value()) << t.error().message;
  EXPECT_EQ(t->text(), c.expected);
}

// The cases walk the edges: the first and last storable minute and one year beyond on each side,
// 29 February in 2028 but not in 2025, and the first month, hour and minute too many. 4001010000
// shows that the two-digit year 40 means 2040, and 25O6151430 has a letter O among its digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, DateTimeParse,
    ::testing::Values(
        DateCase{"2025-06-15T14:30", "2025-06-15 14:30", ""}, DateCase{"2025-06-15 14:30", "2025-06-15 14:30", ""},
        DateCase{"2506151430", "2025-06-15 14:30", ""}, DateCase{"2024-01-01T00:00", "2024-01-01 00:00", ""},
        DateCase{"2039-12-31T23:59", "2039-12-31 23:59", ""}, DateCase{"2028-02-29T12:00", "2028-02-29 12:00", ""},
        DateCase{"2040-01-01T00:00", "", "4-bit count that reads back as 2024 to 2039"},
        DateCase{"2023-12-31T23:59", "", "4-bit count"}, DateCase{"4001010000", "", "year 2040"},
        DateCase{"2025-02-29T12:00", "", "that month has 28 days"},
        DateCase{"2025-04-31T12:00", "", "that month has 30 days"}, DateCase{"2025-13-01T12:00", "", "no month 13"},
        DateCase{"2025-06-15T24:00", "", "hours are 00 to 23"}, DateCase{"2025-06-15T10:60", "", "minutes 00 to 59"},
        DateCase{"2025-6-15T10:00", "", "give YYYY-MM-DDThh:mm"}, DateCase{"25061514", "", "or YYMMDDhhmm"},
        DateCase{"25O6151430", "", "is no date-time"}));

TEST(DateTime, PrintsInEveryFormItParses) {
  // Month, day, hour and minute are single digits on purpose here, so a form that drops a leading
  // zero would fail.
  const auto t = DateTime::make(2031, 7, 4, 9, 5).value();
  EXPECT_EQ(t.iso(), "2031-07-04T09:05");
  EXPECT_EQ(t.compact(), "3107040905");
  EXPECT_EQ(DateTime::parse(t.iso()).value(), t);
  EXPECT_EQ(DateTime::parse(t.compact()).value(), t);
}

struct LockCase {
  std::string text;
  std::string expected;
  std::string reason;
};

class LockNumberParse : public ::testing::TestWithParam<LockCase> {};

TEST_P(LockNumberParse, AcceptsEightDigitsWithAFirstFieldTheCardKeeps) {
  const auto& c = GetParam();
  const auto n = LockNumber::parse(c.text);
  if (c.expected.empty()) return expect_refused(n, c.reason);
  ASSERT_TRUE(n.has_value()) << n.error().message;
  EXPECT_EQ(n->text(), c.expected);
}

// A card has four bits for the first field, so 15 passes and 16 is refused. Dots or a hyphen
// between the fields are accepted but a blank is not, and the printed form has one hyphen in the
// middle whatever the input looked like.
INSTANTIATE_TEST_SUITE_P(
    Cases, LockNumberParse,
    ::testing::Values(LockCase{"0102-0304", "0102-0304", ""}, LockCase{"01020304", "0102-0304", ""},
                      LockCase{"15.99.99.00", "1599-9900", ""},
                      LockCase{"16020304", "", "only the low 4 bits of its first field"},
                      LockCase{"20123456", "", "that field is 00 to 15"}, LockCase{"0102030", "", "give 8 digits"},
                      LockCase{"0102 0304", "", "give 8 digits"}, LockCase{"010203040", "", "give 8 digits"}));

TEST(LockNumber, KeepsItsFieldsInOrder) {
  const auto n = LockNumber::make(1, 2, 3, 4).value();
  EXPECT_EQ(n.fields(), (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
  EXPECT_EQ(n.compact(), "01020304");
  // The other fields go up to 99, so the second one needs 100 to be refused.
  expect_refused(LockNumber::make(1, 100, 3, 4), "each is 00 to 99");
}

TEST(SiteCode, AcceptsOnlyCodesThatReadBackUnchanged) {
  // The first value() unwraps the result and the second gives the number.
  EXPECT_EQ(SiteCode::make(0x341678).value().value(), 0x341678);
  // Bit 14 is not kept: 0x345678 is stored as 34 16 78.
  expect_refused(SiteCode::make(0x345678), "would read back as 3413624; give that code instead");
  // The largest code is itself storable and must come back unchanged.
  EXPECT_EQ(SiteCode::make(SiteCode::kMax).value().value(), SiteCode::kMax);
  EXPECT_EQ(SiteCode::make(0).value().value(), 0);
  // 19680800 is stored as 2C 0E 20, which reads back as 0x2C0E20.
  expect_refused(SiteCode::make(19680800), "would read back as 2887200");
  // 16384 is bit 14 alone, so nothing of it would be left.
  expect_refused(SiteCode::make(16384), "would read back as 0");
  expect_refused(SiteCode::make(-1), "out of range");
  // One more than a signed 32-bit number can hold, so make() has to see the wider argument before
  // it is narrowed.
  expect_refused(SiteCode::make(0x80000000LL), "out of range");
}

TEST(SiteCode, FromBytesIgnoresTheMarkBitsOfTheMiddleByte) {
  // 56 becomes 16 because its bit 6 is a mark that some card kinds set, as in the Guest1 image,
  // and is no part of the code.
  EXPECT_EQ(SiteCode::from_bytes(0x34, 0x56, 0x78).value(), 0x341678);
  EXPECT_EQ(SiteCode::from_bytes(0xFF, 0xFF, 0xFF).value(), SiteCode::kMax);
}

TEST(TimeOfDay, KeepsTenMinuteSteps) {
  EXPECT_EQ(TimeOfDay::parse("08:30").value().text(), "08:30");
  EXPECT_EQ(TimeOfDay::parse("2350").value().text(), "23:50");
  // One byte has room for tens of minutes only, so 08:35 is refused instead of being rounded.
  expect_refused(TimeOfDay::parse("08:35"), "give 08:30 or the next step");
  expect_refused(TimeOfDay::parse("24:00"), "hours are 00 to 23");
  expect_refused(TimeOfDay::parse("8:30"), "give hh:mm");
}

TEST(TimeOfDay, FromByteReadsOnlyBytesATimeOfDayGives) {
  // The hour takes the upper five bits and the tens of minutes the lower three: 0x43 is 01000 011,
  // or 8 and 3. 0xBD is 10111 101, or 23 and 5, the last time of the day.
  EXPECT_EQ(TimeOfDay::from_byte(0x43)->text(), "08:30");
  EXPECT_EQ(TimeOfDay::from_byte(0xBD)->text(), "23:50");
  EXPECT_EQ(TimeOfDay::from_byte(0xBE), std::nullopt);  // hour 23 and six tens of minutes
  EXPECT_EQ(TimeOfDay::from_byte(0xC0), std::nullopt);  // hour 24
}

// make() and masked() treat a value that is too wide differently. make() refuses it, as it comes
// from a caller; masked() keeps the low bits of a byte that may hold other things too, so 0x37
// gives building 7 and 11, binary 1011, gives weekday 3.
TEST(Bounded, RefusesWhatItsBitsCannotHoldAndMasksStoredBytes) {
  EXPECT_EQ(CardSequence::make(15).value().value(), 15);
  expect_refused(CardSequence::make(16), "card sequence 16 is out of range: it is 0 to 15");
  expect_refused(WeekDay::make(8), "3 bits");
  // Seven bits are left for the value, so 127 is its limit and 128 would change the flag.
  expect_refused(StaffByte4::make(128), "bit 7 of image byte 4 is the card flag");
  expect_refused(DoorsNibble::make(-1), "out of range");
  EXPECT_EQ(Building::masked(0x37).value(), 7);
  EXPECT_EQ(WeekDay::masked(11).value(), 3);
}

TEST(EncoderKind, ParsesEitherCaseAndNamesItself) {
  EXPECT_EQ(parse_encoder_kind("D12C").value(), EncoderKind::D12C);
  EXPECT_EQ(name_of(parse_encoder_kind("d12").value()), "d12");
  expect_refused(parse_encoder_kind("d13"), "it is d12 or d12c");
}

TEST(Hex, ParsesBlanksAwayAndRefusesOddOrForeignText) {
  // Line breaks count as blanks, and digits may be in either case.
  EXPECT_EQ(parse_hex("c9 34\n16").value(), (std::vector<std::uint8_t>{0xC9, 0x34, 0x16}));
  EXPECT_EQ(hex_text(parse_hex("c934").value()), "C934");
  expect_refused(parse_hex("C93"), "odd number of digits (3)");
  // Four characters, so the length is right and the refusal has to come from the letter G.
  expect_refused(parse_hex("C9G4"), "'G' is no hex digit");
}

}  // namespace
}  // namespace kelbra::test
