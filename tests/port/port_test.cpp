// The encoder port through its four exports: driver selection by the low
// byte, raw writes with their count rules, raw reads into a filled buffer.
#include <array>
#include <string>

#include "device_test.hpp"
#include "kelbra/kelbra.h"

namespace kelbra::test {
namespace {

// Calls the exported USB functions against a scripted fake driver and compares the return code,
// the output buffer and the fake's recorded trace. A test first sets what the fake will return,
// then makes the call, then reads the trace or the stored writes. The parameterised suites cover
// how an int32_t encoder kind or count is cut down to one byte, and the plain tests cover reads,
// closing and null buffers.
class PortTest : public DeviceTest {};

struct KindCase {
  int32_t encoder_kind;
  const char* driver;
};

class EncoderSelection : public PortTest, public ::testing::WithParamInterface<KindCase> {};
// An open result of 5 must come back unchanged, and the write that follows must reach the same
// driver as the open. The trace pads driver names to four characters, hence the space after d12.
TEST_P(EncoderSelection, LowByteSelectsTheDriver) {
  fake().open_result = 5;
  EXPECT_EQ(initializeUSB(GetParam().encoder_kind), 5);
  const uint8_t byte = 0x42;
  EXPECT_EQ(DirectWriteUSB(GetParam().encoder_kind, 1, &byte), 0);
  const std::string d = GetParam().driver;
  EXPECT_EQ(trace(), "O " + std::string(d == "d12" ? "d12 " : "d12c") + " -> 5\n" + "W " +
                         (d == "d12" ? "d12 " : "d12c") + "  1  42\n");
}
// A low byte of zero picks d12 and a non-zero one d12c: 0x7F00 ends in 00, so it is d12, while -1
// ends in FF, so it is d12c.
INSTANTIATE_TEST_SUITE_P(Kinds, EncoderSelection,
                         ::testing::Values(KindCase{0, "d12"}, KindCase{0x100, "d12"}, KindCase{0x7F00, "d12"},
                                           KindCase{1, "d12c"}, KindCase{0x80, "d12c"}, KindCase{0xFF, "d12c"},
                                           KindCase{-1, "d12c"}));

TEST_F(PortTest, CloseUsbTouchesNoDriverAndSucceeds) {
  EXPECT_EQ(CloseUSB(0), 0);
  EXPECT_EQ(CloseUSB(1), 0);
  EXPECT_EQ(trace(), "");
}

struct WriteCountCase {
  int32_t count;
  int32_t sent;  // 0: refused
};

class DirectWriteCount : public PortTest, public ::testing::WithParamInterface<WriteCountCase> {};
TEST_P(DirectWriteCount, UsesTheLowByteOfTheCount) {
  // The array has 256 bytes so that even a count of 255 stays inside it, and ascending values make
  // a wrong start or length show up.
  std::array<uint8_t, 256> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  const int32_t r = DirectWriteUSB(1, GetParam().count, bytes.data());
  if (GetParam().sent == 0) {
    EXPECT_EQ(r, KELBRA_INVALID_ARGUMENT);
    EXPECT_EQ(fake().transfers(), 0);
  } else {
    EXPECT_EQ(r, 0);
    ASSERT_EQ(fake().writes().size(), 1u);
    EXPECT_EQ(fake().writes()[0], std::vector<uint8_t>(bytes.begin(), bytes.begin() + GetParam().sent));
  }
}
// The range check follows the cut to one byte: 0x140 becomes 64 and is sent, 0x100 becomes 0 and
// is refused, and -1 becomes 255, above the limit of 64.
INSTANTIATE_TEST_SUITE_P(Counts, DirectWriteCount,
                         ::testing::Values(WriteCountCase{0, 0}, WriteCountCase{65, 0}, WriteCountCase{255, 0},
                                           WriteCountCase{0x100, 0}, WriteCountCase{-1, 0}, WriteCountCase{1, 1},
                                           WriteCountCase{64, 64}, WriteCountCase{0x140, 64},
                                           WriteCountCase{0x101, 1}));

TEST_F(PortTest, DirectWriteSendsTheCallersBytesWithNothingAdded) {
  const uint8_t bytes[3] = {0xAA, 0x01, 0xE4};
  fake().write_result = 9;
  EXPECT_EQ(DirectWriteUSB(0, 3, bytes), 9);
  EXPECT_EQ(trace(), "W d12   3  AA 01 E4  -> 9\n");
  EXPECT_EQ(fake().last_write_pointer(), bytes) << "the driver must see the caller's own bytes, not a copy";
}

TEST_F(PortTest, DirectReadFillsWhatTheDriverLeftWithCc) {
  fake().script_read({0x01, 0x02});
  std::array<char, 130> out;
  out.fill('#');
  EXPECT_EQ(DirectReadUSB(1, out.data()), 0);
  // Two bytes arrive out of 64, so the other 62 print as CC, which gives 124 letters after 0102.
  EXPECT_EQ(std::string(out.data()), "0102" + std::string(124, 'C'));
  // The text takes 128 hex characters plus the NUL, indexes 0 to 128, so index 129 must keep its
  // guard.
  EXPECT_EQ(out[129], '#');
  EXPECT_EQ(trace(), "R d12c 64  -> 0\n");
}

TEST_F(PortTest, FailedDirectReadLeavesTheBufferAlone) {
  fake().script_failed_read(4);
  std::array<char, 130> out;
  out.fill('#');
  EXPECT_EQ(DirectReadUSB(0, out.data()), 4);
  EXPECT_EQ(std::string(out.data(), out.size()), std::string(130, '#'));
}

TEST_F(PortTest, NullBuffersAreRefusedBeforeAnyDriverCall) {
  EXPECT_EQ(DirectWriteUSB(0, 4, nullptr), KELBRA_INVALID_ARGUMENT);
  EXPECT_EQ(DirectReadUSB(0, nullptr), KELBRA_INVALID_ARGUMENT);
  EXPECT_EQ(fake().transfers(), 0);
}

}  // namespace
}  // namespace kelbra::test
