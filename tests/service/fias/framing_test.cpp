// The framing table: bytes as reads deliver them, the records they give and
// what is discarded. Dates and times ride along, since a record's fields are
// only useful once read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "record.hpp"
#include "time.hpp"

namespace kelbra::fias {
namespace {

// One-byte strings holding STX and ETX, so a frame is built by plain concatenation. They must stay
// above kKr and kLa, which are built from them: strings at namespace scope are initialised in
// order of definition.
const std::string S(1, kStx), E(1, kEtx);

// Rows are filled in by position, so a new field goes at the end with a default, as pending does;
// anywhere else it shifts the values of the rows below.
struct FramingCase {
  // Becomes the test's name suffix, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char* name;
  std::vector<std::string> reads;
  std::vector<std::string> records;  // show() of each record given
  std::size_t discarded;             // discarded runs logged
  std::size_t pending = 0;           // bytes kept for the next read
};

class Framing : public testing::TestWithParam<FramingCase> {};

TEST_P(Framing, GivesWholeRecordsAndLogsTheRest) {
  const auto& c = GetParam();
  // One splitter takes all reads of the row, since a record cut between two reads is completed
  // from what it kept. out gathers over the calls as well: in garbage_before_first the discarded
  // run comes from the first read and the record from the second.
  Splitter splitter;
  Splitter::Result out;
  for (const auto& read : c.reads) splitter.feed(read, out);
  std::vector<std::string> shown;
  for (const auto& r : out.records) shown.push_back(show(r));
  EXPECT_EQ(shown, c.records);
  EXPECT_EQ(out.discarded.size(), c.discarded) << testing::PrintToString(out.discarded);
  // The STX is not counted. kKr is 36 bytes; without its ETX 35 are fed and 34 stay pending, hence
  // size() - 2 in split_before_etx.
  EXPECT_EQ(splitter.pending(), c.pending);
}

const std::string kKr = S + "KR|WS1|RN0305|KTN|G#4711|GD251216|" + E;
const std::string kLa = S + "LA|DA251215|TI120000|" + E;

// kMaxRecordBytes limits what lies between STX and ETX: largest_accepted has 5 bytes of KR|GN, the
// limit less 6 of x and 1 bar, which is the limit exactly, and oversized_then_good is 6 over. In
// missing_etx_then_good the second STX ends the open record as one discarded run. A refused record
// costs only itself: where kLa follows one, kLa still comes out.
INSTANTIATE_TEST_SUITE_P(
    Table, Framing,
    testing::Values(
        FramingCase{"one_record", {kKr}, {"KR|WS1|RN0305|KTN|G#4711|GD251216|"}, 0},
        FramingCase{"split_over_reads",
                    {S + "KR|WS1|RN03", "05|KTN|G#47", "11|GD251216|" + E},
                    {"KR|WS1|RN0305|KTN|G#4711|GD251216|"},
                    0},
        FramingCase{"split_before_etx", {kKr.substr(0, kKr.size() - 1)}, {}, 0, kKr.size() - 2},
        FramingCase{"two_in_one_read", {kKr + kLa}, {"KR|WS1|RN0305|KTN|G#4711|GD251216|", "LA|DA251215|TI120000|"}, 0},
        FramingCase{"missing_etx_then_good", {S + "KR|WS1|RN0305|", kLa}, {"LA|DA251215|TI120000|"}, 1},
        FramingCase{"garbage_between", {kLa + "\r\nxyz" + kLa}, {"LA|DA251215|TI120000|", "LA|DA251215|TI120000|"}, 1},
        FramingCase{"garbage_before_first", {"hello", kLa}, {"LA|DA251215|TI120000|"}, 1},
        FramingCase{"stray_etx", {E + kLa}, {"LA|DA251215|TI120000|"}, 1},
        FramingCase{"oversized_then_good",
                    {S + "KR|GN" + std::string(kMaxRecordBytes, 'x') + "|" + E + kLa},
                    {"LA|DA251215|TI120000|"},
                    1},
        FramingCase{"largest_accepted",
                    {S + "KR|GN" + std::string(kMaxRecordBytes - 6, 'x') + "|" + E},
                    {"KR|GN" + std::string(kMaxRecordBytes - 6, 'x') + "|"},
                    0},
        FramingCase{"control_byte_in_value",
                    {S +
                     "KR|RN03\x01"
                     "05|" +
                     E + kLa},
                    {"LA|DA251215|TI120000|"},
                    1},
        FramingCase{"latin1_name_read_as_utf8", {S + "KR|RN0305|GNM\xFCller|" + E}, {"KR|RN0305|GNM\xC3\xBCller|"}, 0},
        FramingCase{"non_ascii_field_id", {S + "KR|\xFCX12|" + E + kLa}, {"LA|DA251215|TI120000|"}, 1},
        FramingCase{"unknown_field_kept_for_the_mapping_to_ignore",
                    {S + "KR|RN0305|ZZwhatever|" + E},
                    {"KR|RN0305|ZZwhatever|"},
                    0},
        FramingCase{"malformed_field", {S + "KR|RN0305|X|" + E + kLa}, {"LA|DA251215|TI120000|"}, 1},
        FramingCase{"field_twice", {S + "KR|RN0305|RN0306|" + E}, {}, 1},
        FramingCase{"bad_record_id", {S + "k|RN0305|" + E}, {}, 1},
        FramingCase{"no_fields", {S + "LA" + E, S + "LE|" + E}, {"LA|", "LE|"}, 0},
        FramingCase{"last_bar_left_out", {S + "LA|DA251215|TI120000" + E}, {"LA|DA251215|TI120000|"}, 0},
        FramingCase{"empty_value", {S + "KR|RN0305|GN|" + E}, {"KR|RN0305|GN|"}, 0},
        FramingCase{"byte_by_byte",
                    [] {
                      std::vector<std::string> bytes;
                      // Makes 23 reads of one byte, so the splitter's state has to survive each
                      // boundary, those just after STX and just before ETX included.
                      for (char c : kLa) bytes.emplace_back(1, c);
                      return bytes;
                    }(),
                    {"LA|DA251215|TI120000|"},
                    0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Framing, EncodeThenSplitGivesTheRecordBack) {
  Record r("KA");
  r.add("WS", "FRONT1").add("G#", "4711").add("AS", "OK").add("CT", "Key for M\xC3\xBCller written");
  Splitter splitter;
  Splitter::Result out;
  splitter.feed(encode(r), out);
  ASSERT_EQ(out.records.size(), 1u);
  EXPECT_EQ(out.records[0], r);
  // The wire carries Latin-1: one byte for ü.
  EXPECT_NE(encode(r).find("M\xFCller"), std::string::npos);
}

TEST(Framing, EncodeNeverSplitsAValueOrWritesAControlByte) {
  Record r("KA");
  // The literal is in two pieces because a hex escape takes every hex digit after it: \x02c would
  // be one escape, not STX and c.
  r.add("CT",
        "a|b\x02"
        "c\xE2\x82\xAC");  // a bar, an STX and a euro sign
  const std::string wire = encode(r);
  // The bar turns into a slash; STX and the euro sign, which Latin-1 lacks, into one question mark
  // each, though the euro sign is three bytes in UTF-8. Left alone, the bar would end the field
  // and the STX would start a new record.
  EXPECT_EQ(wire, S + "KA|CTa/b?c?|" + E);
}

TEST(Framing, ResetDropsAPartialRecord) {
  Splitter splitter;
  Splitter::Result out;
  splitter.feed(S + "KR|RN03", out);
  // Without this the next feed would complete KR|RN0305|. After it, 05| and the ETX lie outside
  // any record, and only kLa comes out.
  splitter.reset();
  splitter.feed("05|" + E + kLa, out);
  ASSERT_EQ(out.records.size(), 1u);
  EXPECT_EQ(out.records[0].type, "LA");
}

// ---- dates and times ----------------------------------------------------------

struct DateCase {
  const char* text;
  int reference_year;
  std::optional<WallTime> expected;
};

class Dates : public testing::TestWithParam<DateCase> {};

TEST_P(Dates, ReadWithTheNearestCentury) {
  const auto& c = GetParam();
  EXPECT_EQ(parse_date(c.text, c.reference_year), c.expected) << c.text << " in " << c.reference_year;
}

// The candidate nearest to the reference year wins: 00 seen from 2026 is 2000, 26 years off
// against 74 for 2100, and from 2099 it is 2100. The calendar check comes after that choice, so
// 000229 from 2099 is refused rather than moved to 2000.
INSTANTIATE_TEST_SUITE_P(
    Table, Dates,
    testing::Values(DateCase{"251216", 2025, WallTime{2025, 12, 16}}, DateCase{"000101", 2026, WallTime{2000, 1, 1}},
                    DateCase{"991231", 2026, WallTime{1999, 12, 31}},
                    // The century edge: seen from the last days of 2099.
                    DateCase{"991231", 2099, WallTime{2099, 12, 31}}, DateCase{"000101", 2099, WallTime{2100, 1, 1}},
                    DateCase{"000229", 2026, WallTime{2000, 2, 29}},  // 2000 was a leap year
                    DateCase{"000229", 2099, std::nullopt},           // 2100 is not
                    DateCase{"240229", 2026, WallTime{2024, 2, 29}}, DateCase{"250229", 2026, std::nullopt},
                    DateCase{"251332", 2026, std::nullopt}, DateCase{"251200", 2026, std::nullopt},
                    DateCase{"25121", 2026, std::nullopt}, DateCase{"25-12-", 2026, std::nullopt}));

TEST(Times, MidnightAndTheEndOfTheDay) {
  EXPECT_EQ(parse_time("000000"), (WallTime{0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(parse_time("235959"), (WallTime{0, 0, 0, 23, 59, 59}));
  // Hour 24 is refused here, while parse_departure_time takes 24:00, though not 24:01.
  EXPECT_EQ(parse_time("240000"), std::nullopt);
  EXPECT_EQ(parse_time("126000"), std::nullopt);
  EXPECT_EQ(parse_time("1200"), std::nullopt);

  EXPECT_EQ(parse_departure_time("00:00"), (WallTime{0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(parse_departure_time("1130"), (WallTime{0, 0, 0, 11, 30, 0}));
  EXPECT_EQ(parse_departure_time("113000"), (WallTime{0, 0, 0, 11, 30, 0}));
  EXPECT_EQ(parse_departure_time("24:01"), std::nullopt);
  EXPECT_EQ(parse_departure_time("11.30"), std::nullopt);

  // 24:00 on the last day of a year is the next year's first minute.
  const auto end_of_day = parse_departure_time("24:00");
  ASSERT_TRUE(end_of_day);
  EXPECT_EQ(on_date(WallTime{2025, 12, 31}, *end_of_day), (WallTime{2026, 1, 1, 0, 0, 0}));
  // 2028 is a leap year, so the carry from hour 24 lands on 29 February, not 1 March.
  EXPECT_EQ(on_date(WallTime{2028, 2, 28}, *end_of_day), (WallTime{2028, 2, 29, 0, 0, 0}));
  EXPECT_EQ(on_date(WallTime{2025, 6, 15}, WallTime{0, 0, 0, 0, 0, 0}), (WallTime{2025, 6, 15, 0, 0, 0}));

  // The century is lost in the field, which is why parse_date needs a reference year.
  EXPECT_EQ(date_field(WallTime{2100, 1, 1}), "000101");
  EXPECT_EQ(time_field(WallTime{0, 0, 0, 0, 0, 0}), "000000");
  EXPECT_EQ(time_field(WallTime{0, 0, 0, 23, 5, 9}), "230509");
}

}  // namespace
}  // namespace kelbra::fias
