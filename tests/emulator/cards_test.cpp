// Cards written through the builders and read back through ReadCard and the
// decoders, the kind rewrite and the initialisation commands.
#include <array>
#include <functional>

#include "emulator_test.hpp"
#include "worked_values.hpp"

namespace kelbra::emulator_test {
namespace {

using namespace test::worked;

// Pairs one builder with the kind character its card must decode to. The wrapper fixes the
// builder's other arguments, so the round-trip test needs just the encoder kind and the output
// buffer to issue a row's card.
struct CardKind {
  const char* name;
  std::function<int32_t(int32_t kind, char* hex)> issue;
  // Not unique: Reset and Close both decode to '0', so this character alone cannot tell those two
  // apart.
  char kind_character;
};
// GoogleTest finds this overload through the argument's namespace and prints the row's name on
// failure; a std::function member has no readable form of its own.
void PrintTo(const CardKind& c, std::ostream* os) { *os << c.name; }

// Each name ends up in a generated test name, so it must be unique here and hold just letters,
// digits or underscores.
const CardKind kCardKinds[] = {
    {"Guest", [](int32_t k, char* h) { return GuestCard(k, kSite, 5, 0x77, 1, 0, kBegin, kEnd, kLock, h); }, '6'},
    {"Guest1", [](int32_t k, char* h) { return GuestCard1(k, kSite, 5, 0x77, 0, 1, kBegin, kEnd, kLock, h); }, '6'},
    {"Guest2", [](int32_t k, char* h) { return GuestCard2(k, kSite, 5, 0x77, 1, 1, kBegin, kEnd, kLock, h); }, '6'},
    {"CheckOut", [](int32_t k, char* h) { return CheckOutCard(k, kSite, 5, 0x77, kBegin, h); }, '7'},
    {"Group", [](int32_t k, char* h) { return GroupCard(k, kSite, 1, 2, 1, 0, 3, kBegin, "0800", kEnd, 9, h); }, '8'},
    {"Emergency", [](int32_t k, char* h) { return EmergencyCard(k, kSite, 1, 2, 1, 0, 3, kBegin, "0800", kEnd, h); },
     'A'},
    {"Master", [](int32_t k, char* h) { return MasterCard(k, kSite, 1, 2, 1, 0, 3, kBegin, "0800", kEnd, h); }, 'B'},
    {"Building",
     [](int32_t k, char* h) { return BuildingCard(k, kSite, 1, 2, 1, 0, 3, kBegin, "0800", kEnd, "03", h); }, 'C'},
    {"Floor", [](int32_t k, char* h) { return FloorCard(k, kSite, 1, 2, 1, 0, 3, kBegin, "0800", kEnd, "0304", h); },
     'D'},
    {"Record", [](int32_t k, char* h) { return RecordCard(k, kSite, 1, 2, 7, kBegin, h); }, '1'},
    {"RoomSet", [](int32_t k, char* h) { return RoomSetCard(k, kSite, 1, 2, 3, kBegin, kLock, h); }, '2'},
    {"TimeSet", [](int32_t k, char* h) { return TimeSetCard(k, kSite, 1, 2, 4, kBegin, h); }, '3'},
    {"Limit",
     [](int32_t k, char* h) {
       static constexpr uint8_t kLimits[4] = {1, 0, 3, 4};
       return LimitCard(k, kSite, 1, 2, kBegin, kLimits, h);
     },
     '4'},
    {"GroupSet", [](int32_t k, char* h) { return GroupSetCard(k, kSite, 1, 2, kBegin, 6, 7, h); }, '5'},
    {"Reset", [](int32_t k, char* h) { return ResetCard(k, kSite, 1, 2, 6, 7, kBegin, h); }, '0'},
    {"Close", [](int32_t k, char* h) { return CloseCard(k, kSite, 1, 2, kBegin, h); }, '0'},
    {"Erase", [](int32_t k, char* h) { return CardErase(k, kSite, h); }, 'F'},
};

class CardRoundTrip : public EmulatorTest, public ::testing::WithParamInterface<std::tuple<int32_t, CardKind>> {
 protected:
  int32_t kind() const { return std::get<0>(GetParam()); }
  const CardKind& card() const { return std::get<1>(GetParam()); }
};

// Compares three views of one card: the hex the builder hands back, the image kept in the
// emulator's state, and the image inside the answer of ReadCard.
TEST_P(CardRoundTrip, ReadCardReturnsTheImageTheBuilderWrote) {
  char image_hex[KELBRA_CARD_HEX_SIZE] = {};
  ASSERT_EQ(card().issue(kind(), image_hex), 0);
  EXPECT_EQ(card_image(kind()), image_hex);

  char data[KELBRA_ANSWER_HEX_SIZE] = {};
  ASSERT_EQ(ReadCard(kind(), data), 0);
  // The answer is hex text, so byte j starts at character 2j: byte 2 is the status, with 01 for a
  // card that was read, and the 20 image bytes follow from byte 3, characters 6 to 45.
  EXPECT_EQ(std::string(data).substr(4, 2), "01");
  EXPECT_EQ(std::string(data).substr(6, 40), image_hex);
  char kind_character = 0;
  ASSERT_EQ(GetCardTypeByCardDataStr(data, &kind_character), 0);
  EXPECT_EQ(kind_character, card().kind_character);
}

std::string round_trip_name(const ::testing::TestParamInfo<std::tuple<int32_t, CardKind>>& info) {
  return std::string(std::get<0>(info.param) == kD12 ? "D12_" : "D12C_") + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(AllKinds, CardRoundTrip,
                         ::testing::Combine(::testing::Values(kD12, kD12C), ::testing::ValuesIn(kCardKinds)),
                         round_trip_name);

using CardTest = EncoderTest;
// The alias gives this file a suite name of its own over the shared fixture; without this
// instantiation the TEST_P bodies under that name would not run.
KELBRA_BOTH_ENCODERS(CardTest);

TEST_P(CardTest, GuestCardDecodesToWhatWasIssued) {
  char image_hex[KELBRA_CARD_HEX_SIZE];
  ASSERT_EQ(GuestCard(kind(), kSite, 5, 0x77, 1, 0, kBegin, kEnd, kLock, image_hex), 0);
  char data[KELBRA_ANSWER_HEX_SIZE];
  ASSERT_EQ(ReadCard(kind(), data), 0);

  char lock[KELBRA_LOCK_NO_SIZE];
  char begin[KELBRA_DATE_TIME_SIZE];
  char end[KELBRA_DATE_TIME_SIZE];
  // Each decoder takes the same ReadCard answer and must give back the exact text passed to
  // GuestCard, so encoding and decoding are checked against each other.
  ASSERT_EQ(GetGuestLockNoByCardDataStr(0, data, lock), 0);
  ASSERT_EQ(GetGuestSTimeByCardDataStr(0, data, begin), 0);
  ASSERT_EQ(GetGuestETimeByCardDataStr(0, data, end), 0);
  EXPECT_STREQ(lock, kLock);
  EXPECT_STREQ(begin, kBegin);
  EXPECT_STREQ(end, kEnd);
}

TEST_P(CardTest, ReadCardCarriesTheSerialAtBytes28To31) {
  const std::array<uint8_t, 4> serial{0xDE, 0xAD, 0xBE, 0xEF};
  // A null image places a blank card, while the serial is taken from the four bytes given.
  ASSERT_EQ(kelbra_emulator_place_card(kind(), nullptr, serial.data()), KELBRA_EMULATOR_OK);
  char data[KELBRA_ANSWER_HEX_SIZE];
  ASSERT_EQ(ReadCard(kind(), data), 0);
  // Byte 28 starts at character 2 * 28 = 56, and four bytes take eight characters.
  EXPECT_EQ(std::string(data).substr(56, 8), "DEADBEEF");
  EXPECT_EQ(std::string(data).substr(6, 40), std::string(40, '0')) << "a placed blank card is all zero";
}

// Only the D12 waits between its two reads; the D12C answers at once.
TEST_P(CardTest, ReadCardWaitsOnlyOnTheD12) {
  char data[KELBRA_ANSWER_HEX_SIZE];
  ASSERT_EQ(ReadCard(kind(), data), 0);
  // Comparing the whole list checks the number of waits as well as the length: a second wait of
  // 400 ms would fail too.
  EXPECT_EQ(waits(), kind() == kD12 ? std::vector<std::uint32_t>{400} : std::vector<std::uint32_t>{});
}

TEST_P(CardTest, WithoutACardReadStatusIsNotOneAndWritesGoNowhere) {
  ASSERT_EQ(kelbra_emulator_remove_card(kind()), KELBRA_EMULATOR_OK);
  char image_hex[KELBRA_CARD_HEX_SIZE];
  // The builder returns 0 even with an empty slot, so its result does not show that a card was
  // written; a caller has to read the card back.
  EXPECT_EQ(CheckOutCard(kind(), kSite, 5, 0x77, kBegin, image_hex), 0);

  char data[KELBRA_ANSWER_HEX_SIZE];
  ASSERT_EQ(ReadCard(kind(), data), 0);
  EXPECT_NE(std::string(data).substr(4, 2), "01");
  char kind_character = 0;
  EXPECT_EQ(GetCardTypeByCardDataStr(data, &kind_character), KELBRA_BAD_STATUS);
  EXPECT_EQ(card_image(kind()), "no card");
}

TEST_P(CardTest, PlacingACardKeepsTheSerialOfTheCardInTheSlot) {
  const std::array<uint8_t, 4> serial{1, 2, 3, 4};
  std::array<uint8_t, 20> image{};
  image[0] = 0xC9;
  ASSERT_EQ(kelbra_emulator_place_card(kind(), nullptr, serial.data()), KELBRA_EMULATOR_OK);
  // Null means different things for the two arguments: the missing image above gave a blank card,
  // while the missing serial here keeps 01020304 from the card already in the slot.
  ASSERT_EQ(kelbra_emulator_place_card(kind(), image.data(), nullptr), KELBRA_EMULATOR_OK);
  EXPECT_EQ(state(kind())["card"]["serial"], "01020304");
  EXPECT_EQ(card_image(kind()), "C9" + std::string(38, '0'));
}

// A check-out card of sequence nibble 5 (byte 9 = 0x75) whose filler bytes 16
// to 19 read 00, so that a write-back shows in them (it sends 0xCC there).
struct Rewrite {
  int32_t mode;
  // Only the high nibble, the kind, changes: 0x75 becomes F5 in mode 0 and 65 in mode 1, while the
  // sequence nibble 5 stays.
  const char* byte9_after;
  // Modes 2 and 3 both leave byte 9 at 75, so the filler bytes are what shows whether a write took
  // place.
  bool writes_back;
};
void PrintTo(const Rewrite& r, std::ostream* os) { *os << "mode " << r.mode; }

class KindRewrite : public EmulatorTest, public ::testing::WithParamInterface<std::tuple<int32_t, Rewrite>> {};

TEST_P(KindRewrite, RewritesByte9AsTheModeSaysAndReportsTheSerial) {
  const auto [kind, rewrite] = GetParam();
  std::array<uint8_t, 20> image{0xC9, 0x34, 0x16, 0x78, 0x29, 0x23, 0xBE, 0x84, 0x77, 0x75,
                                0x06, 0x7B, 0x9E, 0xE1, 0x6C, 0xD6, 0x00, 0x00, 0x00, 0x00};
  const std::array<uint8_t, 4> serial{0x0A, 0x0B, 0x0C, 0x0D};
  ASSERT_EQ(kelbra_emulator_place_card(kind, image.data(), serial.data()), KELBRA_EMULATOR_OK);

  char reported[KELBRA_REPORTED_HEX_SIZE] = {};
  ASSERT_EQ(ReadWriteCardFlag(kind, reported, rewrite.mode), 0);
  EXPECT_STREQ(reported, "0A0B0C0D");
  const std::string after = card_image(kind);
  // Byte 9 is characters 18 and 19; the checks after it cover bytes 0 to 8, 10 to 15 and 16 to 19,
  // so all 20 bytes are accounted for.
  EXPECT_EQ(after.substr(18, 2), rewrite.byte9_after);
  EXPECT_EQ(after.substr(0, 18), "C93416782923BE8477");
  EXPECT_EQ(after.substr(20, 12), "067B9EE16CD6");
  EXPECT_EQ(after.substr(32), rewrite.writes_back ? "CCCCCCCC" : "00000000");
}

INSTANTIATE_TEST_SUITE_P(Modes, KindRewrite,
                         ::testing::Combine(::testing::Values(kD12, kD12C),
                                            ::testing::Values(Rewrite{0, "F5", true}, Rewrite{1, "65", true},
                                                              Rewrite{2, "75", true}, Rewrite{3, "75", false})));

TEST_P(CardTest, KindRewriteOfAnEmptySlotIsRefusedAsUnread) {
  ASSERT_EQ(kelbra_emulator_remove_card(kind()), KELBRA_EMULATOR_OK);
  // A known text in the buffer shows that the refused call wrote nothing to it.
  char reported[KELBRA_REPORTED_HEX_SIZE] = "unread!";
  EXPECT_EQ(ReadWriteCardFlag(kind(), reported, 0), KELBRA_CARD_NOT_READ);
  EXPECT_STREQ(reported, "unread!");
  EXPECT_EQ(card_image(kind()), "no card");
}

struct Initialisation {
  const char* name;
  std::function<int32_t(int32_t kind, char* hex)> run;
  // The state keeps hex in upper case: IniCard1 is given a1b2c3d4 and the stored text must be
  // A1B2C3D4.
  const char* init_data;
};
void PrintTo(const Initialisation& i, std::ostream* os) { *os << i.name; }

const Initialisation kInitialisations[] = {
    {"IniCard0", [](int32_t k, char* h) { return IniCard(k, 0, h); }, ""},
    {"IniCard1", [](int32_t k, char* h) { return IniCard(k, 1, h); }, ""},
    {"IniCard2", [](int32_t k, char* h) { return IniCard(k, 2, h); }, ""},
    {"IniCard1Data", [](int32_t k, char* h) { return IniCard1(k, 0, "a1b2c3d4", h); }, "A1B2C3D4"},
    {"IniCard2Data", [](int32_t k, char* h) { return IniCard2(k, 1, "A1B2C3D4E5F6", h); }, "A1B2C3D4E5F6"},
};

class InitCard : public EmulatorTest, public ::testing::WithParamInterface<std::tuple<int32_t, Initialisation>> {};

TEST_P(InitCard, AnswersDoneAndMarksTheCardInitialised) {
  const auto& [kind, init] = GetParam();
  char answer[KELBRA_ANSWER_HEX_SIZE] = {};
  ASSERT_EQ(init.run(kind, answer), 0);
  EXPECT_EQ(std::string(answer).substr(4, 2), "01");
  const nlohmann::json card = state(kind)["card"];
  EXPECT_EQ(card["initialised"], true);
  EXPECT_EQ(card["init_data"], init.init_data);

  char data[KELBRA_ANSWER_HEX_SIZE];
  // The mark must also reach a host that just reads the card: byte 23 of the answer, right after
  // the 20 image bytes, sits at characters 46 and 47.
  ASSERT_EQ(ReadCard(kind, data), 0);
  EXPECT_EQ(std::string(data).substr(46, 2), "01") << "response byte 23 tells an initialised card";
}

TEST_P(InitCard, WithoutACardAnswersNoCard) {
  const auto& [kind, init] = GetParam();
  ASSERT_EQ(kelbra_emulator_remove_card(kind), KELBRA_EMULATOR_OK);
  char answer[KELBRA_ANSWER_HEX_SIZE] = {};
  // The call still returns 0; the empty slot shows in status byte 00 of the answer, so callers
  // must check both.
  ASSERT_EQ(init.run(kind, answer), 0);
  EXPECT_EQ(std::string(answer).substr(4, 2), "00");
}

INSTANTIATE_TEST_SUITE_P(Commands, InitCard,
                         ::testing::Combine(::testing::Values(kD12, kD12C), ::testing::ValuesIn(kInitialisations)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) == kD12 ? "D12_" : "D12C_") +
                                  std::get<1>(info.param).name;
                         });

}  // namespace
}  // namespace kelbra::emulator_test
