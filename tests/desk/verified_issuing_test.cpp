// Verified issuing on the fake encoder: what is written, what is read back,
// the named error of each failure and what the journal keeps of it.
#include <gtest/gtest.h>

#include "desk_fixture.hpp"
#include "device_test.hpp"

namespace kelbra::desk::test {
namespace {

using kelbra::test::answer;
using kelbra::test::DeviceTest;

// A floor card draws no pseudo-random byte, so its image is known before it is written.
FloorCard floor_card() {
  // The fixture's clock stands at 2026-03-10 09:15, so this card began 15 minutes ago and ends
  // months later. It passes the validity checks, and a failure in a test that uses it unchanged
  // comes from elsewhere.
  StaffFields staff;
  staff.begin = DateTime::parse("2026-03-10T09:00").value();
  staff.end = DateTime::parse("2026-12-31T23:50").value();
  return {{SiteCode::make(3413624).value(), CardSequence{}, 7}, staff, Building::make(1).value(), 2};
}

// Composes the card afresh on each call. The scripted answer and the journal check can do so
// separately only because equal cards give equal bytes.
std::string image_hex() { return hex_text(compose(floor_card())); }

// The read-card answer: read status, then the image, then the serial at bytes 28 to 31.
std::vector<std::uint8_t> card_answer(std::uint8_t status, const std::string& image) {
  // Counted from 0, the status is byte 2 and the 20-byte image takes bytes 3 to 22. Five zero
  // bytes follow, which puts the serial at 3 + 20 + 5 = 28. An empty image moves the serial
  // forward, so it suits only answers whose status already says that no card was read.
  return answer("AA E4 " + kelbra::test::hex({status}) + image + " 00 00 00 00 00 11 22 33 44");
}

// One outcome of an issue: how the fake is prepared, whether the card is read back, and what the
// caller and the journal must then show.
struct Case {
  std::string name;
  // A plain function pointer, so the lambdas in the table cannot capture; they call image_hex()
  // themselves instead.
  void (*setup)(kelbra::test::FakeEncoder&);
  bool verify;
  std::optional<Failure> failure;  // nothing: the issue succeeds
  std::string message;             // the start of the sentence
  // A failed transfer counts too: ReadBackFails expects 3, while WriteFails stops after 1.
  int transfers;                   // reads and writes that reached the fake
  bool verified;
};

// DeviceTest already brings the gtest base class, so the parameter comes from WithParamInterface;
// TestWithParam would add a second one.
class VerifiedIssuing : public DeviceTest, public ::testing::WithParamInterface<Case> {};

// Issues the same floor card in each case and checks the transfers first, then the one journal
// entry, then the result. The entry's image, kind, workstation, encoder and reference are checked
// before the split between success and failure, as they must be kept in both.
TEST_P(VerifiedIssuing, WritesReadsBackAndJournalsTheOutcome) {
  const Case& c = GetParam();
  DeskFixture f;
  // The script must be in place before issue(), which makes the write and the read-back in one
  // call.
  c.setup(fake());
  const auto issued = f.desk->issue(floor_card(), Job{"cli", "R-77", ""}, c.verify);
  EXPECT_EQ(fake().transfers(), c.transfers);
  // Stops the test here if nothing was written, since the next check indexes the first write.
  ASSERT_FALSE(fake().writes().empty());
  EXPECT_EQ(fake().writes()[0][2], 0xEC) << "the first transfer is the write-card command";

  const auto entries = f.journal->query({});
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 1u);
  const Entry& e = entries->front();
  EXPECT_EQ(e.image, image_hex());
  EXPECT_EQ(e.kind, "floor");
  EXPECT_EQ(e.workstation, "FRONT1");
  EXPECT_EQ(e.encoder, "d12c");
  EXPECT_EQ(e.reference, "R-77");
  EXPECT_EQ(e.verified, c.verified);
  if (!c.failure) {
    ASSERT_TRUE(issued.has_value()) << issued.error().message;
    EXPECT_EQ(issued->written.verified, c.verified);
    EXPECT_EQ(e.status, "done");
    // The serial is known only from the read-back answer, so an issue without verification leaves
    // it empty.
    EXPECT_EQ(e.serial, c.verified ? "11223344" : "");
    return;
  }
  ASSERT_FALSE(issued.has_value());
  EXPECT_EQ(issued.error().failure, *c.failure);
  EXPECT_TRUE(issued.error().message.starts_with(c.message)) << issued.error().message;
  // Taken by the encoder, the write may be on the card: never "failed".
  EXPECT_EQ(e.status, may_have_written(*c.failure) ? "unconfirmed" : "failed");
  EXPECT_EQ(e.failure, key_of(*c.failure));
  // The journal may add text after the caller's sentence, so only the start is compared.
  EXPECT_TRUE(e.message.starts_with(issued.error().message)) << e.message;
}

// With the card read back: W write, W read-card request, R answer.
INSTANTIATE_TEST_SUITE_P(
    Cases, VerifiedIssuing,
    ::testing::Values(Case{"Verified", [](auto& fk) { fk.script_read(card_answer(0x01, image_hex())); }, true,
                           std::nullopt, "", 3, true},
                      Case{"NoCard", [](auto& fk) { fk.script_read(card_answer(0x00, "")); }, true, Failure::NoCard,
                           "No card on the D12C encoder: place a card and try again", 3, false},
                      Case{"CardNotReadable", [](auto& fk) { fk.script_read(card_answer(0x21, "")); }, true,
                           Failure::NoCard, "No card on the D12C encoder", 3, false},
                      Case{"CardKeepsOtherBytes",
                           [](auto& fk) {
                             // Two hex digits make a byte, so digit 10 lies in byte 10 / 2 = 5,
                             // counted from 0. Choosing '1' for a '0' and '0' for anything else
                             // makes sure that the digit really changes.
                             std::string other = image_hex();
                             other[10] = other[10] == '0' ? '1' : '0';  // image byte 5
                             fk.script_read(card_answer(0x01, other));
                           },
                           true, Failure::Mismatch,
                           "The card on the D12C encoder does not hold what was written (image byte 5", 3, false},
                      Case{"WriteFails", [](auto& fk) { fk.write_result = 7; }, true, Failure::WriteFailed,
                           "The card could not be written: the d12c driver reported error 7", 1, false},
                      Case{"ReadBackFails", [](auto& fk) { fk.script_failed_read(1001); }, true,
                           Failure::ReadBackFailed,
                           "The card was written but could not be read back (the d12c driver reported error 1001", 3,
                           false},
                      Case{"NoVerifyMakesNoRead", [](auto&) {}, false, std::nullopt, "", 1, false}),
    [](const auto& info) { return info.param.name; });

TEST_F(DeviceTest, ARefusedValidityReachesNoEncoderAndNoJournal) {
  DeskFixture f;
  // The end is still ahead of the fixed now, so only its order against the begin can cause the
  // refusal.
  FloorCard reversed = floor_card();
  reversed.staff.begin = DateTime::parse("2026-12-31T23:50").value();
  reversed.staff.end = DateTime::parse("2026-06-01T00:00").value();
  FloorCard past = floor_card();
  past.staff.begin = DateTime::parse("2026-01-01T00:00").value();
  // An end equal to now already counts as past. The begin lies before it, so the order check
  // cannot be what refuses this card.
  past.staff.end = DateTime::parse("2026-03-10T09:15").value();  // the fixed now
  const std::pair<Card, std::string> cases[] = {{reversed, "lies before the begin"}, {past, "is already past"}};
  for (const auto& [card, says] : cases) {
    const auto issued = f.desk->issue(card, Job{}, true);
    ASSERT_FALSE(issued.has_value());
    EXPECT_EQ(issued.error().failure, Failure::Refused);
    EXPECT_EQ(issued.error().driver_result, 0) << "no driver answered";
    EXPECT_NE(issued.error().message.find(says), std::string::npos) << issued.error().message;
    EXPECT_NE(issued.error().message.find("Nothing was written"), std::string::npos);
  }
  EXPECT_EQ(fake().transfers(), 0);
  EXPECT_TRUE(f.journal->query({})->empty());
}

// The library refuses these before any transfer; the journal and the error
// must not show its KELBRA_INVALID_ARGUMENT as a driver's answer.
TEST_F(DeviceTest, ARefusedInitialisationCarriesNoDriverResult) {
  DeskFixture f;
  const std::vector<std::uint8_t> three_bytes = {1, 2, 3};
  // Each pair has one thing wrong. Type 0 without data gets as far as the driver in the next test,
  // so here it is the three bytes that are refused.
  const std::pair<int, std::optional<std::vector<std::uint8_t>>> cases[] = {{7, std::nullopt}, {0, three_bytes}};
  for (const auto& [card_type, data] : cases) {
    const auto r = f.desk->init_card(card_type, data, Job{});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().failure, Failure::Refused) << r.error().message;
    EXPECT_EQ(r.error().driver_result, 0) << r.error().message;
  }
  EXPECT_EQ(fake().transfers(), 0);
  const auto entries = f.journal->query({}).value();
  // Unlike a refused validity, a refused initialisation does leave an entry, one for each of the
  // two attempts.
  ASSERT_EQ(entries.size(), 2u);
  for (const Entry& e : entries) {
    EXPECT_EQ(e.status, "failed");
    EXPECT_EQ(e.failure, "refused");
    EXPECT_EQ(e.driver_result, 0);
  }
}

// Here the encoder was reached, so the driver's own 7 must arrive unchanged in both the error and
// the journal. The failure is DeviceFailed, where issuing a card with the same write result gives
// WriteFailed.
TEST_F(DeviceTest, AFailedInitialisationCarriesTheDriversResult) {
  DeskFixture f;
  fake().write_result = 7;
  const auto r = f.desk->init_card(0, std::nullopt, Job{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().failure, Failure::DeviceFailed);
  EXPECT_EQ(r.error().driver_result, 7);
  EXPECT_EQ(f.journal->query({})->front().driver_result, 7);
}

TEST_F(DeviceTest, AKindWithoutValidityIsNotCheckedForOne) {
  DeskFixture f;
  const auto issued = f.desk->erase(Job{}, false);
  ASSERT_TRUE(issued.has_value()) << issued.error().message;
  // Four fixed bytes and sixteen bytes of FF make up the 20-byte image. It holds no begin or end,
  // and the issue must go through without them.
  EXPECT_EQ(hex_text(issued->image), "C9341678" + std::string(32, 'F'));
  EXPECT_EQ(f.journal->query({})->front().operation, "erase");
}

}  // namespace
}  // namespace kelbra::desk::test
