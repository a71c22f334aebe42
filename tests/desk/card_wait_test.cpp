// Waiting for a card, on the emulated encoder and the fixture's set clock: the
// waiter moves the clock instead of sleeping and acts on the slot as a clerk
// would, at given moments of the wait.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>

#include "desk_fixture.hpp"
#include "kelbra/emulator.h"
#include "port/port.hpp"

namespace kelbra::port {
void wait_ms(std::uint32_t) {}
}  // namespace kelbra::port

namespace kelbra::desk::test {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

class ScriptedWaiter : public CardWaiter {
 public:
  explicit ScriptedWaiter(util::SetClock& clock) : clock_(clock) {}
  // What the clerk does once the wait has lasted that long.
  std::map<milliseconds, std::function<void()>> acts;
  std::optional<milliseconds> cancel_at;

  std::vector<CardWanted> shown;
  std::vector<milliseconds> pauses;
  std::vector<WaitEnd> ends;
  milliseconds elapsed{0};

  void waiting(const CardWanted& w) override { shown.push_back(w); }
  bool pause(milliseconds d) override {
    pauses.push_back(d);
    clock_.advance(d);
    elapsed += d;
    while (!acts.empty() && acts.begin()->first <= elapsed) {
      acts.begin()->second();
      acts.erase(acts.begin());
    }
    return !(cancel_at && elapsed >= *cancel_at);
  }
  bool over(WaitEnd end) override {
    ends.push_back(end);
    return true;
  }

 private:
  util::SetClock& clock_;
};

class CardWait : public ::testing::TestWithParam<EncoderKind> {
 public:
  void SetUp() override {
    setenv("KELBRA_EMULATOR_DIR", state.path().c_str(), 1);
    f = std::make_unique<DeskFixture>(GetParam());
    ASSERT_EQ(kelbra_emulator_reset(kind()), KELBRA_EMULATOR_OK);
    Config c = f->config;
    c.card_wait_seconds = 20;
    desk = std::make_unique<Desk>(c, *f->journal, GetParam());
    waiter = std::make_unique<ScriptedWaiter>(*f->clock);
    desk->set_card_waiter(waiter.get());
  }
  std::int32_t kind() const { return static_cast<std::int32_t>(GetParam()); }
  std::string label() const { return label_of(GetParam()); }
  void remove() const { ASSERT_EQ(kelbra_emulator_remove_card(kind()), KELBRA_EMULATOR_OK); }
  void place(std::optional<std::array<std::uint8_t, 4>> serial = std::nullopt) const {
    ASSERT_EQ(kelbra_emulator_place_card(kind(), nullptr, serial ? serial->data() : nullptr), KELBRA_EMULATOR_OK);
  }
  std::optional<CardRead> slot() const {
    const auto read = Encoder(GetParam()).read_card();
    return read ? std::optional(*read) : std::nullopt;
  }
  Entry newest() const { return f->journal->query({.newest_first = true})->front(); }
  KeyRequest two_nights() const { return {"0305", std::nullopt, std::nullopt, 2}; }

  TempFolder state;
  std::unique_ptr<DeskFixture> f;
  std::unique_ptr<Desk> desk;
  std::unique_ptr<ScriptedWaiter> waiter;
};

TEST_P(CardWait, ACardThereIsWrittenAtOnceWithoutAWait) {
  const auto k = desk->key_new(two_nights(), Job{}, true);
  ASSERT_TRUE(k.has_value()) << k.error().message;
  EXPECT_TRUE(waiter->shown.empty());
  EXPECT_TRUE(waiter->pauses.empty());
  EXPECT_TRUE(waiter->ends.empty());
}

TEST_P(CardWait, ACardPlacedAfterThreeSecondsIsWrittenAndVerified) {
  remove();
  waiter->acts[3s] = [&] { place(); };
  const auto k = desk->key_new(two_nights(), Job{}, true);
  ASSERT_TRUE(k.has_value()) << k.error().message;
  EXPECT_TRUE(k->written.verified);
  EXPECT_EQ(hex_text(slot()->image), hex_text(k->image));
  EXPECT_EQ(newest().status, "done");
  // The slot was looked at every half second, and the clerk asked with the time left.
  EXPECT_EQ(waiter->elapsed, 3s);
  EXPECT_EQ(waiter->pauses, std::vector<milliseconds>(6, kCardCheckEvery));
  ASSERT_FALSE(waiter->shown.empty());
  EXPECT_EQ(waiter->shown.front().encoder, label());
  EXPECT_EQ(waiter->shown.front().left, 20s);
  EXPECT_EQ(waiter->shown.back().left, 18s);
  EXPECT_FALSE(waiter->shown.front().next);
  EXPECT_EQ(waiter->ends, std::vector{WaitEnd::Placed});
}

TEST_P(CardWait, NoCardWithinTheWaitIsRefusedAndNothingIsWritten) {
  remove();
  const auto k = desk->key_new(two_nights(), Job{}, true);
  ASSERT_FALSE(k.has_value());
  EXPECT_EQ(k.error().failure, Failure::NoCard);
  EXPECT_EQ(k.error().message, "No card placed on the " + label() + " encoder within 20 s: place a card and try again");
  EXPECT_EQ(waiter->elapsed, 20s);
  // One line a second, counted down to the last.
  ASSERT_EQ(waiter->shown.size(), 20u);
  for (std::size_t i = 0; i < waiter->shown.size(); ++i) EXPECT_EQ(waiter->shown[i].left, std::chrono::seconds(20 - i));
  EXPECT_EQ(waiter->ends, std::vector{WaitEnd::TimedOut});
  EXPECT_EQ(newest().status, "failed");
  EXPECT_EQ(newest().failure, "no-card");
  EXPECT_FALSE(f->journal->current_key("0305")->has_value());
}

TEST_P(CardWait, ACancelDuringTheWaitWritesNothing) {
  remove();
  waiter->cancel_at = 2s;
  waiter->acts[5s] = [&] { place(); };  // too late: the job was cancelled
  const auto k = desk->key_new(two_nights(), Job{}, true);
  ASSERT_FALSE(k.has_value());
  EXPECT_EQ(k.error().failure, Failure::Cancelled);
  EXPECT_EQ(waiter->elapsed, 2s);
  EXPECT_EQ(waiter->ends, std::vector{WaitEnd::Cancelled});
  EXPECT_FALSE(slot().has_value());
  place();
  EXPECT_EQ(hex_text(slot()->image), std::string(40, '0'));  // a blank card: nothing was sent for it
  EXPECT_EQ(newest().failure, "cancelled");
  EXPECT_FALSE(f->journal->current_key("0305")->has_value());
}

TEST_P(CardWait, AReadWaitsForItsCardToo) {
  remove();
  waiter->acts[1500ms] = [&] { place(); };
  const auto r = desk->read_card(Job{});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(waiter->elapsed, 1500ms);
  EXPECT_EQ(newest().status, "done");
}

TEST_P(CardWait, AnEncoderThatStopsAnsweringEndsTheWait) {
  remove();
  waiter->acts[1s] = [&] {
    ASSERT_EQ(kelbra_emulator_stage_faults(kind(), KELBRA_EMULATOR_FAULT_FAIL_NEXT_READ), KELBRA_EMULATOR_OK);
  };
  const auto k = desk->key_new(two_nights(), Job{}, true);
  ASSERT_FALSE(k.has_value());
  EXPECT_EQ(k.error().failure, Failure::DeviceFailed);
  EXPECT_TRUE(k.error().message.starts_with("The " + label() + " encoder did not answer while waiting for a card"))
      << k.error().message;
  EXPECT_EQ(waiter->ends, std::vector{WaitEnd::Failed});
}

// Two keys in one go: the second waits for the first card to leave the slot.
struct Swap {
  const char* name;
  std::map<milliseconds, std::function<void(const CardWait&)>> acts;
  std::size_t written;
};

TEST_P(CardWait, TheSecondKeyWaitsForTheNextCard) {
  const std::array<std::uint8_t, 4> other{0x10, 0x20, 0x30, 0x40};
  const Swap cases[] = {
      {"taken off, then placed",
       {{1s, [](const CardWait& t) { t.remove(); }}, {2s, [](const CardWait& t) { t.place(); }}},
       2},
      {"another card put in its place", {{1s, [other](const CardWait& t) { t.place(other); }}}, 2},
      {"left where it is", {}, 1},
  };
  for (const Swap& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    for (const auto& [at, act] : c.acts) waiter->acts[at] = [this, act] { act(*this); };
    const auto set = desk->key_new_set(two_nights(), 2, Job{"cli", "R-1001", "", "Ada Guest"}, true);
    ASSERT_TRUE(set.has_value()) << set.error().message;
    ASSERT_EQ(set->keys.size(), c.written);
    ASSERT_FALSE(waiter->shown.empty());
    EXPECT_TRUE(waiter->shown.front().next);  // take the card off first
    EXPECT_EQ(set->keys.front().operation, "key-new");
    if (c.written == 2) {
      EXPECT_FALSE(set->stopped);
      EXPECT_EQ(set->keys[1].operation, "key-duplicate");
      EXPECT_EQ(hex_text(slot()->image), hex_text(set->keys[1].image));
      const Entry dup = newest();
      EXPECT_EQ(dup.reference, "R-1001");
      EXPECT_EQ(dup.guest, "Ada Guest");
    } else {
      ASSERT_TRUE(set->stopped);
      EXPECT_EQ(set->stopped->failure, Failure::NoCard);
      EXPECT_EQ(set->stopped->message,
                "No other card placed on the " + label() + " encoder within 20 s: place a card and try again");
      // The guest's first card was not written over.
      EXPECT_EQ(hex_text(slot()->image), hex_text(set->keys[0].image));
    }
  }
}

TEST_P(CardWait, WithoutAWaitTheNextKeyStillNeedsAnotherCard) {
  Config c = f->config;  // card_wait_seconds = 0
  Desk at_once(c, *f->journal, GetParam());
  at_once.set_card_waiter(waiter.get());
  const auto set = at_once.key_new_set(two_nights(), 2, Job{}, true);
  ASSERT_TRUE(set.has_value()) << set.error().message;
  ASSERT_EQ(set->keys.size(), 1u);
  ASSERT_TRUE(set->stopped);
  EXPECT_EQ(set->stopped->message, "The card just written still lies on the " + label() +
                                       " encoder: take it off, place the next card and try again");
  EXPECT_TRUE(waiter->pauses.empty());
  EXPECT_FALSE(desk->key_new_set(two_nights(), kMostKeysAtOnce + 1, Job{}, true).has_value());
}

INSTANTIATE_TEST_SUITE_P(Encoders, CardWait, ::testing::Values(EncoderKind::D12, EncoderKind::D12C),
                         [](const auto& p) { return std::string(name_of(p.param)); });

}  // namespace
}  // namespace kelbra::desk::test
