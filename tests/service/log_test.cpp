// The service's one log path: bad bytes shown as \xHH, and floods of one
// kind of line cut to a few and a count, on an injected clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "service/log.hpp"

namespace kelbra::service {
namespace {

using namespace std::chrono_literals;

TEST(LogSafe, ShowsEveryByteThatIsNotPrintableUtf8AsHex) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain ascii", "plain ascii"},
      {"Host: \xff", "Host: \\xFF"},
      {"D\xc3\xa9pendance \xe2\x82\xac \xf0\x9f\x94\x91", "D\xc3\xa9pendance \xe2\x82\xac \xf0\x9f\x94\x91"},
      {"D\xe9pendance", "D\\xE9pendance"},           // Windows-1252
      {"\xc3", "\\xC3"},                             // cut short at the end
      {"\xc0\xaf", "\\xC0\\xAF"},                    // overlong '/'
      {"\xed\xa0\x80", "\\xED\\xA0\\x80"},           // a surrogate
      {"\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},  // past U+10FFFF
      {"one\ntwo\r", "one\\x0Atwo\\x0D"},            // a line stays one line
      {std::string("nul\0!", 5), "nul\\x00!"},
      {"\x7f \xc2\x85 \xc2\xa0", "\\x7F \\xC2\\x85 \xc2\xa0"},  // DEL and C1 controls, not NBSP
  };
  for (const Case& c : cases) EXPECT_EQ(log_safe(c.in), c.out) << c.out;
}

TEST(LogShape, LeavesOutNumbersAndQuotedText) {
  EXPECT_EQ(log_shape("fias: discarded 12 bytes outside a record"),
            log_shape("fias: discarded 3 bytes outside a record"));
  EXPECT_EQ(log_shape("fias: discarded a record: malformed field 'X' in KR"),
            log_shape("fias: discarded a record: malformed field 'QQQQ' in KR"));
  EXPECT_NE(log_shape("fias: discarded a record: malformed field 'X' in KR"),
            log_shape("fias: discarded a record: malformed field 'X' in KD"));
  // The source is part of the shape.
  EXPECT_NE(log_shape("fias: link closed"), log_shape("mqtt: link closed"));
  // An apostrophe inside a word opens no quote.
  EXPECT_NE(log_shape("the PMS's link is up"), log_shape("the PMS's link is down"));
}

class LimiterTest : public ::testing::Test {
 protected:
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  std::vector<std::string> lines;
  LogLimiter limiter{[this](const std::string& l) { lines.push_back(l); }, [this] { return now; },
                     LogLimiter::Limits{3, 60s, 4}};
};

TEST_F(LimiterTest, AFloodOfOneShapeIsCutToABurstAndOneSummary) {
  for (int i = 0; i < 100'000; ++i)
    limiter.write("fias: discarded " + std::to_string(i % 50 + 1) + " bytes outside a record");
  limiter.write("fias: link up");  // another shape still gets through
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "fias: discarded 1 bytes outside a record");
  EXPECT_EQ(lines[3], "fias: link up");
  // Nothing summed up before the window has passed ...
  now += 59s;
  limiter.flush();
  EXPECT_EQ(lines.size(), 4u);
  // ... then the count and the last line held back.
  now += 1s;
  limiter.flush();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[4], "99997 more lines like this in 60 s, the last: fias: discarded 50 bytes outside a record");
  // A new window lets the burst through again.
  limiter.write("fias: discarded 7 bytes outside a record");
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[5], "fias: discarded 7 bytes outside a record");
}

TEST_F(LimiterTest, TheSummaryComesWithTheNextLineOfAnyShape) {
  for (int i = 0; i < 4; ++i) limiter.write("mqtt: refused a request");
  now += 61s;
  limiter.write("fias: link up");
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[3], "1 more line like this in 60 s, the last: mqtt: refused a request");
  EXPECT_EQ(lines[4], "fias: link up");
}

TEST_F(LimiterTest, TheSummaryKeepsTheLevelOfItsLines) {
  for (int i = 0; i < 5; ++i)
    limiter.write("warning: fias: cannot accept a PMS connection (" + std::to_string(i) + ")");
  now += 60s;
  limiter.flush();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3],
            "warning: 2 more lines like this in 60 s, the last: warning: fias: cannot accept a PMS connection (4)");
}

TEST_F(LimiterTest, ShapesBeyondTheTrackedOnesShareOneCount) {
  // 4 shapes tracked; records of ever new types cannot grow the table.
  const char* types[] = {"AA", "BB", "CC", "DD", "EE", "FF", "GG", "HH", "II", "JJ"};
  for (int round = 0; round < 5; ++round)
    for (const char* t : types) limiter.write(std::string("fias: ignored a ") + t + " record");
  // 3 of each of the 4 shapes tracked, then 3 of the one they share.
  EXPECT_EQ(lines.size(), 15u);
  EXPECT_EQ(std::ranges::count(lines, "fias: ignored a GG record"), 1);
  EXPECT_EQ(std::ranges::count(lines, "fias: ignored a HH record"), 0);
}

TEST(LimitedLog, WritesLinesSafeAndSummedUpAtTheEnd) {
  std::vector<std::string> lines;
  {
    const Log log = limited_log([&](const std::string& l) { lines.push_back(l); });
    for (int i = 0; i < 50; ++i) log("fias: discarded a record: malformed field '\xff' in KR");
  }
  // The burst, then the summary once the log is let go (kelbra serve's end).
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[0], "fias: discarded a record: malformed field '\\xFF' in KR");
  EXPECT_EQ(lines[10],
            "40 more lines like this in 60 s, the last: fias: discarded a record: malformed field '\\xFF' in KR");
}

}  // namespace
}  // namespace kelbra::service
