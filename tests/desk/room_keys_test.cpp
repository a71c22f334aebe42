// Room keys in hotel words on the fake encoder (not read back: guest cards
// carry pseudo-random bytes; the emulator suite verifies them).
#include <gtest/gtest.h>

#include "desk_fixture.hpp"
#include "device_test.hpp"

namespace kelbra::desk::test {
namespace {

// Issues room keys through a desk whose clock stands at 2026-03-10 09:15 and compares the returned
// card, the bytes that reached the fake encoder and the journal entry. The journal is also the
// desk's memory: duplicate, extend and check-out work on the room's current key found there, so
// tests issue a key first and then act on it. Requests that break a rule must stop before both the
// encoder and the journal. A failed write does leave an entry, but not a current key.
class RoomKeys : public kelbra::test::DeviceTest {
 protected:
  DeskFixture f;
  DeskResult<Issued> key_new(const std::string& room, std::optional<int> nights,
                             std::optional<std::string> until = std::nullopt) {
    // The end comes from nights or from until. Both may be given, or neither, because the refusal
    // cases need exactly those requests to reach the desk.
    KeyRequest r{room, std::nullopt, std::nullopt, nights};
    if (until) r.until = DateTime::parse(*until).value();
    return f.desk->key_new(r, Job{"cli", "RES-1", "job-1"}, false);
  }
  // std::get throws if the card is of another kind, so a wrong card type ends the test instead of
  // being misread.
  static const GuestCard& guest(const Issued& i) { return std::get<GuestCard>(i.card); }
};

TEST_F(RoomKeys, ANewKeyOpensTheRoomsLockFromNowToCheckOut) {
  const auto k = key_new("0305", 2);
  ASSERT_TRUE(k.has_value()) << k.error().message;
  EXPECT_EQ(guest(*k).lock.text(), "0103-0005");
  EXPECT_EQ(guest(*k).begin.iso(), "2026-03-10T09:15");
  // Two nights from 10 March give 12 March, and the time is the hotel's check-out time, not the
  // 09:15 of issue.
  EXPECT_EQ(guest(*k).end.iso(), "2026-03-12T12:00");
  EXPECT_EQ(guest(*k).header.site.value(), 3413624);
  EXPECT_FALSE(k->still_valid.has_value());
  ASSERT_EQ(fake().writes().size(), 1u);
  // Two hex digits make a byte, so position 6 skips the three command bytes and 40 digits cover
  // the 20 bytes of the image. The image handed back to the caller is thus the one that was sent.
  EXPECT_EQ(hex_text(fake().writes()[0]).substr(6, 40), hex_text(k->image));

  const auto e = f.journal->entry(k->entry).value().value();
  EXPECT_EQ(e.operation, "key-new");
  EXPECT_EQ(e.room, "0305");
  EXPECT_EQ(e.lock->text(), "0103-0005");
  EXPECT_EQ(e.end->iso(), "2026-03-12T12:00");
  EXPECT_EQ(e.actor, "cli");
  EXPECT_EQ(e.job, "job-1");
  EXPECT_EQ(e.status, "done");
}

// The validity a clerk is shown before the card is made is the one written:
// one reckoning, nothing written or journalled by it.
TEST_F(RoomKeys, ThePreviewIsTheCardTheKeyWrites) {
  struct Case {
    std::string action;
    KeyRequest request;
  };
  const Case cases[] = {
      {"new", {"0305", std::nullopt, std::nullopt, 2}},
      {"duplicate", {"0305", std::nullopt, std::nullopt, std::nullopt}},
      {"extend", {"0305", std::nullopt, std::nullopt, 3}},
      {"checkout", {"0305", std::nullopt, std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    const auto entries = f.journal->query({}).value().size();
    const auto writes = fake().writes().size();
    const auto preview = f.desk->room_key_card(c.action, c.request);
    ASSERT_TRUE(preview.has_value()) << preview.error().message;
    EXPECT_EQ(fake().writes().size(), writes);                // nothing written
    EXPECT_EQ(f.journal->query({}).value().size(), entries);  // nor journalled
    const auto written = f.desk->room_key(c.action, c.request, Job{}, false);
    ASSERT_TRUE(written.has_value()) << written.error().message;
    if (c.action != "checkout")
      EXPECT_EQ(std::get<GuestCard>(*preview), guest(*written));
    else
      EXPECT_TRUE(std::holds_alternative<CheckOutCard>(*preview));
  }
  // Refused as the write would be: no current key after the check-out.
  const auto refused = f.desk->room_key_card("duplicate", {"0305", std::nullopt, std::nullopt, std::nullopt});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().failure, Failure::NoCurrentKey);
}

TEST_F(RoomKeys, TheCheckOutTimeComesFromTheConfiguration) {
  f.config.check_out = {11, 30};
  Desk desk(f.config, *f.journal, EncoderKind::D12C);
  const auto k = desk.key_new({"0101", std::nullopt, std::nullopt, 1}, Job{}, false);
  ASSERT_TRUE(k.has_value()) << k.error().message;
  EXPECT_EQ(guest(*k).end.iso(), "2026-03-11T11:30");
}

TEST_F(RoomKeys, ADuplicateIsTheSameLockBeginAndEnd) {
  // 11:00 differs from the check-out time of 12:00, so a duplicate that worked out its end anew
  // would not match.
  const auto first = key_new("0305", std::nullopt, "2026-03-14T11:00");
  ASSERT_TRUE(first.has_value());
  const auto dup = f.desk->key_duplicate("0305", Job{}, false);
  ASSERT_TRUE(dup.has_value()) << dup.error().message;
  // Compares the cards' fields and not their images, whose pseudo-random bytes may differ between
  // two writes of the same key.
  EXPECT_EQ(guest(*dup), guest(*first));
  EXPECT_EQ(dup->operation, "key-duplicate");
}

// Issuing a new key does not make the earlier one invalid, so staff are told about it. The
// reported end is that of the first key, 12 March, not the 13th of the second.
TEST_F(RoomKeys, ANewKeySaysWhenTheRoomsKeyIsStillValid) {
  ASSERT_TRUE(key_new("0305", 2).has_value());
  const auto second = key_new("0305", 3);
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(second->still_valid.has_value());
  EXPECT_EQ(second->still_valid->end->iso(), "2026-03-12T12:00");
  EXPECT_FALSE(key_new("0101", 1)->still_valid.has_value());
}

// The first key ends on 11 March at 12:00. Two more nights are counted from that end and give the
// 13th; counted from now they would give the 12th.
TEST_F(RoomKeys, ExtendKeepsTheBeginAndMovesTheEnd) {
  ASSERT_TRUE(key_new("1204", 1).has_value());
  const auto ext = f.desk->key_extend({"1204", std::nullopt, std::nullopt, 2}, Job{}, false);
  ASSERT_TRUE(ext.has_value()) << ext.error().message;
  EXPECT_EQ(guest(*ext).begin.iso(), "2026-03-10T09:15");
  EXPECT_EQ(guest(*ext).end.iso(), "2026-03-13T12:00");  // two nights after the old end
  const auto dup = f.desk->key_duplicate("1204", Job{}, false);
  EXPECT_EQ(guest(*dup).end.iso(), "2026-03-13T12:00");  // the extended key is the current one
}

TEST_F(RoomKeys, CheckOutEndsTheCurrentKey) {
  ASSERT_TRUE(key_new("0305", 2).has_value());
  const auto out = f.desk->key_checkout("0305", Job{}, false);
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_TRUE(std::holds_alternative<CheckOutCard>(out->card));
  // The check-out is the room's latest event in the journal, and from then on the earlier key no
  // longer counts. A duplicate made now would let a departed guest's key live on.
  EXPECT_FALSE(f.journal->current_key("0305")->has_value());
  const auto dup = f.desk->key_duplicate("0305", Job{}, false);
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().failure, Failure::NoCurrentKey);
}

// The intent is stored before the write, so the failure has an entry to be recorded in. A failed
// key must not become current, or a duplicate would copy a key that was never written.
TEST_F(RoomKeys, AFailedWriteIsJournalledButIsNoCurrentKey) {
  fake().write_result = 5;
  const auto k = key_new("0305", 2);
  ASSERT_FALSE(k.has_value());
  EXPECT_EQ(k.error().failure, Failure::WriteFailed);
  EXPECT_EQ(k.error().driver_result, 5);
  EXPECT_EQ(f.journal->query({})->front().status, "failed");
  EXPECT_FALSE(f.journal->current_key("0305")->has_value());
}

// One refused request and the answer expected for it. The field says holds a part of the message,
// so the rest of the sentence may change freely.
struct Refusal {
  std::string name;
  std::string room;
  std::optional<int> nights;
  std::optional<std::string> until;
  Failure failure;
  std::string says;
};

class KeyRefusals : public RoomKeys, public ::testing::WithParamInterface<Refusal> {};

// The desk must check the room and the end before it stores an intent. Otherwise each mistyped
// request would leave an entry for a card that was not touched.
TEST_P(KeyRefusals, NothingReachesTheEncoderOrTheJournal) {
  const Refusal& r = GetParam();
  const auto k = key_new(r.room, r.nights, r.until);
  ASSERT_FALSE(k.has_value());
  EXPECT_EQ(k.error().failure, r.failure);
  EXPECT_NE(k.error().message.find(r.says), std::string::npos) << k.error().message;
  EXPECT_EQ(fake().transfers(), 0);
  EXPECT_TRUE(f.journal->query({})->empty());
}

// The past end of 09:00 lies 15 minutes before the fixed now. Nights are bounded at both sides,
// with 0 below and 365 x 14 = 5110 above. The last argument names each test after its case, and
// gtest needs those names unique and without spaces or dashes.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeyRefusals,
    ::testing::Values(Refusal{"UnknownRoom", "0999", 1, std::nullopt, Failure::UnknownRoom, "room 0999 is not in"},
                      Refusal{"EndAlreadyPast", "0305", std::nullopt, "2026-03-10T09:00", Failure::Refused,
                              "already past"},
                      Refusal{"NoEnd", "0305", std::nullopt, std::nullopt, Failure::Refused, "--nights N or --until"},
                      Refusal{"BothEnds", "0305", 2, "2026-03-12T12:00", Failure::Refused, "not both"},
                      Refusal{"ZeroNights", "0305", 0, std::nullopt, Failure::Refused, "give 1 to 365 nights"},
                      Refusal{"BeyondTheCardsYears", "0305", 365 * 14, std::nullopt, Failure::Refused, "1 to 365"}),
    [](const auto& info) { return info.param.name; });

TEST_F(RoomKeys, DuplicateAndExtendNeedACurrentKey) {
  // Both calls run before the loop body starts, and the room has had no key in this fresh fixture.
  // The message must name the command that would make one.
  for (const auto& r : {f.desk->key_duplicate("0101", Job{}, false),
                        f.desk->key_extend({"0101", std::nullopt, std::nullopt, 1}, Job{}, false)}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().failure, Failure::NoCurrentKey);
    EXPECT_NE(r.error().message.find("kelbra key new --room 0101"), std::string::npos);
  }
  EXPECT_EQ(fake().transfers(), 0);
}

TEST_F(RoomKeys, NoSiteCodeIsAConfigurationError) {
  f.config.site.reset();
  Desk desk(f.config, *f.journal, EncoderKind::D12C);
  const auto k = desk.key_new({"0101", std::nullopt, std::nullopt, 1}, Job{}, false);
  ASSERT_FALSE(k.has_value());
  EXPECT_EQ(k.error().failure, Failure::Config);
  // Room keys come from the CLI, the service, FIAS and MQTT alike: the remedy is the configuration, no option.
  EXPECT_NE(k.error().message.find("set site in the [hotel] section"), std::string::npos) << k.error().message;
  EXPECT_EQ(k.error().message.find("--site"), std::string::npos) << k.error().message;
  EXPECT_EQ(fake().transfers(), 0);
}

// The cards' year is a 4-bit count from 2024: no key is valid past 2039-12-31 23:59.
class TheCardsLastMinute : public RoomKeys {
 protected:
  // A desk whose hotel's wall clock shows `now`.
  Desk at(LocalTime now) {
    f.clock->set(f.clock->zone().instant(now));
    return Desk(f.config, *f.journal, EncoderKind::D12C);
  }
};

TEST_F(TheCardsLastMinute, NightsThatEndPastItAreRefusedNamingItWithNothingWritten) {
  Desk desk = at({2039, 12, 30, 10, 0, 0});
  const auto last = desk.key_new({"0305", std::nullopt, std::nullopt, 1}, Job{}, false);
  ASSERT_TRUE(last.has_value()) << last.error().message;
  EXPECT_EQ(guest(*last).end.iso(), "2039-12-31T12:00");
  const auto entries = f.journal->query({})->size();
  const auto writes = fake().writes().size();
  for (const auto& r : {desk.key_new({"0101", std::nullopt, std::nullopt, 2}, Job{}, false),
                        desk.key_extend({"0305", std::nullopt, std::nullopt, 1}, Job{}, false)}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().failure, Failure::Refused);
    EXPECT_NE(r.error().message.find("keys cannot be valid past 2039-12-31 23:59, the last date the locks' cards hold"),
              std::string::npos)
        << r.error().message;
    EXPECT_NE(r.error().message.find("2040-01-01 12:00"), std::string::npos) << r.error().message;
  }
  EXPECT_EQ(f.journal->query({})->size(), entries);
  EXPECT_EQ(fake().writes().size(), writes);
}

TEST_F(TheCardsLastMinute, FromItsYearOnEveryKeyWarnsThatNoneCanOutlastIt) {
  struct Case {
    LocalTime now;
    bool warns;
  };
  for (const auto& [now, warns] : {Case{{2038, 12, 31, 23, 59, 59}, false}, Case{{2039, 1, 1, 0, 0, 0}, true},
                                   Case{{2039, 12, 31, 8, 0, 0}, true}}) {
    Desk desk = at(now);
    const auto k =
        desk.key_new({"0305", std::nullopt, DateTime::parse("2039-12-31T11:00").value(), std::nullopt}, Job{}, false);
    ASSERT_TRUE(k.has_value()) << k.error().message;
    EXPECT_EQ(k->warning.has_value(), warns) << now.iso();
    if (warns) {
      EXPECT_NE(k->warning->find("2039-12-31 23:59"), std::string::npos) << *k->warning;
    }
    // A check-out card holds no validity: nothing to warn of.
    const auto out = desk.key_checkout("0305", Job{}, false);
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_FALSE(out->warning.has_value());
  }
}

}  // namespace
}  // namespace kelbra::desk::test
