// The desk against the emulated encoder: every card kind issued and verified,
// room keys read back, a missing card named, records downloaded and kept.
// Waits are recorded, not slept.
#include <gtest/gtest.h>

#include <cstdlib>

#include "desk_fixture.hpp"
#include "kelbra/emulator.h"
#include "port/port.hpp"

namespace kelbra::port {
// Returns at once, so code that calls it to pause runs through without any real time passing.
void wait_ms(std::uint32_t) {}
}  // namespace kelbra::port

namespace kelbra::desk::test {
namespace {

// Runs each test once per encoder kind, with the emulator's state in one temporary folder and the
// desk's journal in another. Results can then be checked from three sides: what the desk returns,
// what the journal keeps and what the card holds.
class EmulatorDesk : public ::testing::TestWithParam<EncoderKind> {
 protected:
  void SetUp() override {
    // Set before the desk is built and the emulator reset, so that both run with this test's
    // folder in the environment. The last argument, 1, replaces the value an earlier test left,
    // whose folder is already deleted.
    setenv("KELBRA_EMULATOR_DIR", (state.path()).c_str(), 1);
    f = std::make_unique<DeskFixture>(GetParam());
    // The cast relies on EncoderKind's values being the emulator's own numbers for its encoders.
    // After a reset a blank card is in the slot, so tests can write without placing one. A failure
    // here keeps the test body from running.
    ASSERT_EQ(kelbra_emulator_reset(static_cast<int32_t>(GetParam())), KELBRA_EMULATOR_OK);
  }
  // The image on the card in the slot, read past the desk.
  std::string slot() const {
    // Uses an Encoder of its own, so a desk that misreports what it wrote is caught. A failed read
    // gives an empty string, which no issued image's hex text equals.
    const auto read = Encoder(GetParam()).read_card();
    return read ? hex_text(read->image) : "";
  }
  // Declared before f, so it is destroyed after it: the folder outlives the desk that works with
  // the emulator.
  TempFolder state;
  std::unique_ptr<DeskFixture> f;
};

// One card of every kind, valid now (the fixture's clock says 2026-03-10 09:15).
std::vector<Card> every_kind() {
  // The site number is the one DeskFixture puts in its config, so the cards belong to the desk's
  // own site. Change both together.
  const CardHeader h{SiteCode::make(3413624).value(), CardSequence::make(5).value(), 0x77};
  const auto t = [](const char* text) { return DateTime::parse(text).value(); };
  StaffFields staff;
  staff.begin = t("2026-03-01T08:00");
  staff.end = t("2026-12-31T18:00");
  staff.time_of_day = TimeOfDay::make(8, 30).value();
  const DateTime issue = t("2026-03-10T09:15");
  const LockNumber lock = LockNumber::parse("0103-0005").value();
  // The guest card begins at 09:15, 30 seconds before the fixture's 09:15:30, so it has already
  // begun. The list is kept by hand: a new card kind is tested only once it is added here.
  return {GuestCard{h, GuestVariant::Guest1, false, t("2026-03-10T09:15"), t("2026-03-12T12:00"), lock},
          CheckOutCard{h, issue},
          GroupCard{h, staff, 5},
          EmergencyCard{h, staff},
          MasterCard{h, staff},
          BuildingCard{h, staff, Building::make(1).value()},
          FloorCard{h, staff, Building::make(1).value(), 3},
          RecordCard{h, 0x11, issue},
          RoomSetCard{h, DoorsNibble::make(3).value(), issue, lock},
          TimeSetCard{h, WeekDay::make(2).value(), issue},
          LimitCard{h, issue, {0x57, 0x58, 0x59, 0x50}},
          GroupSetCard{h, issue, 0x11, 0x22},
          ResetCard{h, 0x11, 0x22, issue},
          CloseCard{h, issue},
          EraseCard{h.site}};
}

// All cards go onto the same card in the slot, each over the one before, so a write that did
// nothing would leave the previous image and fail the comparison with slot().
TEST_P(EmulatorDesk, EveryKindIsWrittenAndVerified) {
  for (const Card& card : every_kind()) {
    const auto issued = f->desk->issue(card, Job{}, true);
    ASSERT_TRUE(issued.has_value()) << key_of(kind_of(card)) << ": " << issued.error().message;
    EXPECT_TRUE(issued->written.verified);
    EXPECT_EQ(slot(), hex_text(issued->image)) << key_of(kind_of(card));
    // The outer value() is the success of the journal read, the inner one the presence of the
    // entry.
    const auto e = f->journal->entry(issued->entry).value().value();
    EXPECT_EQ(e.status, "done");
    EXPECT_TRUE(e.verified);
    EXPECT_EQ(e.kind, key_of(kind_of(card)));
  }
}

TEST_P(EmulatorDesk, WithoutACardTheWriteIsNotReportedDone) {
  ASSERT_EQ(kelbra_emulator_remove_card(static_cast<int32_t>(GetParam())), KELBRA_EMULATOR_OK);
  const auto k = f->desk->key_new({"0305", std::nullopt, std::nullopt, 2}, Job{}, true);
  ASSERT_FALSE(k.has_value());
  EXPECT_EQ(k.error().failure, Failure::NoCard);
  EXPECT_EQ(k.error().message, "No card on the " + label_of(GetParam()) + " encoder: place a card and try again");
  // The journal is fresh, so the front entry is this attempt: it is recorded even though no card
  // was written.
  EXPECT_EQ(f->journal->query({})->front().status, "failed");
  EXPECT_FALSE(f->journal->current_key("0305")->has_value());
}

// The verified write's failures, each staged on the emulator: nothing is
// claimed written. Where the write was taken (its read-back failed or
// differed) the card may hold the key: the entry is unconfirmed, the room's
// current key is that entry, and a duplicate is made from it; elsewhere the
// entry is failed and the room has no key.
struct Staged {
  const char* name;
  bool card_present;
  // A mask of KELBRA_EMULATOR_FAULT_ bits; 0 stages none.
  std::int32_t faults;
  Failure failure;
  std::string message;  // its start; "%" stands for the encoder's label
  bool may_hold;        // unconfirmed, not failed
  // Searched for anywhere in the message, unlike the start above; "#" stands for the journal
  // entry's id.
  std::string advice;   // what the clerk is told to do
};

TEST_P(EmulatorDesk, EveryFailureOfAVerifiedWriteIsNamed) {
  const auto kind = static_cast<int32_t>(GetParam());
  const Staged cases[] = {
      {"no card", false, 0, Failure::NoCard, "No card on the % encoder: place a card and try again", false,
       "place a card"},
      {"card keeps other bytes", true, KELBRA_EMULATOR_FAULT_CARD_KEEPS_BYTES, Failure::Mismatch,
       "The card on the % encoder does not hold what was written", true,
       ": it holds a blank card. Journal entry # keeps room 0305's key as unconfirmed, and it counts as the room's "
       "current key. Take another card and make a duplicate on it (kelbra key duplicate --room 0305)"},
      {"failed write", true, KELBRA_EMULATOR_FAULT_FAIL_NEXT_WRITE, Failure::WriteFailed,
       "The card could not be written", false, "then try again"},
      {"failed read-back", true, KELBRA_EMULATOR_FAULT_FAIL_NEXT_READ, Failure::ReadBackFailed,
       "The card was written but could not be read back", true,
       ": it may hold room 0305's key. Journal entry # keeps room 0305's key as unconfirmed, and it counts as the "
       "room's current key. Leave the card on the encoder and read it (kelbra read): if it holds room 0305's key, "
       "hand it over; if not, make a duplicate on it (kelbra key duplicate --room 0305)"},
  };
  for (const Staged& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(kelbra_emulator_reset(kind), KELBRA_EMULATOR_OK);
    // A new journal for each case, so current_key sees only this case's key. The new fixture is
    // built before the old one is destroyed; TempFolder's counter keeps their folders apart.
    f = std::make_unique<DeskFixture>(GetParam());
    if (!c.card_present) {
      ASSERT_EQ(kelbra_emulator_remove_card(kind), KELBRA_EMULATOR_OK);
    }
    // Staged last, right before the write, so that a fault that fires once is met by key_new and
    // not by the setup.
    ASSERT_EQ(kelbra_emulator_stage_faults(kind, c.faults), KELBRA_EMULATOR_OK);
    const auto k = f->desk->key_new({"0305", std::nullopt, std::nullopt, 2}, Job{}, true);
    ASSERT_FALSE(k.has_value());
    EXPECT_EQ(k.error().failure, c.failure);
    std::string message = c.message;
    if (const auto at = message.find('%'); at != std::string::npos) message.replace(at, 1, label_of(GetParam()));
    EXPECT_TRUE(k.error().message.starts_with(message)) << k.error().message;
    const auto e = f->journal->query({.newest_first = true})->front();
    std::string advice = c.advice;
    // With entry id 1, "Journal entry # keeps" becomes "Journal entry 1 keeps". Only the first "#"
    // is replaced.
    if (const auto at = advice.find('#'); at != std::string::npos) advice.replace(at, 1, std::to_string(e.id));
    EXPECT_NE(k.error().message.find(advice), std::string::npos) << k.error().message;
    EXPECT_EQ(e.status, c.may_hold ? "unconfirmed" : "failed");
    EXPECT_EQ(e.failure, key_of(c.failure));
    const auto current = f->journal->current_key("0305");
    ASSERT_TRUE(current.has_value());
    // The outer result says the journal could be read, the inner one whether the room has a key.
    // An unconfirmed entry counts as one, a failed entry does not.
    EXPECT_EQ(current->has_value(), c.may_hold);
    // The fault that makes the card keep its bytes lasts until cleared; left on, it would make the
    // duplicate below fail too.
    ASSERT_EQ(kelbra_emulator_stage_faults(kind, 0), KELBRA_EMULATOR_OK);
    if (c.may_hold) {
      EXPECT_EQ((*current)->id, e.id);
      // The next card for the room is that key again, and says so.
      const auto dup = f->desk->key_duplicate("0305", Job{}, true);
      ASSERT_TRUE(dup.has_value()) << dup.error().message;
      ASSERT_TRUE(dup->made_from.has_value());
      EXPECT_EQ(dup->made_from->id, e.id);
      EXPECT_EQ(dup->made_from->status, "unconfirmed");
      const auto& guest = std::get<GuestCard>(dup->card);
      EXPECT_EQ(guest.lock, e.lock);
      EXPECT_EQ(guest.begin, e.begin);
      EXPECT_EQ(guest.end, e.end);
    }
    // A transfer fault fires once: the card takes the next key.
    if (c.faults & (KELBRA_EMULATOR_FAULT_FAIL_NEXT_WRITE | KELBRA_EMULATOR_FAULT_FAIL_NEXT_READ)) {
      // The no-card case is not retried: its slot stays empty until the next reset.
      const auto again = f->desk->key_new({"0305", std::nullopt, std::nullopt, 2}, Job{}, true);
      ASSERT_TRUE(again.has_value()) << again.error().message;
      EXPECT_EQ(slot(), hex_text(again->image));
    }
  }
}

// A mismatch says what the card holds, and the journal keeps what was read.
TEST_P(EmulatorDesk, AMismatchTellsWhatTheCardHolds) {
  const auto kind = static_cast<int32_t>(GetParam());
  // Puts a recognisable key on the card first. The fault then makes the card keep it, so the
  // read-back after 0305's write finds 0101's key.
  const auto first = f->desk->key_new({"0101", std::nullopt, std::nullopt, 1}, Job{}, true);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  ASSERT_EQ(kelbra_emulator_stage_faults(kind, KELBRA_EMULATOR_FAULT_CARD_KEEPS_BYTES), KELBRA_EMULATOR_OK);
  const auto k = f->desk->key_new({"0305", std::nullopt, std::nullopt, 2}, Job{}, true);
  ASSERT_FALSE(k.has_value());
  // Lock 0101-0001 is room 0101's in three_rooms(). The end is taken from the issued card, so the
  // text follows whatever end the desk worked out.
  const std::string holds =
      "it holds a guest card for lock 0101-0001 until " + std::get<GuestCard>(first->card).end.text();
  EXPECT_NE(k.error().message.find(holds), std::string::npos) << k.error().message;
  const auto e = f->journal->query({.newest_first = true})->front();
  EXPECT_EQ(e.status, "unconfirmed");
  EXPECT_NE(e.message.find("the card read back holds " + hex_text(first->image)), std::string::npos) << e.message;
  // The entry keeps the key meant for the room; what the card held is in its message.
  EXPECT_EQ(e.lock->text(), "0103-0005");
  // Storing the read-back image here instead would make a later duplicate for 0305 copy 0101's
  // key.
  EXPECT_NE(e.image, hex_text(first->image));
  ASSERT_EQ(kelbra_emulator_stage_faults(kind, 0), KELBRA_EMULATOR_OK);
}

// The duplicate is written over the first key on the same card, so the read below sees the
// duplicate. Room 0305 has lock 0103-0005, so mixing up room and lock numbers would show.
TEST_P(EmulatorDesk, RoomKeysAreReadBackAndTheDuplicateOpensTheSameLock) {
  const auto first = f->desk->key_new({"0305", std::nullopt, std::nullopt, 2}, Job{}, true);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_TRUE(first->written.verified);
  const auto dup = f->desk->key_duplicate("0305", Job{}, true);
  ASSERT_TRUE(dup.has_value()) << dup.error().message;
  EXPECT_TRUE(dup->written.verified);
  const auto read = f->desk->read_card(Job{});
  ASSERT_TRUE(read.has_value()) << read.error().message;
  const CardExplanation e = decode(read->read.image);
  ASSERT_TRUE(e.card.has_value());
  const auto& g = std::get<GuestCard>(*e.card);
  EXPECT_EQ(g.lock.text(), "0103-0005");
  // Compares the whole guest card, not only its lock: a duplicate is the same key again, not a new
  // one for the room.
  EXPECT_EQ(g, std::get<GuestCard>(first->card));
  EXPECT_EQ(f->journal->entry(read->entry).value()->kind, "guest");
}

TEST_P(EmulatorDesk, DownloadedRecordsAreStoredAndASecondDownloadKeepsTheFirst) {
  const auto kind = static_cast<int32_t>(GetParam());
  std::array<std::uint8_t, KELBRA_EMULATOR_RECORD_SIZE> record{0, 1, 2, 3, 0x06, 0x7B, 0x9E, 0x17};
  // The same bytes three times: equal records must each be kept, not merged into one.
  for (int n = 0; n < 3; ++n) ASSERT_EQ(kelbra_emulator_add_record(kind, record.data()), KELBRA_EMULATOR_OK);
  std::size_t seen = 0;
  // Counts the calls and returns true each time, since the incremented count is at least 1.
  const auto first = f->desk->download_records([&](const OpeningRecord&) { return ++seen > 0; }, "0305", Job{});
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(first->records.size(), 3u);
  EXPECT_EQ(seen, 3u);
  ASSERT_EQ(kelbra_emulator_add_record(kind, record.data()), KELBRA_EMULATOR_OK);
  ASSERT_TRUE(f->desk->download_records(nullptr, "", Job{}).has_value());
  // 3 + 1 = 4: the second download adds just the new record, neither repeating nor replacing the
  // first three.
  EXPECT_EQ(f->journal->records({})->size(), 4u);
  // The second download named no room, so its record is not among room 0305's.
  EXPECT_EQ(f->journal->records({.room = "0305"})->size(), 3u);
}

// The names from name_of become part of the test names, so they must be distinct and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Encoders, EmulatorDesk, ::testing::Values(EncoderKind::D12, EncoderKind::D12C),
                         [](const auto& info) { return std::string(name_of(info.param)); });

}  // namespace
}  // namespace kelbra::desk::test
