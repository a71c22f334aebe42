// compose() and decode() for every card kind: the worked images, both ways.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "kelbra/kelbra.hpp"

namespace kelbra::test {
namespace {

// Unwraps the result at once, so the text has to be one that DateTime::parse accepts, such as
// 2506151430 for 2025-06-15 14:30.
DateTime at(std::string_view text) { return DateTime::parse(text).value(); }

// The fields of the worked examples: site code 0x341678 (stored as 34 16 78, the bytes of 0x345678), sequence 5, card
// 0x77.
CardHeader header() { return {SiteCode::make(0x341678).value(), CardSequence::make(5).value(), 0x77}; }

// In the Group image these values appear as byte 4 = 44, byte 5 = 43 (hour 8 shifted left by
// three, plus three tens of minutes) and byte 7 = 30, with the doors in the high nibble. The begin
// is 06 7B 9E and the end 1C FD FB.
StaffFields staff() {
  return {.flag = false,
          .doors = DoorsNibble::make(3).value(),
          .byte4 = StaffByte4::make(0x44).value(),
          .begin = at("2506151430"),
          .time_of_day = TimeOfDay::parse("08:30").value(),
          .end = at("2612312359")};
}

// The name becomes part of the test's name, so it must be unique in the list and made of letters,
// digits or underscores.
struct WorkedCard {
  std::string name;
  Card card;
  std::string image;  // pseudo-random bytes as "??"
};

std::string masked(const std::string& image, const std::string& pattern) {
  std::string out = image;
  // Steps by whole bytes and looks at the first digit of the pair only. Writing i + 1 < size()
  // instead of i < size() - 1 keeps an empty pattern from wrapping around.
  for (std::size_t i = 0; i + 1 < pattern.size(); i += 2)
    if (pattern[i] == '?') out[i] = out[i + 1] = '?';
  return out;
}

// Puts zeros where the pseudo-random bytes belong, because '?' is no hex digit and decode() has to
// accept whatever value those bytes have.
std::string as_hex(std::string pattern) {
  for (char& c : pattern)
    if (c == '?') c = '0';
  return pattern;
}

class CardKinds : public ::testing::TestWithParam<WorkedCard> {};

TEST_P(CardKinds, ComposeGivesTheWorkedImage) {
  const auto& c = GetParam();
  EXPECT_EQ(masked(hex_text(compose(c.card)), c.image), c.image);
}

TEST_P(CardKinds, DecodeGivesTheCardBack) {
  const auto& c = GetParam();
  const auto e = decode(as_hex(c.image));
  ASSERT_TRUE(e.has_value()) << e.error().message;
  EXPECT_EQ(e->kind, kind_of(c.card));
  // Has to be an ASSERT, as the next check dereferences the card. The message tests for empty
  // notes first, since front() on an empty vector is undefined.
  ASSERT_TRUE(e->card.has_value()) << (e->notes.empty() ? "" : e->notes.front());
  EXPECT_EQ(*e->card, c.card);
  EXPECT_TRUE(e->notes.empty()) << e->notes.front();
  // Every field but the pseudo-random bytes is named, none twice.
  std::set<std::string> keys;
  // insert() reports false for a key that is already in the set, which is how a field named twice
  // shows up.
  for (const Field& f : e->fields) EXPECT_TRUE(keys.insert(f.key).second) << f.key;
  // The pseudo-random bytes make up a single field even when they lie in two runs, as in the
  // CheckOut image.
  EXPECT_EQ(keys.count("random"), c.image.find('?') != std::string::npos ? 1u : 0u);
}

// Guest images hold the lock fields last first, with bit 7 set on two of them: 01020304 becomes 04
// 83 82 01. Guest1 turns the middle site byte 16 into 56, and its set flag turns 04 into 84;
// Guest2 has 02 in place of 82. Byte 9 joins the kind and the sequence, so sequence 5 gives 65 for
// a guest card and 85 for a group card.
INSTANTIATE_TEST_SUITE_P(
    Worked, CardKinds,
    ::testing::Values(
        WorkedCard{"Guest",
                   GuestCard{header(), GuestVariant::Guest, false, at("2506151430"), at("2612312359"),
                             LockNumber::parse("01020304").value()},
                   "C9341678048382017765067B9E1CFDFBCCCCCCCC"},
        WorkedCard{"Guest1",
                   GuestCard{header(), GuestVariant::Guest1, true, at("2506151430"), at("2612312359"),
                             LockNumber::parse("01020304").value()},
                   "C9345678848382017765067B9E1CFDFBCCCCCCCC"},
        WorkedCard{"Guest2",
                   GuestCard{header(), GuestVariant::Guest2, false, at("2506151430"), at("2612312359"),
                             LockNumber::parse("01020304").value()},
                   "C9341678048302017765067B9E1CFDFBCCCCCCCC"},
        WorkedCard{"CheckOut", CheckOutCard{header(), at("2506151430")}, "C9341678????????7775067B9E??????CCCCCCCC"},
        WorkedCard{"Group", GroupCard{header(), staff(), 0x55}, "C9341678444355307785067B9E1CFDFBCCCCCCCC"},
        WorkedCard{"Emergency", EmergencyCard{header(), staff()}, "C93456784443??3077A5067B9E1CFDFBCCCCCCCC"},
        WorkedCard{"Master", MasterCard{header(), staff()}, "C93416784443??3077B5067B9E1CFDFBCCCCCCCC"},
        WorkedCard{"Building", BuildingCard{header(), staff(), Building::make(7).value()},
                   "C93416784443??3777C5067B9E1CFDFBCCCCCCCC"},
        WorkedCard{"Floor", FloorCard{header(), staff(), Building::make(7).value(), 9},
                   "C93416784443093777D5067B9E1CFDFBCCCCCCCC"},
        WorkedCard{"Record", RecordCard{header(), 0x11, at("2506151430")}, "C9341678??????117715067B9E??????CCCCCCCC"},
        WorkedCard{"RoomSet",
                   RoomSetCard{header(), DoorsNibble::make(3).value(), at("2506151430"),
                               LockNumber::parse("01020304").value()},
                   "C9341678040302317725067B9E??????CCCCCCCC"},
        WorkedCard{"TimeSet", TimeSetCard{header(), WeekDay::make(3).value(), at("2506151430")},
                   "C9341678????????7735067B9E03????CCCCCCCC"},
        WorkedCard{"Limit", LimitCard{header(), at("2506151430"), {'W', 'X', 'Y', 'Z'}},
                   "C93416785758595A7745067B9E??????CCCCCCCC"},
        WorkedCard{"GroupSet", GroupSetCard{header(), at("2506151430"), 0x11, 0x22},
                   "C9341678????11227755067B9E??????CCCCCCCC"},
        WorkedCard{"Reset", ResetCard{header(), 0x11, 0x22, at("2506151430")},
                   "C9341678E98711227705067B9E??????CCCCCCCC"},
        WorkedCard{"Close", CloseCard{header(), at("2506151430")}, "C9343FFFE98700007705067B9E??????CCCCCCCC"},
        WorkedCard{"Erase", EraseCard{SiteCode::make(0x341678).value()}, "C9341678FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kelbra::test
