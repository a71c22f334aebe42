// The encoder commands, the two flavours' answers, and frames the encoder
// must refuse without touching the card.
#include <array>

#include "emulator_test.hpp"

namespace kelbra::emulator_test {
namespace {

using CommandTest = EncoderTest;
KELBRA_BOTH_ENCODERS(CommandTest);

// Answer byte j stands at characters 2j and 2j + 1.
std::string answer_bytes(const char* answer, std::size_t first, std::size_t count) {
  // For example, first 3 and count 8 take 16 characters from character 6. A shorter answer gives
  // shorter text, and a start beyond its end makes substr throw.
  return std::string(answer).substr(2 * first, 2 * count);
}

TEST_P(CommandTest, E2WrittenIsReadBack) {
  const std::array<uint8_t, 4> data{0x11, 0x22, 0x33, 0x44};
  ASSERT_EQ(WriteE2(kind(), 0x10, 4, data.data()), 0);
  char answer[KELBRA_ANSWER_HEX_SIZE];
  // The read starts two bytes below the write, so the answer holds 0x0E and 0x0F as 00 00, then 11
  // 22 33 44 from 0x10, then two untouched bytes.
  ASSERT_EQ(ReadE2(kind(), 0x0E, answer), 0);
  EXPECT_EQ(answer_bytes(answer, 2, 1), "01");
  EXPECT_EQ(answer_bytes(answer, 3, 8), "0000112233440000");
  // The state keeps the memory in rows of 16 bytes, so address 0x10 opens row 1.
  EXPECT_EQ(state(kind())["e2"][1], "11223344000000000000000000000000");
}

// The address is one byte: a write past 0xFF wraps to 0x00.
TEST_P(CommandTest, E2AddressesWrapAround) {
  const std::array<uint8_t, 3> data{0xA1, 0xA2, 0xA3};
  ASSERT_EQ(WriteE2(kind(), 0xFE, 3, data.data()), 0);
  char answer[KELBRA_ANSWER_HEX_SIZE];
  ASSERT_EQ(ReadE2(kind(), 0xFE, answer), 0);
  // A1 lands at 0xFE, A2 at 0xFF and A3 at 0x00; the read from 0xFE wraps the same way and ends
  // with the untouched byte at 0x01.
  EXPECT_EQ(answer_bytes(answer, 3, 4), "A1A2A300");
}

TEST_P(CommandTest, RidAndT5557IdAreAnsweredAsSet) {
  const std::array<uint8_t, 4> rid{0x0D, 0x12, 0xC0, 0xDE};
  const std::array<uint8_t, 5> id{0x99, 0x88, 0x77, 0x66, 0x55};
  ASSERT_EQ(kelbra_emulator_set_rid(kind(), rid.data()), KELBRA_EMULATOR_OK);
  ASSERT_EQ(kelbra_emulator_set_t5557_id(kind(), id.data()), KELBRA_EMULATOR_OK);
  char answer[KELBRA_ANSWER_HEX_SIZE];
  ASSERT_EQ(ReadRID(kind(), answer), 0);
  EXPECT_EQ(answer_bytes(answer, 2, 5), "010D12C0DE");
  ASSERT_EQ(ReadCardID_T5557(kind(), answer), 0);
  EXPECT_EQ(answer_bytes(answer, 2, 6), "019988776655");
}

TEST_P(CommandTest, BeepsAndReaderModeAreStored) {
  ASSERT_EQ(Buzzer(kind(), 5), 0);
  // Only the low byte of the beep argument is kept, so 0x107 is stored as 7, while the call still
  // counts as a second beep.
  ASSERT_EQ(Buzzer(kind(), 0x107), 0);
  ASSERT_EQ(SetReaderMode(kind(), 0x10, 0x01), 0);
  const nlohmann::json s = state(kind());
  EXPECT_EQ(s["buzzer"]["last"], 7);
  EXPECT_EQ(s["buzzer"]["count"], 2);
  EXPECT_EQ(s["reader_mode"]["mode1"], 0x10);
  EXPECT_EQ(s["reader_mode"]["mode2"], 0x01);
}

struct Block {
  // Block n covers image bytes 4n to 4n + 3, so blocks 0 to 4 are the 20-byte image. Block 5
  // answers the serial, and block 6 lies beyond the card and answers status 05 with zero data.
  int32_t number;
  const char* status;
  const char* data;
};
void PrintTo(const Block& b, std::ostream* os) { *os << "block " << b.number; }

class ReadBlockTest : public EmulatorTest, public ::testing::WithParamInterface<std::tuple<int32_t, Block>> {};

// ReadBlock reads its answer at once on either kind, so the D12 answers it
// without the extra report.
TEST_P(ReadBlockTest, AnswersFourBytesOfTheCard) {
  const auto& [kind, block] = GetParam();
  std::array<uint8_t, 20> image{};
  // Gives image bytes B0 to C3, so no two bytes are equal and a wrong block shows up: block 4
  // starts at byte 16, which is C0.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(0xB0 + i);
  const std::array<uint8_t, 4> serial{0x5E, 0x51, 0xA1, 0x00};
  ASSERT_EQ(kelbra_emulator_place_card(kind, image.data(), serial.data()), KELBRA_EMULATOR_OK);
  char hex_out[KELBRA_ANSWER_HEX_SIZE] = {};
  ASSERT_EQ(ReadBlock(kind, block.number, hex_out), 0);
  EXPECT_EQ(std::string(hex_out).substr(4, 2), block.status);
  EXPECT_EQ(std::string(hex_out).substr(6, 8), block.data);
  char report[KELBRA_REPORT_HEX_SIZE];
  EXPECT_EQ(DirectReadUSB(kind, report), KELBRA_EMULATOR_DRIVER_NOTHING_TO_READ) << "one report per block read";
}

INSTANTIATE_TEST_SUITE_P(Blocks, ReadBlockTest,
                         ::testing::Combine(::testing::Values(kD12, kD12C),
                                            ::testing::Values(Block{0, "01", "B0B1B2B3"}, Block{4, "01", "C0C1C2C3"},
                                                              Block{5, "01", "5E51A100"}, Block{6, "05", "00000000"})));

// Raw reports show the flavours: the D12 sends its extra report first.
TEST_P(CommandTest, TheD12SendsOneExtraReportBeforeAnAnswer) {
  // Start AA, length 01, command E4, then the XOR of these three: AA ^ 01 ^ E4 = 4F.
  const std::array<uint8_t, 4> read_card{0xAA, 0x01, 0xE4, 0x4F};
  ASSERT_EQ(DirectWriteUSB(kind(), 4, read_card.data()), 0);
  char report[KELBRA_REPORT_HEX_SIZE];
  if (kind() == kD12) {
    ASSERT_EQ(DirectReadUSB(kind(), report), 0);
    // The extra report repeats the command with status 06; the real answer, with status 01, comes
    // next on both kinds.
    EXPECT_EQ(std::string(report).substr(0, 6), "AAE406");
  }
  ASSERT_EQ(DirectReadUSB(kind(), report), 0);
  EXPECT_EQ(std::string(report).substr(0, 6), "AAE401");
  EXPECT_EQ(DirectReadUSB(kind(), report), KELBRA_EMULATOR_DRIVER_NOTHING_TO_READ);
}

TEST_P(CommandTest, AReadWithNothingPendingFailsAtOnce) {
  char report[KELBRA_REPORT_HEX_SIZE] = "untouched";
  EXPECT_EQ(DirectReadUSB(kind(), report), KELBRA_EMULATOR_DRIVER_NOTHING_TO_READ);
  ASSERT_EQ(Buzzer(kind(), 1), 0);
  EXPECT_EQ(DirectReadUSB(kind(), report), KELBRA_EMULATOR_DRIVER_NOTHING_TO_READ) << "a beep has no answer";
  EXPECT_STREQ(report, "untouched");
}

// The encoder answers only its latest command.
TEST_P(CommandTest, ANewCommandDropsTheAnswersOfTheLastOne) {
  const std::array<uint8_t, 4> read_card{0xAA, 0x01, 0xE4, 0x4F};
  ASSERT_EQ(DirectWriteUSB(kind(), 4, read_card.data()), 0);
  // The beep has no answer of its own, so anything read after it could come only from the
  // read-card command it must cancel.
  ASSERT_EQ(Buzzer(kind(), 1), 0);
  char report[KELBRA_REPORT_HEX_SIZE];
  EXPECT_EQ(DirectReadUSB(kind(), report), KELBRA_EMULATOR_DRIVER_NOTHING_TO_READ);
}

TEST_P(CommandTest, InitializeUsbOpensTheEmulatedEncoder) { EXPECT_EQ(initializeUSB(kind()), 0); }

// A write-card frame for the image C9 01 02 .. 13: one correct frame that
// each malformation below breaks in one way.
std::vector<uint8_t> write_card_frame() {
  // Length 0x21 is 33: the command byte EC and 32 payload bytes. That puts the check byte at index
  // 2 + 33 = 35.
  std::vector<uint8_t> f{0xAA, 0x21, 0xEC};
  for (uint8_t i = 0; i < 32; ++i) f.push_back(i < 20 ? static_cast<uint8_t>(i == 0 ? 0xC9 : i) : 0xCC);
  uint8_t check = 0;
  for (const uint8_t b : f) check ^= b;
  f.push_back(check);
  f.resize(64, 0xCC);
  return f;
}

// Takes the frame by value, so the caller's copy stays as it was. Position at must lie inside the
// frame; for AA 01 11 00 and 3 the check becomes AA ^ 01 ^ 11 = BA.
std::vector<uint8_t> with_check_at(std::vector<uint8_t> f, std::size_t at) {
  uint8_t check = 0;
  for (std::size_t i = 0; i < at; ++i) check ^= f[i];
  f[at] = check;
  return f;
}

struct Malformed {
  const char* name;
  std::vector<uint8_t> bytes;
  const char* status;  // nullptr: ignored, nothing to read
};
void PrintTo(const Malformed& m, std::ostream* os) { *os << m.name; }

const Malformed kMalformed[] = {
    {"BadCheckByte",
     [] {
       auto f = write_card_frame();
       f[35] ^= 0x01;
       return f;
     }(),
     "03"},
    {"LengthBeyondTheReport",
     [] {
       auto f = write_card_frame();
       // 0x3F is 63, which would put the check byte at index 65 of a 64-byte report.
       f[1] = 0x3F;
       return f;
     }(),
     "02"},
    {"LengthZero",
     [] {
       auto f = write_card_frame();
       f[1] = 0x00;
       return f;
     }(),
     "02"},
    {"PayloadOneShortWithAMatchingCheck",
     [] {
       auto f = write_card_frame();
       f[1] = 0x20;
       // The check is recomputed at index 34, where length 0x20 puts it, so the frame is refused
       // for its length alone.
       return with_check_at(f, 34);
     }(),
     "02"},
    {"CutShort",
     [] {
       auto f = write_card_frame();
       f.resize(20);
       return f;
     }(),
     "02"},
    {"UnknownCommand", with_check_at({0xAA, 0x01, 0x11, 0x00}, 3), "04"},
    {"NoFrameStart",
     [] {
       auto f = write_card_frame();
       // Changing byte 0 also spoils the XOR, so silence instead of status 03 shows that the start
       // byte is judged first.
       f[0] = 0x55;
       return f;
     }(),
     nullptr},
    {"SingleByte", {0xAA}, nullptr},
};

class MalformedFrame : public EmulatorTest, public ::testing::WithParamInterface<std::tuple<int32_t, Malformed>> {};

TEST_P(MalformedFrame, IsRefusedAndLeavesTheCardAsItWas) {
  const auto& [kind, frame] = GetParam();
  const std::array<uint8_t, 20> image{0xC9, 0x34, 0x16, 0x78, 4, 5, 6, 7, 8, 0x65};
  ASSERT_EQ(kelbra_emulator_place_card(kind, image.data(), nullptr), KELBRA_EMULATOR_OK);
  const std::string before = state_text(kind);

  // The write succeeds even for a broken frame; the refusal is told by the answer, or by no answer
  // at all.
  ASSERT_EQ(DirectWriteUSB(kind, static_cast<int32_t>(frame.bytes.size()), frame.bytes.data()), 0);
  char report[KELBRA_REPORT_HEX_SIZE];
  if (frame.status == nullptr) {
    EXPECT_EQ(DirectReadUSB(kind, report), KELBRA_EMULATOR_DRIVER_NOTHING_TO_READ);
  } else {
    // A refusal is an answer like any other, so the D12 sends its extra report before it too.
    if (kind == kD12) {
      ASSERT_EQ(DirectReadUSB(kind, report), 0);
    }
    ASSERT_EQ(DirectReadUSB(kind, report), 0);
    EXPECT_EQ(std::string(report).substr(4, 2), frame.status);
  }
  EXPECT_EQ(state(kind)["card"], nlohmann::json::parse(before)["card"]);
}

INSTANTIATE_TEST_SUITE_P(Frames, MalformedFrame,
                         ::testing::Combine(::testing::Values(kD12, kD12C), ::testing::ValuesIn(kMalformed)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) == kD12 ? "D12_" : "D12C_") +
                                  std::get<1>(info.param).name;
                         });

// The same frame made well-formed does change the card: the table above
// breaks a frame that would otherwise be taken.
TEST_P(CommandTest, TheUnbrokenWriteCardFrameIsTaken) {
  const auto f = write_card_frame();
  ASSERT_EQ(DirectWriteUSB(kind(), 64, f.data()), 0);
  EXPECT_EQ(card_image(kind()), "C90102030405060708090A0B0C0D0E0F10111213");
}

}  // namespace
}  // namespace kelbra::emulator_test
