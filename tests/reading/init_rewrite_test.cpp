// Card initialisation frames and waits, and the kind rewrite in each mode.
#include <array>
#include <functional>
#include <string>

#include "device_test.hpp"
#include "kelbra/kelbra.h"

namespace kelbra::test {
namespace {

// One initialisation call and the exact transfer log it must leave. The lambda takes only the
// output buffer, so one test body can drive all three functions despite their different arguments.
struct InitCase {
  const char* name;
  std::function<int32_t(char*)> call;
  std::string trace;
};

class InitCard : public DeviceTest, public ::testing::WithParamInterface<InitCase> {};
TEST_P(InitCard, SendsTheFrameAndWaitsByKindAndType) {
  fake().script_read(answer("EE"));
  fake().script_read(answer("01 02"));
  std::array<char, 80> out;
  out.fill('#');
  EXPECT_EQ(GetParam().call(out.data()), 0);
  EXPECT_EQ(trace(), GetParam().trace);
  // With a discarded read the second scripted report is the answer.
  const bool discards = GetParam().trace.find("R ") != GetParam().trace.rfind("R ");
  EXPECT_EQ(std::string(out.data()), discards ? "0102" + std::string(68, 'C') : "EE" + std::string(70, 'C'));
  EXPECT_EQ(out[73], '#');
}
INSTANTIATE_TEST_SUITE_P(
    Frames, InitCard,
    ::testing::Values(InitCase{"Type0D12", [](char* o) { return IniCard(0, 0, o); },
                               "W d12  64  AA 01 96 3D CC×60\nR d12  64  -> 0\nS 1200\nR d12  64  -> 0\n"},
                      InitCase{"Type1D12", [](char* o) { return IniCard(0, 1, o); },
                               "W d12  64  AA 01 69 C2 CC×60\nR d12  64  -> 0\nS 1200\nR d12  64  -> 0\n"},
                      InitCase{"Type2D12", [](char* o) { return IniCard(0, 2, o); },
                               "W d12  64  AA 01 56 FD CC×60\nR d12  64  -> 0\nS 100\nR d12  64  -> 0\n"},
                      InitCase{"Type2D12C", [](char* o) { return IniCard(1, 2, o); },
                               "W d12c 64  AA 01 56 FD CC×60\nR d12c 64  -> 0\n"},
                      InitCase{"ShortFormType1", [](char* o) { return IniCard1(1, 1, "0a0B0c0D", o); },
                               "W d12c 64  AA 05 49 0A 0B 0C 0D E6 CC×56\nR d12c 64  -> 0\n"},
                      InitCase{"ShortFormType0D12", [](char* o) { return IniCard1(0, 0, "12345678", o); },
                               "W d12  64  AA 05 94 12 34 56 78 33 CC×56\nR d12  64  -> 0\nS 1200\nR d12  64  -> 0\n"},
                      InitCase{"LongFormType0", [](char* o) { return IniCard2(1, 0, "010203040506", o); },
                               "W d12c 64  AA 08 94 01 02 03 04 05 06 3B 0A CC×53\nR d12c 64  -> 0\n"},
                      // Only the first 8 or 12 characters are read.
                      InitCase{"ShortFormLongerText", [](char* o) { return IniCard1(1, 1, "0A0B0C0D0E\n", o); },
                               "W d12c 64  AA 05 49 0A 0B 0C 0D E6 CC×56\nR d12c 64  -> 0\n"},
                      InitCase{"LongFormType1", [](char* o) { return IniCard2(1, 1, "000000000000", o); },
                               "W d12c 64  AA 08 49 00×6 3B D0 CC×53\nR d12c 64  -> 0\n"}),
    [](const auto& info) { return info.param.name; });

struct RefusedInit {
  const char* name;
  std::function<int32_t(char*)> call;
};
class InitRefusals : public DeviceTest, public ::testing::WithParamInterface<RefusedInit> {};
TEST_P(InitRefusals, SendNothingAndWriteNothing) {
  std::array<char, 80> out;
  out.fill('#');
  EXPECT_EQ(GetParam().call(out.data()), KELBRA_INVALID_ARGUMENT);
  EXPECT_EQ(fake().transfers(), 0);
  EXPECT_EQ(std::string(out.data(), out.size()), std::string(80, '#'));
}
// Type 0x100 has a zero low byte and would pass as type 0 if it were cut to a byte. Type 2 is
// refused by both hex forms although IniCard accepts it. The short texts hold 6 of 8 and 10 of 12
// digits.
INSTANTIATE_TEST_SUITE_P(
    Arguments, InitRefusals,
    ::testing::Values(RefusedInit{"TypeWithoutCommand", [](char* o) { return IniCard(0, 3, o); }},
                      RefusedInit{"TypeCompareWhole", [](char* o) { return IniCard(0, 0x100, o); }},
                      RefusedInit{"NegativeType", [](char* o) { return IniCard(0, -1, o); }},
                      RefusedInit{"ShortFormType2", [](char* o) { return IniCard1(0, 2, "01020304", o); }},
                      RefusedInit{"LongFormType2", [](char* o) { return IniCard2(0, 2, "010203040506", o); }},
                      RefusedInit{"NotHex", [](char* o) { return IniCard1(0, 0, "0102030G", o); }},
                      RefusedInit{"TooShort", [](char* o) { return IniCard1(0, 0, "010203", o); }},
                      RefusedInit{"LongFormShort", [](char* o) { return IniCard2(0, 0, "0102030405", o); }},
                      RefusedInit{"NullHex", [](char* o) { return IniCard2(0, 0, nullptr, o); }},
                      RefusedInit{"NullOut", [](char*) { return IniCard(0, 0, nullptr); }}),
    [](const auto& info) { return info.param.name; });

// A read-card answer: status, the guest image with sequence nibble 5, and
// bytes 28 to 31 DE AD BE EF.
std::vector<uint8_t> card_answer(uint8_t status) {
  // Image byte n sits at index 3 + n, so byte 9, here 0x65, is at index 12 of the answer.
  auto a = answer("00 00 01 C9 34 16 78 04 83 82 01 77 65 06 7B 9E 1C FD FB CC CC CC CC 11 12 13 14 15 DE AD BE EF");
  a[2] = status;
  return a;
}

// Image bytes 0 to 15 as read, byte 9 rewritten.
std::string rewrite_report(uint8_t byte9) {
  std::vector<uint8_t> payload = bytes_of("C9 34 16 78 04 83 82 01 77 65 06 7B 9E 1C FD FB");
  payload[9] = byte9;
  return write_card_report(payload);
}

struct RewriteCase {
  int32_t mode;
  int byte9;  // -1: no write
};
class KindRewrite : public DeviceTest, public ::testing::WithParamInterface<RewriteCase> {};
TEST_P(KindRewrite, ReportsBytes28To31AndRewritesByte9) {
  fake().script_read(card_answer(0x01));
  std::array<char, 12> out;
  out.fill('#');
  EXPECT_EQ(ReadWriteCardFlag(1, out.data(), GetParam().mode), 0);
  // The explicit length carries the comparison past the terminator: eight digits, the NUL, then an
  // untouched '#'.
  EXPECT_EQ(std::string(out.data(), 10), std::string("DEADBEEF\0#", 10));
  const std::string read = "W d12c 64  AA 01 E4 4F CC×60\nR d12c 64  -> 0\nS 200\n";
  const std::string rest =
      GetParam().byte9 < 0 ? "" : "W d12c 64  " + rewrite_report(static_cast<uint8_t>(GetParam().byte9)) + "\n";
  // The closing 200 ms wait comes in every mode tested, so mode 3, which writes nothing, shows two
  // waits in a row.
  EXPECT_EQ(trace(), read + rest + "S 200\n");
}
// Starting from 0x65, mode 0 turns the high nibble into F and keeps the 5. Modes 2 and -1 act like
// mode 1, and so does 0x100, which would act as mode 0 if only its low byte counted.
INSTANTIATE_TEST_SUITE_P(Modes, KindRewrite,
                         ::testing::Values(RewriteCase{3, -1}, RewriteCase{0, 0xF5}, RewriteCase{1, 0x65},
                                           RewriteCase{2, 0x65}, RewriteCase{0x100, 0x65}, RewriteCase{-1, 0x65}));

// The cases above start from 0x65, where mode 1 writes back the value it read. Starting from 0xF5
// shows that the nibble is really set.
TEST_F(KindRewrite, ModeOneTurnsARewrittenCardBackIntoAGuestCard) {
  auto a = card_answer(0x01);
  a[3 + 9] = 0xF5;
  fake().script_read(a);
  std::array<char, 9> out{};
  EXPECT_EQ(ReadWriteCardFlag(1, out.data(), 1), 0);
  ASSERT_EQ(fake().writes().size(), 2u);
  EXPECT_EQ(fake().writes()[1][3 + 9], 0x65);
}

TEST_F(KindRewrite, WholeStatusByteMustBeOne) {
  // 0x21 differs from 0x01 in one high bit, so a check of the low nibble alone would accept it.
  fake().script_read(card_answer(0x21));
  std::array<char, 12> out;
  out.fill('#');
  EXPECT_EQ(ReadWriteCardFlag(1, out.data(), 0), KELBRA_CARD_NOT_READ);
  EXPECT_EQ(std::string(out.data(), out.size()), std::string(12, '#'));
  EXPECT_EQ(fake().writes().size(), 1u);
  EXPECT_EQ(fake().total_wait_ms(), 200u);
}

TEST_F(KindRewrite, FailedReadReturnsItsResultAfterTheWait) {
  fake().script_failed_read(6);
  std::array<char, 12> out;
  out.fill('#');
  EXPECT_EQ(ReadWriteCardFlag(1, out.data(), 0), 6);
  EXPECT_EQ(std::string(out.data(), out.size()), std::string(12, '#'));
  EXPECT_EQ(trace(), "W d12c 64  AA 01 E4 4F CC×60\nR d12c 64  -> 6\nS 200\n");
}

TEST_F(KindRewrite, FailedWriteStillReportsTheBytes) {
  fake().script_read(answer("00"));
  fake().script_read(card_answer(0x01));
  fake().fail_transfer(4, 9);  // write, discarded read, answer read, then the card write
  std::array<char, 12> out{};
  // The four bytes are stored before the card write, so they are there although the call returns
  // that write's result.
  EXPECT_EQ(ReadWriteCardFlag(0, out.data(), 0), 9);
  EXPECT_STREQ(out.data(), "DEADBEEF");
  // 400 ms between the two D12 reads, 200 after the exchange, and 200 after the card write even
  // though it failed.
  EXPECT_EQ(fake().total_wait_ms(), 400u + 200u + 200u);
}

}  // namespace
}  // namespace kelbra::test
