/*
 * Drives RequestGuard::admit with hand-made messages and checks whether it admits them, marks them
 * as redelivered or refuses them with a code. A test builds a KeyRing from one key line, has
 * signed_by wrap a JSON body and its signature into an Envelope, and passes that to admit together
 * with the topic and the time. Because the time is an argument, the tests move the clock by adding
 * to kNow instead of waiting. A guard remembers the ids it admitted, so the order of admit calls
 * on one guard matters. One further test checks key_window_problem, which compares the same time
 * limits with the key service's hours.
 */
#include "service/mqtt/guard.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace kelbra::service::mqtt {
namespace {

// Seconds; the other times in these tests are offsets from it, so the results do not depend on the
// computer's clock.
constexpr std::int64_t kNow = 1766491200;
const std::string kTopic = "kelbra/berlin/front1/requests/key:new";
const std::string kKeyHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The parse result is dereferenced unchecked, so kKeyHex has to stay a key that KeyRing::parse
// accepts.
KeyRing ring() { return *KeyRing::parse("pms = " + kKeyHex + "\n", "keys"); }

// Plain text joining without JSON escaping: id must not hold quotes or backslashes, and extra has
// to bring its own leading comma, as in `, "expires": 1766491199`.
std::string body(const std::string& id, std::int64_t ts, const std::string& extra = "") {
  return R"({"request_id": ")" + id + R"(", "client_id": "pms", "timestamp": )" + std::to_string(ts) + extra + "}";
}

// Signs as client pms, which keys must hold. The topic signed here may differ from the one later
// given to admit; that is how a message meant for another desk is made.
Envelope signed_by(const KeyRing& keys, const std::string& topic, const std::string& b) {
  return {b, hex_of(keys.find("pms")->sign(topic, b))};
}

// Turns both outcomes into one text, so a request that is admitted against expectation shows up as
// "admitted" beside the code that was expected.
std::string code_of(const std::expected<Admitted, Problem>& r) { return r ? "admitted" : r.error().code; }

TEST(RequestGuard, AdmitsSignedFreshRequests) {
  const KeyRing keys = ring();
  // Default time limits and no file for the seen ids, so this guard's memory ends with the object.
  RequestGuard guard(keys, {}, {});
  const auto r = guard.admit(kTopic, signed_by(keys, kTopic, body("r1", kNow - 10)), kNow);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->redelivered);
  EXPECT_EQ(r->request.request_id, "r1");
}

TEST(RequestGuard, RefusesEachWayARequestCanBeWrong) {
  const KeyRing keys = ring();
  // The same client name with a different key: looking up pms succeeds and only the signature can
  // fail.
  const KeyRing other = *KeyRing::parse("pms = " + std::string(64, 'e') + "\n", "k");
  const std::string fresh = body("r1", kNow);
  // The time cases sit one second past the default limits: 301 s old against 300, 61 s ahead
  // against 60, and an expiry 86401 s away against 86400. The "expired" case is also 1000 s old
  // yet is not called stale, since a stated expiry takes the place of the age limit. The unknown
  // client's timestamp of 1 is long past too, but the client is what gets reported.
  const struct {
    const char* name;
    Envelope envelope;
    const char* code;
  } cases[] = {
      {"unsigned", {fresh, std::nullopt}, "unsigned"},
      {"signed with another key", signed_by(other, kTopic, fresh), "bad-signature"},
      {"signed for another desk", signed_by(keys, "kelbra/berlin/front2/requests/key:new", fresh), "bad-signature"},
      {"body changed after signing",
       {body("r2", kNow), hex_of(keys.find("pms")->sign(kTopic, fresh))},
       "bad-signature"},
      {"signature not hex", {fresh, "xyz"}, "bad-signature"},
      {"unknown client",
       {R"({"request_id": "r", "client_id": "eve", "timestamp": 1})", std::string(64, 'a')},
       "unknown-client"},
      {"no client", {R"({"request_id": "r"})", std::string(64, 'a')}, "bad-request"},
      {"stale", signed_by(keys, kTopic, body("r3", kNow - 301)), "stale"},
      {"from the future", signed_by(keys, kTopic, body("r4", kNow + 61)), "stale"},
      {"expired", signed_by(keys, kTopic, body("r5", kNow - 1000, R"(, "expires": )" + std::to_string(kNow - 1))),
       "expired"},
      {"expires too late", signed_by(keys, kTopic, body("r6", kNow, R"(, "expires": )" + std::to_string(kNow + 86401))),
       "bad-request"},
  };
  for (const auto& c : cases) {
    // A new guard for each case, because several share the id r1 and a remembered id could change
    // the answer.
    RequestGuard guard(keys, {}, {});
    EXPECT_EQ(code_of(guard.admit(kTopic, c.envelope, kNow)), c.code) << c.name;
  }
}

// At 3600 s the request is far older than the 300 s limit; its expiry, another 3600 s ahead and
// within the 86400 s lifetime, is what lets it in.
TEST(RequestGuard, AnExpiryKeepsAQueuedRequestValid) {
  const KeyRing keys = ring();
  RequestGuard guard(keys, {}, {});
  // Signed an hour ago for a desk that was offline; it states it may wait two.
  const auto r = guard.admit(
      kTopic, signed_by(keys, kTopic, body("r1", kNow - 3600, R"(, "expires": )" + std::to_string(kNow + 3600))), kNow);
  EXPECT_TRUE(r) << r.error().message;
}

TEST(RequestGuard, TheSameMessageAgainIsARedeliveryAnotherWithItsIdIsAReplay) {
  const KeyRing keys = ring();
  RequestGuard guard(keys, {}, {});
  const Envelope first = signed_by(keys, kTopic, body("r1", kNow));
  ASSERT_TRUE(guard.admit(kTopic, first, kNow));
  const auto again = guard.admit(kTopic, first, kNow + 5);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->redelivered);
  // The same id, signed anew (here: another timestamp).
  EXPECT_EQ(code_of(guard.admit(kTopic, signed_by(keys, kTopic, body("r1", kNow + 1)), kNow + 5)), "replayed");
  // The exact copy after its time is up: stale, not served again.
  EXPECT_EQ(code_of(guard.admit(kTopic, first, kNow + 400)), "stale");
}

// A repeat is recognised, never run again, for as long as it could be
// admitted; past that it is refused, never admitted as new. That span,
// counted from the first admission, stays within max_lifetime_seconds (or
// max_age + skew), which the key service's key window must cover.
TEST(RequestGuard, ARepeatIsKnownWhileItCouldBeAdmittedEvenFromAClockAhead) {
  const KeyRing keys = ring();
  // 60 s is the most clock skew admitted by default, so this gives the longest span over which a
  // repeat can arrive.
  const std::int64_t ahead = kNow + 60;  // the PMS's clock runs a minute ahead
  const auto expiring = [&](const std::string& id, std::int64_t expires) {
    return signed_by(keys, kTopic, body(id, ahead, R"(, "expires": )" + std::to_string(expires)));
  };
  // One guard serves the whole test, which is why the three messages carry different ids.
  RequestGuard guard(keys, {}, {});
  EXPECT_EQ(code_of(guard.admit(kTopic, expiring("late", ahead + 86400), kNow)), "bad-request")
      << "a day after its timestamp is a day and a minute after this desk's clock";
  // The longest expiry accepted, 86400 s from the desk's clock. The repeat is still recognised in
  // that last second and refused one second later.
  const Envelope day = expiring("day", kNow + 86400);
  ASSERT_TRUE(guard.admit(kTopic, day, kNow));
  EXPECT_TRUE(guard.admit(kTopic, day, kNow + 86400)->redelivered);
  EXPECT_EQ(code_of(guard.admit(kTopic, day, kNow + 86401)), "expired");

  // Without an expiry the limit is timestamp + 300, here kNow + 360, so the id must be remembered
  // for max_age + skew = 360 s after its first admission.
  const Envelope plain = signed_by(keys, kTopic, body("plain", ahead));
  ASSERT_TRUE(guard.admit(kTopic, plain, kNow));
  EXPECT_TRUE(guard.admit(kTopic, plain, ahead + 300)->redelivered);
  EXPECT_EQ(code_of(guard.admit(kTopic, plain, ahead + 301)), "stale");
}

// The window is key_hours * 3600 and must reach the longer of max_lifetime_seconds and
// max_age_seconds + clock_skew_seconds. With 24 hours it is 86400 s: a lifetime of 86401 is
// refused, and so is an age of 86400 + 60 = 86460, which 25 hours (90000 s) covers. Seven days
// need 604800 / 3600 = 168 hours.
TEST(KeyWindow, TheServiceMustHoldAKeyAsLongAsARequestCanBeRepeated) {
  const struct {
    Freshness freshness;
    int key_hours;
    const char* named;  // empty: accepted
  } cases[] = {
      {{}, 24, ""},
      {{.max_lifetime_seconds = 86401}, 24, "[mqtt] max_lifetime_seconds (86401)"},
      {{.max_lifetime_seconds = 7 * 86400}, 24, "raise key_hours to 168"},
      {{.max_lifetime_seconds = 7 * 86400}, 168, ""},
      {{.max_lifetime_seconds = 3600}, 1, ""},
      {{.max_age_seconds = 86400, .max_lifetime_seconds = 3600},
       24,
       "[mqtt] max_age_seconds plus clock_skew_seconds (86460)"},
      {{.max_age_seconds = 86400, .max_lifetime_seconds = 3600}, 25, ""},
  };
  for (const auto& c : cases) {
    const auto problem = key_window_problem(c.freshness, c.key_hours);
    if (*c.named == '\0') {
      // The streamed part is evaluated only when the expectation fails, that is, when problem
      // holds a text to dereference.
      EXPECT_FALSE(problem) << *problem;
      continue;
    }
    ASSERT_TRUE(problem) << c.named;
    EXPECT_NE(problem->find(c.named), std::string::npos) << *problem;
    EXPECT_NE(problem->find("[service] key_hours = " + std::to_string(c.key_hours)), std::string::npos) << *problem;
    EXPECT_NE(problem->find("second card"), std::string::npos) << *problem;
  }
}

TEST(RequestGuard, ARestartedDeskRemembersTheIdsItSaw) {
  // The process id keeps test runs at the same time out of each other's directory; remove_all
  // clears what an earlier process with the same id may have left.
  const auto dir = std::filesystem::temp_directory_path() / ("kelbra-guard-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const KeyRing keys = ring();
  const Envelope first = signed_by(keys, kTopic, body("r1", kNow));
  const Envelope old = signed_by(keys, kTopic, body("r0", kNow - 200));
  {
    // The end of this block destroys the guard and stands for the desk stopping; the next guard
    // knows the ids only through the file.
    RequestGuard guard(keys, {}, dir / "seen");
    ASSERT_TRUE(guard.admit(kTopic, old, kNow - 199));
    ASSERT_TRUE(guard.admit(kTopic, first, kNow));
  }
  {
    RequestGuard guard(keys, {}, dir / "seen");
    const auto again = guard.admit(kTopic, first, kNow + 10);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->redelivered);
    EXPECT_EQ(code_of(guard.admit(kTopic, signed_by(keys, kTopic, body("r1", kNow + 2)), kNow + 10)), "replayed");
  }
  {
    // Past r0's time: it is dropped from the file when the desk starts again.
    RequestGuard guard(keys, {}, dir / "seen");
    // At kNow + 200 the id r0, stamped kNow - 200, ran out at kNow + 100, while r1 lasts until
    // kNow + 300. With the new r2 that leaves two.
    ASSERT_TRUE(guard.admit(kTopic, signed_by(keys, kTopic, body("r2", kNow + 200)), kNow + 200));
    EXPECT_EQ(guard.remembered(), 2u);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kelbra::service::mqtt
