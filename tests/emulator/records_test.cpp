// Opening-record downloads: records go out with mark and sequence number and
// leave the encoder only once delivered.
#include <array>
#include <cstring>

#include "emulator_test.hpp"

namespace kelbra::emulator_test {
namespace {

// Record n: bytes 1 and 2 carry n, the opening time 25-06-15 14:30 and 46
// seconds; mark and sequence bytes hold junk the encoder must replace.
std::array<uint8_t, 37> record(std::size_t n) {
  std::array<uint8_t, 37> r{};
  // Fills bytes 8 to 35 as well, so expect_records, which compares whole records, notices if the
  // encoder alters them.
  r.fill(0x3C);
  r[0] = 0x00;
  // n is split high byte first: record 258 has 01 02. Numbers from 65536 up would repeat.
  r[1] = static_cast<uint8_t>(n >> 8);
  r[2] = static_cast<uint8_t>(n);
  r[3] = 0x03;
  r[4] = 0x06;
  r[5] = 0x7B;
  r[6] = 0x9E;
  r[7] = 0x17;
  r[36] = 0xEE;
  return r;
}

void store_records(int32_t kind, std::size_t count) {
  std::vector<uint8_t> all;
  for (std::size_t n = 0; n < count; ++n) {
    const auto r = record(n);
    all.insert(all.end(), r.begin(), r.end());
  }
  // The records go in as one flat block of 37 bytes each. A failed assertion here ends just this
  // helper, not the calling test.
  ASSERT_EQ(kelbra_emulator_add_records(kind, all.data(), static_cast<int32_t>(count)), KELBRA_EMULATOR_OK);
}

// Records of the download starting at stored record `first`, numbered from 0.
void expect_records(const std::string& text, std::size_t first, std::size_t count) {
  // A record is 37 bytes or 74 characters. The length is checked first because the substr calls
  // below would run past a shorter text.
  ASSERT_EQ(text.size(), 74 * count);
  for (std::size_t i = 0; i < count; ++i) {
    auto expected = record(first + i);
    expected[0] = 0x55;
    // Counts from the start of this download, not from the stored position: with first = 256 the
    // record holding 01 00 is delivered with sequence 00.
    expected[36] = static_cast<uint8_t>(i);
    ASSERT_EQ(text.substr(74 * i, 74), hex({expected.begin(), expected.end()})) << "record " << i;
  }
}

struct Download {
  std::size_t stored;
  // At most 256 go out in one download, so of 300 stored records 44 must stay behind.
  std::size_t delivered;
};
void PrintTo(const Download& d, std::ostream* os) { *os << d.stored << " stored"; }

class RecordDownload : public EmulatorTest, public ::testing::WithParamInterface<std::tuple<int32_t, Download>> {};

TEST_P(RecordDownload, DeliversUpTo256RecordsAndKeepsTheRest) {
  const auto& [kind, download] = GetParam();
  store_records(kind, download.stored);
  // The x's tell an untouched buffer from an empty text; the terminator is set so that the buffer
  // can be read as a string when nothing was delivered.
  std::vector<char> out(KELBRA_RECORDS_SIZE, 'x');
  out.back() = '\0';
  ASSERT_EQ(ReadRecord(kind, out.data()), 0);
  if (download.delivered == 0) {
    EXPECT_EQ(std::string(out.data()), std::string(KELBRA_RECORDS_SIZE - 1, 'x')) << "untouched";
  } else {
    expect_records(out.data(), 0, download.delivered);
  }
  EXPECT_EQ(state(kind)["records"].size(), download.stored - download.delivered);
}

INSTANTIATE_TEST_SUITE_P(Counts, RecordDownload,
                         ::testing::Combine(::testing::Values(kD12, kD12C),
                                            ::testing::Values(Download{0, 0}, Download{3, 3}, Download{256, 256},
                                                              Download{300, 256})),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) == kD12 ? "D12_" : "D12C_") +
                                  std::to_string(std::get<1>(info.param).stored);
                         });

using RecordTest = EncoderTest;
KELBRA_BOTH_ENCODERS(RecordTest);

// One record per call, the way the command-line tool adds them.
TEST_P(RecordTest, RecordsAddedOneByOneComeOutInOrder) {
  for (std::size_t n = 0; n < 3; ++n) ASSERT_EQ(kelbra_emulator_add_record(kind(), record(n).data()), 0);
  std::vector<char> out(KELBRA_RECORDS_SIZE);
  ASSERT_EQ(ReadRecord(kind(), out.data()), 0);
  expect_records(out.data(), 0, 3);
}

TEST_P(RecordTest, TheNextDownloadStartsAgainAtSequenceZero) {
  // The first download takes 256 of the 260; the second brings records 256 to 259 under sequence 0
  // to 3.
  store_records(kind(), 260);
  std::vector<char> out(KELBRA_RECORDS_SIZE);
  ASSERT_EQ(ReadRecord(kind(), out.data()), 0);
  ASSERT_EQ(ReadRecord(kind(), out.data()), 0);
  expect_records(out.data(), 256, 4);
  EXPECT_TRUE(state(kind())["records"].empty());
}

TEST_P(RecordTest, ADeliveredRecordDecodesToItsOpeningTime) {
  store_records(kind(), 1);
  std::vector<char> out(KELBRA_RECORDS_SIZE);
  ASSERT_EQ(ReadRecord(kind(), out.data()), 0);
  char time[KELBRA_RECORD_TIME_SIZE];
  ASSERT_EQ(GetOpenRecordByDataStr(out.data(), time), 0);
  EXPECT_STREQ(time, "5250615143046");
}

// The queue takes all of a batch or none of it.
TEST_P(RecordTest, ABatchBeyondTheQueueLimitIsRefusedWhole) {
  constexpr int32_t kOverLimit = 65537;
  const std::vector<uint8_t> records(static_cast<std::size_t>(kOverLimit) * 37, 0x11);
  EXPECT_EQ(kelbra_emulator_add_records(kind(), records.data(), kOverLimit), KELBRA_EMULATOR_QUEUE_FULL);
  EXPECT_TRUE(state(kind())["records"].empty());
  // This batch fills the queue exactly to its limit of 65536, which could not fit if the refused
  // one had left records behind; after it even a single record is refused.
  EXPECT_EQ(kelbra_emulator_add_records(kind(), records.data(), kOverLimit - 1), KELBRA_EMULATOR_OK);
  EXPECT_EQ(kelbra_emulator_add_record(kind(), records.data()), KELBRA_EMULATOR_QUEUE_FULL);
}

// A download broken off by another command leaves the undelivered records.
TEST_P(RecordTest, RecordsLeaveOnlyWhenDelivered) {
  store_records(kind(), 5);
  // The check byte is AA ^ 01 ^ 82 = 29.
  const std::array<uint8_t, 4> read_records{0xAA, 0x01, 0x82, 0x29};
  ASSERT_EQ(DirectWriteUSB(kind(), 4, read_records.data()), 0);
  char report[KELBRA_REPORT_HEX_SIZE];
  if (kind() == kD12) {
    ASSERT_EQ(DirectReadUSB(kind(), report), 0);
  }
  ASSERT_EQ(DirectReadUSB(kind(), report), 0);
  ASSERT_EQ(std::string(report).substr(0, 2), "55");
  ASSERT_EQ(Buzzer(kind(), 1), 0);
  EXPECT_EQ(DirectReadUSB(kind(), report), KELBRA_EMULATOR_DRIVER_NOTHING_TO_READ);
  // One report was read before the beep cancelled the rest, so one of the five records has left.
  EXPECT_EQ(state(kind())["records"].size(), 4u);
}

}  // namespace
}  // namespace kelbra::emulator_test
