// The encoder commands: the exact request each sends, how many bytes, and
// the exchange that follows on each encoder kind.
#include <array>
#include <functional>
#include <string>

#include "device_test.hpp"
#include "kelbra/kelbra.h"

namespace kelbra::test {
namespace {

const std::string kAnswer =
    "01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17 18 19 1A 1B 1C "
    "1D 1E 1F 20 21 22 23 24 25 26";
// Holds the first 36 of the 38 bytes in kAnswer, because a command hands over 36 bytes as 72 hex
// characters and drops the rest of the report.
const std::string kAnswerHex = "0102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F2021222324";

struct CommandCase {
  const char* name;
  std::function<int32_t(char* out)> call;
  std::string expected_trace;  // with the answer scripted after a discarded report
};

class AnswerCommands : public DeviceTest, public ::testing::WithParamInterface<CommandCase> {};

// The same two reads are queued for each case. A command that reads once takes EE EE as its answer
// and leaves the second report unused, so the output text also proves which read was handed over.
TEST_P(AnswerCommands, SendRequestThenExchangeAndHandOverTheAnswer) {
  fake().script_read(answer("EE EE"));  // the D12's extra report, or the only read
  fake().script_read(answer(kAnswer));
  std::array<char, 80> out;
  out.fill('#');
  ASSERT_EQ(GetParam().call(out.data()), 0);
  EXPECT_EQ(trace(), GetParam().expected_trace);
  // With a discarded read the second scripted report is the answer.
  const bool discards = GetParam().expected_trace.find("R ") != GetParam().expected_trace.rfind("R ");
  // The first and last "R " in the trace differ when there were two reads. With a single read, the
  // two EE bytes are followed by 34 filler bytes, printed as 68 letters C.
  EXPECT_EQ(std::string(out.data()), discards ? kAnswerHex : "EEEE" + std::string(68, 'C'));
  // 72 characters and the NUL fill indexes 0 to 72, so index 73 must still hold the guard.
  EXPECT_EQ(out[73], '#');
}

INSTANTIATE_TEST_SUITE_P(
    Commands, AnswerCommands,
    ::testing::Values(CommandCase{"ReadE2OnD12", [](char* o) { return ReadE2(0, 0x20, o); },
                                  "W d12  16  AA 02 47 20 CF CC×11\nR d12  64  -> 0\nS 400\nR d12  64  -> 0\n"},
                      CommandCase{"ReadE2OnD12C", [](char* o) { return ReadE2(1, 0x120, o); },
                                  "W d12c 16  AA 02 47 20 CF CC×11\nR d12c 64  -> 0\n"},
                      CommandCase{"ReadRidOnD12", [](char* o) { return ReadRID(0x100, o); },
                                  "W d12   4  AA 1D 1D AA\nR d12  64  -> 0\nS 500\nS 200\nR d12  64  -> 0\n"},
                      CommandCase{"ReadRidOnD12C", [](char* o) { return ReadRID(2, o); },
                                  "W d12c  4  AA 1D 1D AA\nS 200\nR d12c 64  -> 0\n"},
                      CommandCase{"T5557OnD12", [](char* o) { return ReadCardID_T5557(0, o); },
                                  "W d12  64  AA 02 50 03 FB CC×59\nR d12  64  -> 0\nS 400\nR d12  64  -> 0\n"},
                      CommandCase{"T5557OnD12C", [](char* o) { return ReadCardID_T5557(1, o); },
                                  "W d12c 64  AA 02 50 03 FB CC×59\nR d12c 64  -> 0\n"},
                      // Read block has no discarded read on either kind.
                      CommandCase{"ReadBlockOnD12", [](char* o) { return ReadBlock(0, 0x103, o); },
                                  "W d12  64  AA 02 44 03 EF CC×59\nR d12  64  -> 0\n"}),
    [](const auto& info) { return info.param.name; });

TEST(ReadBlockAnswer, IsTheAnswerNotTheRequest) {
  // This test has no fixture, so it resets the shared fake itself; otherwise reads or settings
  // left by an earlier test could leak in.
  FakeEncoder::get().reset();
  FakeEncoder::get().script_read(answer(kAnswer));
  std::array<char, 80> out{};
  EXPECT_EQ(ReadBlock(1, 7, out.data()), 0);
  EXPECT_EQ(std::string(out.data()), kAnswerHex);
}

class ExchangeFailures : public DeviceTest {};

TEST_F(ExchangeFailures, FailedWriteReturnsAtOnceAndTouchesNothing) {
  fake().write_result = 7;
  std::array<char, 80> out;
  out.fill('#');
  for (auto call : std::initializer_list<std::function<int32_t()>>{
           [&] { return ReadE2(0, 1, out.data()); }, [&] { return ReadRID(0, out.data()); },
           [&] { return ReadCardID_T5557(0, out.data()); }, [&] { return ReadBlock(0, 1, out.data()); }}) {
    // The reset clears the previous command's trace line, so the count of one below belongs to
    // this call alone. It comes before write_result is set, so that the failure code is in place
    // for the call.
    fake().reset();
    fake().write_result = 7;
    EXPECT_EQ(call(), 7);
    EXPECT_EQ(fake().lines().size(), 1u) << trace();
  }
  EXPECT_EQ(std::string(out.data(), out.size()), std::string(80, '#'));
}

// ReadBlock reads once even on d12, so a single failed read is already the answer read and its
// code is returned.
TEST_F(ExchangeFailures, ReadBlockWithAFailedAnswerReadTouchesNothing) {
  fake().script_failed_read(5);
  std::array<char, 80> out;
  out.fill('#');
  EXPECT_EQ(ReadBlock(0, 1, out.data()), 5);
  EXPECT_EQ(std::string(out.data(), out.size()), std::string(80, '#'));
}

// On d12 the first read's result is ignored: code 3 is dropped, the second read still takes place,
// and its success decides the return value.
TEST_F(ExchangeFailures, FailedDiscardedReadDoesNotEndTheExchange) {
  fake().script_failed_read(3);
  fake().script_read(answer(kAnswer));
  std::array<char, 80> out{};
  EXPECT_EQ(ReadE2(0, 1, out.data()), 0);
  EXPECT_EQ(std::string(out.data()), kAnswerHex);
}

// The first report was read successfully but must not be passed off as the answer when the second
// read fails with 6.
TEST_F(ExchangeFailures, FailedAnswerReadIsReturnedAndTouchesNothing) {
  fake().script_read(answer(kAnswer));
  fake().script_failed_read(6);
  std::array<char, 80> out;
  out.fill('#');
  EXPECT_EQ(ReadE2(0, 1, out.data()), 6);
  EXPECT_EQ(std::string(out.data(), out.size()), std::string(80, '#'));
}

TEST_F(ExchangeFailures, BothReadsShareOneBufferFilledOnce) {
  fake().script_read({0x11, 0x22, 0x33});  // the discarded report
  fake().script_read({0x01});              // the answer writes less than that
  std::array<char, 80> out{};
  EXPECT_EQ(ReadE2(0, 1, out.data()), 0);
  // The CC fill happens once, before the first read. That read leaves 11 22 33, and the answer
  // then overwrites just the first byte, giving 01 22 33. The other 33 of the 36 bytes stay CC,
  // which is 66 letters. Refilling between the reads would change this output.
  EXPECT_EQ(std::string(out.data()), "012233" + std::string(66, 'C'));
}

struct SendCase {
  const char* name;
  std::function<int32_t()> call;
  std::string expected_trace;
};

class CommandsWithoutAnswer : public DeviceTest, public ::testing::WithParamInterface<SendCase> {};
TEST_P(CommandsWithoutAnswer, SendOneReportAndReadNothing) {
  EXPECT_EQ(GetParam().call(), 0);
  EXPECT_EQ(trace(), GetParam().expected_trace);
}
INSTANTIATE_TEST_SUITE_P(
    Commands, CommandsWithoutAnswer,
    ::testing::Values(
        SendCase{"Buzzer", [] { return Buzzer(0, 5); }, "W d12  64  AA 02 80 05 2D CC×59\n"},
        SendCase{"BuzzerLowByte", [] { return Buzzer(0, 0x105); }, "W d12  64  AA 02 80 05 2D CC×59\n"},
        SendCase{"ReaderMode", [] { return SetReaderMode(1, 0x10, 0x01); }, "W d12c 64  AA 03 4D 10 01 F5 CC×58\n"},
        SendCase{"WriteE2",
                 [] {
                   const uint8_t d[] = {1, 2};
                   return WriteE2(0, 0x10, 2, d);
                 },
                 "W d12  64  AA 04 48 10 01 02 F5 CC×57\n"},
        SendCase{"WriteE2Empty", [] { return WriteE2(0, 0x10, 0x100, nullptr); }, "W d12  64  AA 02 48 10 F0 CC×59\n"},
        SendCase{"WriteE2Largest",
                 [] {
                   std::array<uint8_t, 59> d;
                   d.fill(0x11);
                   return WriteE2(1, 0, 59, d.data());
                 },
                 "W d12c 64  AA 3D 48 00 11×59 CE\n"}),
    [](const auto& info) { return info.param.name; });

// Sixty bytes would need a 65-byte report. A null pointer is refused here because the count is not
// zero, unlike in the WriteE2Empty case.
TEST_F(ExchangeFailures, WriteE2RefusesACountThatDoesNotFitOneReport) {
  std::array<uint8_t, 256> d{};
  EXPECT_EQ(WriteE2(0, 0, 60, d.data()), KELBRA_INVALID_ARGUMENT);
  EXPECT_EQ(WriteE2(0, 0, 255, d.data()), KELBRA_INVALID_ARGUMENT);
  EXPECT_EQ(WriteE2(0, 0, 2, nullptr), KELBRA_INVALID_ARGUMENT);
  EXPECT_EQ(fake().transfers(), 0);
}

TEST_F(ExchangeFailures, NullAnswerBuffersAreRefusedBeforeAnyDriverCall) {
  EXPECT_EQ(ReadE2(0, 1, nullptr), KELBRA_INVALID_ARGUMENT);
  EXPECT_EQ(ReadRID(0, nullptr), KELBRA_INVALID_ARGUMENT);
  EXPECT_EQ(ReadCardID_T5557(0, nullptr), KELBRA_INVALID_ARGUMENT);
  EXPECT_EQ(ReadBlock(0, 1, nullptr), KELBRA_INVALID_ARGUMENT);
  EXPECT_EQ(WriteBlock(0, 1, nullptr), KELBRA_INVALID_ARGUMENT);
  EXPECT_EQ(fake().transfers(), 0);
}

TEST_F(ExchangeFailures, WriteBlockIsFixedTextWithoutDeviceAccess) {
  // A write that reached the driver would return 1, so the zero result and the empty trace
  // together show that none was made.
  fake().write_result = 1;
  for (const int32_t kind : {0, 1, -5}) {
    std::array<char, 20> out;
    out.fill('#');
    EXPECT_EQ(WriteBlock(kind, kind * 7, out.data()), 0);
    // The 18 compared characters are 16 of text, the NUL and one guard, so the explicit length is
    // needed to see past the NUL.
    EXPECT_EQ(std::string(out.data(), 18), std::string("55050100F000006A\0#", 18));
  }
  EXPECT_EQ(trace(), "");
}

}  // namespace
}  // namespace kelbra::test
