// The link state machine, driven by events and a clock of the test's own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link.hpp"

namespace kelbra::fias {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> shown(const std::vector<Record>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(show(r));
  return out;
}

class LinkTest : public testing::Test {
 protected:
  // Two clocks are kept apart: the wall clock is fixed at 09:30:05 and fills DA and TI, while
  // alive checks and timeouts follow the steady times each call is given. 10s is the alive
  // interval, 30s the silence timeout.
  LinkTest() : link(LinkSettings{10s, 30s, "1.0.0"}, [] { return WallTime{2025, 12, 15, 9, 30, 5}; }) {}

  // Leaves the link in AwaitingAlive; a test that needs it up must still deliver the PMS's LA.
  Link::Output start() {
    link.connected(t0);
    return link.received(Record("LS").add("DA", "251215").add("TI", "093000"), t0);
  }

  const SteadyTime t0 = SteadyTime{} + 1000s;
  Link link;
};

// The whole answer to LS, in order: LD, an LR for each of five record types with its field list,
// then LA. A change to one of those lists has to be made here too.
const std::vector<std::string> kHandshake = {
    "LD|DA251215|TI093005|V#1.0.0|IFDL|",
    "LR|RIKR|FLWSKCRNKTK#GAGDDTG#GNSIDATI|",
    "LR|RIKD|FLWSKCRNG#DATI|",
    "LR|RIKM|FLWSKCRNGDDTG#GNDATI|",
    "LR|RIKZ|FLWSKCRNGDDTG#GNASCTDATI|",
    "LR|RIKA|FLWSKCG#ASCTDATI|",
    "LA|DA251215|TI093005|",
};

TEST_F(LinkTest, StartAnswersLsWithLdLrAndLaThenWaitsForLa) {
  EXPECT_EQ(link.state(), LinkState::Down);
  const auto out = start();
  EXPECT_EQ(shown(out.send), kHandshake);
  EXPECT_EQ(link.state(), LinkState::AwaitingAlive);
  EXPECT_FALSE(out.close);
  const auto up = link.received(Record("LA"), t0 + 1s);
  EXPECT_TRUE(up.send.empty());
  EXPECT_EQ(link.state(), LinkState::Up);
}

TEST_F(LinkTest, LsInMidSessionRestartsTheHandshake) {
  start();
  link.received(Record("LA"), t0);
  // The link was up, and LS still gets the whole handshake and takes it back to AwaitingAlive,
  // with one log line.
  const auto again = link.received(Record("LS"), t0 + 5s);
  EXPECT_EQ(shown(again.send), kHandshake);
  EXPECT_EQ(link.state(), LinkState::AwaitingAlive);
  EXPECT_EQ(again.log.size(), 1u);
}

TEST_F(LinkTest, KeyRecordsGoToTheFrontEndOthersAreIgnored) {
  start();
  link.received(Record("LA"), t0);
  for (const char* type : {"KR", "KD", "KM", "KZ"}) {
    const auto out = link.received(Record(type).add("RN", "0305"), t0 + 1s);
    ASSERT_EQ(out.requests.size(), 1u) << type;
    EXPECT_EQ(out.requests[0].type, type);
    EXPECT_TRUE(out.send.empty());
  }
  // GI is none of the four key records: it is logged and dropped, and does not cost the link.
  const auto other = link.received(Record("GI").add("RN", "0305"), t0 + 1s);
  EXPECT_TRUE(other.requests.empty());
  EXPECT_TRUE(other.send.empty());
  EXPECT_EQ(other.log.size(), 1u);
  EXPECT_EQ(link.state(), LinkState::Up);
}

TEST_F(LinkTest, ResynchronisationIsAnsweredAtOnce) {
  start();
  link.received(Record("LA"), t0);
  const auto out = link.received(Record("DR"), t0 + 1s);
  EXPECT_EQ(shown(out.send), (std::vector<std::string>{"DS|DA251215|TI093005|", "DE|DA251215|TI093005|"}));
}

TEST_F(LinkTest, AliveCheckAfterSilenceAndCloseAfterTheTimeout) {
  start();
  link.received(Record("LA"), t0);
  EXPECT_TRUE(link.tick(t0 + 9s).send.empty());
  EXPECT_EQ(shown(link.tick(t0 + 10s).send), (std::vector<std::string>{"LA|DA251215|TI093005|"}));
  // One check per interval, not one per tick.
  EXPECT_TRUE(link.tick(t0 + 11s).send.empty());
  // The second check counts from the first, sent at 10 s.
  EXPECT_EQ(link.tick(t0 + 20s).send.size(), 1u);
  // Only received records put the timeout off: the last came at t0, and our own checks at 10 and
  // 20 s do not count.
  const auto closed = link.tick(t0 + 30s);
  ASSERT_TRUE(closed.close);
  EXPECT_EQ(*closed.close, "no record from the PMS for 30 s");
  EXPECT_EQ(link.state(), LinkState::Down);
}

TEST_F(LinkTest, ThePmsKeepsTheLinkAliveWithItsOwnLaWhichIsNotAnswered) {
  start();
  link.received(Record("LA"), t0);
  for (int i = 1; i <= 10; ++i) {
    // LA comes every 8 s, under the 10 s interval, for 80 s in all. Were it not counted as a sign
    // of life, alive checks would go out and the 30 s timeout would close the link.
    const auto t = t0 + std::chrono::seconds(8 * i);
    EXPECT_TRUE(link.received(Record("LA"), t).send.empty());
    EXPECT_TRUE(link.tick(t + 1s).send.empty());
  }
  EXPECT_EQ(link.state(), LinkState::Up);
}

TEST_F(LinkTest, NoLsWithinTheTimeoutCloses) {
  link.connected(t0);
  EXPECT_FALSE(link.tick(t0 + 29s).close);
  EXPECT_TRUE(link.tick(t0 + 29s).send.empty());  // no alive check before the link started
  // The timeout runs from connected(), since no record has come, and gives its own reason,
  // distinct from silence on a started link.
  const auto out = link.tick(t0 + 30s);
  ASSERT_TRUE(out.close);
  EXPECT_EQ(*out.close, "no LS from the PMS within 30 s");
}

TEST_F(LinkTest, LeClosesAndAnswersAfterwardsAreDropped) {
  start();
  link.received(Record("LA"), t0);
  const auto out = link.received(Record("LE"), t0 + 1s);
  ASSERT_TRUE(out.close);
  EXPECT_EQ(link.state(), LinkState::Down);
  // An answer may be ready only after the link has ended; it is logged instead of sent.
  const auto late = link.answer(Record("KA").add("AS", "OK"), t0 + 2s);
  EXPECT_TRUE(late.send.empty());
  EXPECT_EQ(late.log.size(), 1u);
  // Nothing more happens on a link that is down.
  EXPECT_TRUE(link.received(Record("KR"), t0 + 3s).requests.empty());
  EXPECT_FALSE(link.tick(t0 + 100s).close);
}

TEST_F(LinkTest, OurEndSendsLe) {
  start();
  const auto out = link.end(t0 + 1s);
  EXPECT_EQ(shown(out.send), (std::vector<std::string>{"LE|DA251215|TI093005|"}));
  EXPECT_TRUE(out.close);
  // A second end() finds the link down and sends no second LE.
  EXPECT_TRUE(link.end(t0 + 2s).send.empty());
}

TEST_F(LinkTest, AReconnectionStartsAfresh) {
  start();
  link.received(Record("LA"), t0);
  link.disconnected();
  EXPECT_EQ(link.state(), LinkState::Down);
  link.connected(t0 + 100s);
  EXPECT_EQ(link.state(), LinkState::AwaitingStart);
  EXPECT_FALSE(link.tick(t0 + 110s).close);  // the silence counts from the new connection
  EXPECT_EQ(shown(link.received(Record("LS"), t0 + 111s).send), kHandshake);
}

TEST(Backoff, DoublesUpToItsMaximumAndResets) {
  Backoff backoff(std::chrono::milliseconds(5000));
  std::vector<long long> delays;
  for (int i = 0; i < 5; ++i) delays.push_back(backoff.next().count());
  // Doubling would give 8000 after 4000; the maximum of 5000 holds from there on.
  EXPECT_EQ(delays, (std::vector<long long>{1000, 2000, 4000, 5000, 5000}));
  backoff.reset();
  EXPECT_EQ(backoff.next().count(), 1000);
}

}  // namespace
}  // namespace kelbra::fias
