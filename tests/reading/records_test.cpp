// The opening-record download: which reports are accepted, when it stops,
// and the waits and reads it makes on each encoder kind.
#include <string>
#include <vector>

#include "device_test.hpp"
#include "kelbra/kelbra.h"

namespace kelbra::test {
namespace {

// A record report: mark, opening time, seconds, then filler up to the sequence byte.
std::vector<uint8_t> record(int sequence, uint8_t mark = 0x55) {
  std::vector<uint8_t> r = answer("00 01 02 03 06 7B 9E 17");
  r[0] = mark;
  r[36] = static_cast<uint8_t>(sequence);
  return r;
}

std::string record_text(int sequence) {
  auto r = record(sequence);
  r.resize(37);
  return hex(r);
}

class RecordsTest : public DeviceTest {
 protected:
  std::string buffer = std::string(18945 + 8, '#');
  int32_t download(int32_t kind) { return ReadRecord(kind, buffer.data()); }
  int reads() const {
    int n = 0;
    for (const auto& l : fake().lines()) n += l[0] == 'R';
    return n;
  }
};

TEST_F(RecordsTest, ThreeRecordsThenARefusedReportOnD12C) {
  for (int i = 0; i < 3; ++i) fake().script_read(record(i));
  fake().script_read(record(7));
  EXPECT_EQ(download(1), 0);
  EXPECT_EQ(buffer.substr(0, 223), record_text(0) + record_text(1) + record_text(2) + '\0');
  EXPECT_EQ(buffer[223], '#');
  EXPECT_EQ(trace(),
            "W d12c 64  AA 01 82 29 CC×60\nS 150\n"
            "R d12c 64  -> 0\nS 60\nR d12c 64  -> 0\nS 60\nR d12c 64  -> 0\nS 60\nR d12c 64  -> 0\nS 60\n");
  EXPECT_EQ(fake().total_wait_ms(), 150u + 60u * 4u);
}

TEST_F(RecordsTest, NoRecordLeavesTheBufferUntouched) {
  fake().script_read(answer("00"));
  EXPECT_EQ(download(1), 0);
  EXPECT_EQ(buffer, std::string(buffer.size(), '#'));
  EXPECT_EQ(reads(), 1);
}

TEST_F(RecordsTest, D12TriesFiftyTimesPerRecord) {
  fake().script_read(answer("00"));  // what a D12 sends ahead of the first record
  fake().script_read(record(0));
  EXPECT_EQ(download(0), 0);
  EXPECT_EQ(buffer.substr(0, 75), record_text(0) + '\0');
  // One read for the early report, one for record 0, then fifty for record 1.
  EXPECT_EQ(reads(), 2 + 50);
  EXPECT_EQ(fake().total_wait_ms(), 150u + 60u * 52u);
}

TEST_F(RecordsTest, D12GivesUpAfterFiftyReadsWhenNoRecordComes) {
  EXPECT_EQ(download(0), 0);
  EXPECT_EQ(reads(), 50);
  EXPECT_EQ(fake().total_wait_ms(), 150u + 60u * 50u);
  EXPECT_EQ(buffer, std::string(buffer.size(), '#'));
}

TEST_F(RecordsTest, OnlyTheMarkWithTheExpectedSequenceIsAccepted) {
  fake().script_read(record(1));
  EXPECT_EQ(download(1), 0);
  fake().reset();
  fake().script_read(record(0, 0x54));
  EXPECT_EQ(download(1), 0);
  EXPECT_EQ(buffer, std::string(buffer.size(), '#'));
}

TEST_F(RecordsTest, AFailedReadIsNeverAccepted) {
  // A failed read leaves the record just accepted in the buffer: it must not count twice.
  fake().script_read(record(0));
  fake().script_failed_read(3);
  EXPECT_EQ(download(1), 0);
  EXPECT_EQ(buffer.substr(0, 75), record_text(0) + '\0');
}

TEST_F(RecordsTest, TwoHundredFiftySixRecordsAndNoFurtherRead) {
  for (int i = 0; i < 256; ++i) fake().script_read(record(i));
  fake().script_read(record(0));  // must never be read
  EXPECT_EQ(download(1), 0);
  EXPECT_EQ(reads(), 256);
  EXPECT_EQ(buffer.substr(255 * 74, 75), record_text(255) + '\0');
  EXPECT_EQ(buffer[18945], '#');
  EXPECT_EQ(fake().total_wait_ms(), 15510u);
  for (int i = 0; i < 256; ++i) {
    char time[14];
    ASSERT_EQ(GetOpenRecordByDataStr(buffer.data() + 74 * i, time), 0);
    EXPECT_EQ(time[0], '5');
  }
}

TEST_F(RecordsTest, AFailedCommandWriteIsReportedAndNothingIsRead) {
  fake().write_result = 4;
  EXPECT_EQ(download(0), 4);
  EXPECT_EQ(fake().lines().size(), 1u);
  EXPECT_EQ(buffer, std::string(buffer.size(), '#'));
  EXPECT_EQ(ReadRecord(0, nullptr), KELBRA_INVALID_ARGUMENT);
}

}  // namespace
}  // namespace kelbra::test
