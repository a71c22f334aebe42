// What decode() tells a person about an image, beyond the typed card.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "kelbra/kelbra.hpp"

namespace kelbra::test {
namespace {

// Turns the fields into a sorted map, so comparisons do not depend on their order. A repeated key
// would keep just its last value.
std::map<std::string, std::string> values(const CardExplanation& e) {
  std::map<std::string, std::string> m;
  for (const Field& f : e.fields) m[f.key] = f.value;
  return m;
}

constexpr std::string_view kGuest = "C9341678048382017765067B9E1CFDFBCCCCCCCC";

TEST(Explain, AGuestCardShowsEveryFieldItKeeps) {
  const auto e = decode(kGuest).value();
  // Comparing the whole map also catches a field too many. Numbers are shown in decimal: 0x341678
  // is 3413624 and 0x77 is 119.
  EXPECT_EQ(values(e), (std::map<std::string, std::string>{{"kind", "guest card"},
                                                           {"site_code", "3413624"},
                                                           {"card_number", "119"},
                                                           {"sequence", "5"},
                                                           {"variant", "Guest"},
                                                           {"flag", "clear"},
                                                           {"lock", "0102-0304"},
                                                           {"begin", "2025-06-15 14:30"},
                                                           {"end", "2026-12-31 23:59"}}));
}

TEST(Explain, ACardDataStringIsReadFromItsImageBytes) {
  // Six digits, the 40 of the image and 26 zeros make the 72 digits of a card data string. The
  // third byte is the read status, here 01; the first two need not be AA E4.
  const auto e = decode("000001" + std::string(kGuest) + std::string(26, '0')).value();
  EXPECT_EQ(hex_text(e.image), kGuest);
  EXPECT_EQ(e.kind, CardKind::Guest);
}

TEST(Explain, ACardDataStringWithoutACardIsRefused) {
  // The right length again, so it is the status 00 and not the size that gets it refused.
  const auto e = decode("000000" + std::string(66, '0'));
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().code, KELBRA_CARD_NOT_READ);
  EXPECT_EQ(e.error().message, "the card data string holds no card: its read status is 0x00, not 0x01");
}

TEST(Explain, TextOfAnotherLengthIsRefused) {
  const auto e = decode("C934");
  ASSERT_FALSE(e.has_value());
  EXPECT_NE(e.error().message.find("holds 2 bytes"), std::string::npos);
}

TEST(Explain, ABlankCardIsNoCardOfTheLibrary) {
  // A CardImage has a fixed size, so this overload returns the explanation directly and not a
  // result that may have failed. Even a blank card gets a kind and a note.
  const auto e = decode(CardImage{});
  EXPECT_EQ(e.kind, CardKind::Unknown);
  EXPECT_FALSE(e.card.has_value());
  ASSERT_EQ(e.notes.size(), 1u);
  EXPECT_EQ(e.notes[0], "image byte 0 is 0x00, not the image marker 0xC9: the card is blank");
}

TEST(Explain, BitsNoBuilderSetsLeaveOnlyTheFields) {
  // The guest card with the high nibble of byte 7 set, which guest cards keep 0.
  const auto e = decode(
                     "C93416780483829177"
                     "65067B9E1CFDFBCCCCCCCC")
                     .value();
  EXPECT_EQ(e.kind, CardKind::Guest);
  EXPECT_FALSE(e.card.has_value());
  ASSERT_FALSE(e.notes.empty());
  EXPECT_NE(e.notes[0].find("not what the library composes"), std::string::npos);
  EXPECT_EQ(values(e)["lock"], "0102-0304");
}

TEST(Explain, TimesThatAreNoDatesAreShownAsSuch) {
  // End time bytes FF FF FF: month 15, day 31, hour 31, minute 63.
  const auto e = decode("C9341678048382017765067B9EFFFFFFCCCCCCCC").value();
  EXPECT_FALSE(e.card.has_value());
  EXPECT_EQ(values(e)["end"], "no real date-time");
  // The two times are judged separately, so a broken end does not hide a good begin.
  EXPECT_EQ(values(e)["begin"], "2025-06-15 14:30");
}

TEST(Explain, TheKindRewriteLeavesKindF) {
  // Byte 9 is F5: kind F in the high nibble, with the sequence 5 untouched in the low one.
  const auto e = decode("C93416780483820177F5067B9E1CFDFBCCCCCCCC").value();
  EXPECT_EQ(e.kind, CardKind::Rewritten);
  EXPECT_EQ(values(e)["sequence"], "5");
  ASSERT_FALSE(e.notes.empty());
  EXPECT_NE(e.notes[0].find("rewrite the kind to guest"), std::string::npos);
}

TEST(Explain, PseudoRandomBytesAreShownAsSuch) {
  // The random bytes lie on both sides of the issue time, 29 23 BE 84 before it and E1 6C D6 after
  // it, and are shown as one value.
  const auto e = decode("C93416782923BE847775067B9EE16CD6CCCCCCCC").value();
  EXPECT_EQ(e.kind, CardKind::CheckOut);
  EXPECT_EQ(values(e)["random"], "29 23 BE 84 E1 6C D6");
  EXPECT_EQ(values(e)["issue"], "2025-06-15 14:30");
}

TEST(Explain, TheCloseCardKeepsItsSiteCodeComplemented) {
  // Byte 1 holds 34 as it is, while bytes 4 and 5 hold the other two inverted: E9 is the
  // complement of 16 and 87 that of 78.
  const auto e = decode("C9343FFFE98700007705067B9E2923BECCCCCCCC").value();
  EXPECT_EQ(e.kind, CardKind::Close);
  EXPECT_EQ(values(e)["site_code"], std::to_string(0x341678));
}

}  // namespace
}  // namespace kelbra::test
