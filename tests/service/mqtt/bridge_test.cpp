// The request path of the bridge without a broker: messages in through
// handle(), replies captured where the client would publish them.
#include "service/mqtt/bridge.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>

namespace kelbra::service::mqtt {
namespace {

// Falls on a whole minute (1766491200 = 60 * 29441520), so a test can add up to 59 s and stay in
// the same minute, and a summary's minute can be compared with kNow itself. Another value must
// also be a multiple of 60, and the date text expected in the flood test changes with it.
constexpr std::int64_t kNow = 1766491200;
const std::string kKeyHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// A key service that finishes each job at once; a repeated idempotency key
// returns the first job.
class FakeJobs : public Jobs {
 public:
  // Calls done before it returns, so a test finds the reply in out_ as soon as handle() is back. A
  // busy refusal leaves before anything is recorded. A repeated key still adds to orders but not
  // to jobs: orders counts the submissions taken, jobs the distinct jobs.
  std::expected<void, Problem> submit(JobOrder order, Done done) override {
    if (busy) return std::unexpected(Problem{"busy", "The encoder's queue is full; try again in 5 s."});
    orders.push_back(order);
    // The actor is part of the key, so the same request id from two clients makes two jobs.
    const std::string key = order.actor + "\n" + order.idempotency_key;
    const bool repeated = jobs.contains(key);
    // The right side of the assignment is evaluated before jobs[key] inserts its entry, so size()
    // is still the old count and the first job gets id 1.
    if (!repeated) jobs[key] = Json{{"id", jobs.size() + 1}, {"encoder", order.encoder}, {"state", "done"}};
    done(jobs[key], true, repeated);
    return {};
  }
  // The order matters: a request that names no encoder is expected to go to d12, the first one.
  std::vector<std::string> encoders() const override { return {"d12", "d12c"}; }
  // Refusals arrive by two routes, kept apart here so that tests can tell them: one by one for
  // requests whose signature held, as counts per client and minute for the rest.
  void journal_refusal(const Refused& r) override { refusals.push_back(r); }
  void journal_refusals(const RefusalSummary& s) override { summaries.push_back(s); }
  // Drops the callback, so no job event reaches the bridge in these tests; replies come from done
  // alone.
  std::shared_ptr<void> on_event(std::function<void(const Json&)>) override { return nullptr; }

  bool busy = false;
  std::vector<JobOrder> orders;
  std::map<std::string, Json> jobs;
  std::vector<Refused> refusals;
  std::vector<RefusalSummary> summaries;
};

// One reply as the client would have sent it, with the envelope already opened. An envelope
// without a signature leaves the string empty, which is how tests recognise an unsigned answer.
struct Published {
  std::string topic;
  Json body;
  std::string signature;
};

// The bridge's clock reads the seconds a test sets.
class SecondsClock : public util::Clock {
 public:
  // Keeps a reference, not a copy: changing the test's now_ moves the bridge's clock at once, and
  // the integer must outlive this clock.
  explicit SecondsClock(const std::int64_t& seconds) : Clock(util::TimeZone::utc()), seconds_(seconds) {}
  util::Instant now() const override { return util::Instant{std::chrono::seconds{seconds_}}; }

 private:
  const std::int64_t& seconds_;
};

// Runs a real Bridge between a fake key service and a captured publisher. fe_ is declared after
// jobs_ and clock_, which it is created with, so it is destroyed before them; keep that order when
// adding members.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("kelbra-mqtt-fe-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "keys") << "pms = " << kKeyHex << "\n";
    std::filesystem::permissions(dir_ / "keys",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // Read from the same file the bridge is given, so what send() signs with the "pms" key is what
    // the bridge can verify.
    keys_ = *KeyRing::load(dir_ / "keys");
    Settings s;
    s.site = "berlin";
    s.desk = "front1";
    s.keys_file = dir_ / "keys";
    auto fe = Bridge::create(s, jobs_, dir_, [](const std::string&) {}, clock_);
    ASSERT_TRUE(fe) << fe.error();
    fe_ = std::move(*fe);
    // The ASSERT leaves only this lambda: a reply that is not an envelope fails the test but is
    // missing from out_, so later size checks fail too.
    fe_->publish_with([this](const std::string& topic, std::string_view payload) {
      const auto e = parse_envelope(payload);
      ASSERT_TRUE(e);
      out_.push_back({topic, Json::parse(e->body), e->signature.value_or("")});
    });
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // extra is spliced in straight after the timestamp's digits, so it must start with a comma, as
  // in R"(, "encoder": "d12c")". The timestamp is the current now_, so calling this again after
  // the clock moved gives a different body for the same id.
  std::string request(const std::string& id, const std::string& extra = "") const {
    return R"({"request_id": ")" + id + R"(", "client_id": "pms", "timestamp": )" + std::to_string(now_) + extra +
           R"(, "params": {"room": "0305"}})";
  }
  // The signature covers the topic together with the body, so both must be exactly what handle()
  // receives.
  void send(const std::string& name, const std::string& body) {
    const std::string topic = "kelbra/berlin/front1/requests/" + name;
    fe_->handle(topic, envelope_text(body, hex_of(keys_.find("pms")->sign(topic, body))));
  }
  // What anyone on the broker can send: a request claiming to be client's, without its key.
  void send_unsigned(const std::string& client, const std::string& id) {
    fe_->handle(kTopic, Json{{"body", R"({"request_id": ")" + id + R"(", "client_id": ")" + client +
                                          R"(", "timestamp": )" + std::to_string(now_) + "}"}}
                            .dump());
  }
  // Counts the status "refused" only; an "expired" answer is not included.
  std::size_t refused_answers() const {
    return static_cast<std::size_t>(
        std::ranges::count_if(out_, [](const Published& p) { return p.body["status"] == "refused"; }));
  }

  static inline const std::string kTopic = "kelbra/berlin/front1/requests/key:new";

  std::filesystem::path dir_;
  KeyRing keys_ = *KeyRing::parse("", "none");
  FakeJobs jobs_;
  std::int64_t now_ = kNow;
  SecondsClock clock_{now_};
  std::unique_ptr<Bridge> fe_;
  std::vector<Published> out_;
};

TEST_F(BridgeTest, ARequestBecomesOneJobAndOneSignedReply) {
  send("key:new", request("r1"));
  ASSERT_EQ(jobs_.orders.size(), 1u);
  // The name key:new is split in two: the operation room_key and the action "new", which is put
  // into the params although the request carried none.
  EXPECT_EQ(jobs_.orders[0].operation, "room_key");
  EXPECT_EQ(jobs_.orders[0].params["action"], "new");
  EXPECT_EQ(jobs_.orders[0].encoder, "d12");  // the desk's first encoder
  EXPECT_EQ(jobs_.orders[0].idempotency_key, "r1");
  EXPECT_EQ(jobs_.orders[0].actor, "mqtt:pms");
  EXPECT_EQ(jobs_.orders[0].params["room"], "0305");
  ASSERT_EQ(out_.size(), 1u);
  EXPECT_EQ(out_[0].topic, "kelbra/berlin/front1/replies/pms");
  EXPECT_EQ(out_[0].body["request_id"], "r1");
  EXPECT_EQ(out_[0].body["status"], "done");
  EXPECT_EQ(out_[0].body["repeated"], false);
  EXPECT_EQ(out_[0].body["job"]["id"], 1);
  const auto sig = digest_of_hex(out_[0].signature);
  ASSERT_TRUE(sig);
  // The signature was made over the reply's text, while this checks a fresh dump of the parsed
  // body. It holds only as long as both are the same compact JSON, byte for byte.
  EXPECT_TRUE(keys_.find("pms")->verifies(out_[0].topic, out_[0].body.dump(), *sig));
}

TEST_F(BridgeTest, RepliesGoWhereTheRequestAsksAndToTheEncoderItNames) {
  send("card:read", request("r1", R"(, "reply_to": "pms/inbox/7", "encoder": "d12c")"));
  ASSERT_EQ(out_.size(), 1u);
  EXPECT_EQ(out_[0].topic, "pms/inbox/7");
  ASSERT_EQ(jobs_.orders.size(), 1u);
  EXPECT_EQ(jobs_.orders[0].encoder, "d12c");
  EXPECT_EQ(jobs_.orders[0].operation, "read_card");
}

TEST_F(BridgeTest, ARedeliveryReturnsTheFirstJob) {
  send("key:new", request("r1"));
  // The body below is written out with kNow because request() would now stamp it 3 s later. The
  // same bytes and signature count as a redelivery; the same id in a newly signed body is refused
  // as replayed, as the next test shows.
  now_ += 3;
  const std::string topic = "kelbra/berlin/front1/requests/key:new";
  const std::string body = R"({"request_id": "r1", "client_id": "pms", "timestamp": )" + std::to_string(kNow) +
                           R"(, "params": {"room": "0305"}})";
  fe_->handle(topic, envelope_text(body, hex_of(keys_.find("pms")->sign(topic, body))));
  ASSERT_EQ(out_.size(), 2u);
  EXPECT_EQ(out_[1].body["repeated"], true);
  EXPECT_EQ(out_[1].body["job"], out_[0].body["job"]);
  EXPECT_EQ(jobs_.jobs.size(), 1u);
}

TEST_F(BridgeTest, RefusalsOfSignedRequestsAreAnsweredAndJournalledEachOnItsOwn) {
  send("key:new", R"({"request_id": "s1", "client_id": "pms", "timestamp": )" + std::to_string(kNow - 3600) + "}");
  send("key:new", request("p1"));
  now_ += 1;
  send("key:new", request("p1"));  // the same id, signed anew
  send("key:fly", request("n1"));
  send("key:new", R"({"request_id": "s2", "client_id": "pms", "timestamp": 0})");  // stale again, in the same minute
  // In sending order. The accepted p1 has no entry, so the loop skips its "done" reply without
  // advancing r.
  const std::vector<std::string> codes = {"stale", "replayed", "unknown-request", "stale"};
  ASSERT_EQ(jobs_.orders.size(), 1u);  // p1, once
  ASSERT_EQ(jobs_.refusals.size(), codes.size());
  ASSERT_EQ(out_.size(), codes.size() + 1);
  std::size_t r = 0;
  for (const Published& p : out_) {
    if (p.body["status"] == "done") continue;
    EXPECT_EQ(p.body["status"], "refused");
    EXPECT_EQ(p.body["error"]["code"], codes[r]);
    EXPECT_NE(p.signature, "");
    EXPECT_EQ(jobs_.refusals[r].problem.code, codes[r]);
    EXPECT_EQ(jobs_.refusals[r].client, "pms");
    EXPECT_EQ(jobs_.refusals[r].request_id, p.body["request_id"].get<std::string>());
    EXPECT_TRUE(p.body["job"].is_null());
    ++r;
  }
  // stop() journals whatever is still counted, so empty summaries afterwards show that signed
  // refusals never entered the count.
  fe_->stop();
  EXPECT_TRUE(jobs_.summaries.empty());
}

// A flood from someone on the broker without a key: each claimed client is
// answered once a minute and journalled once, when the minute is over; a
// signed request meanwhile is served as ever.
TEST_F(BridgeTest, RefusalsBeforeASignatureHeldAreCountedAMinuteAtATime) {
  // With i % 3 over 1000 messages, pms gets i = 0, 3, ... 999, which is 334, and the other two 333
  // each. Of the 334, the even ones (multiples of 6) are wrongly signed and the odd ones unsigned,
  // 167 of each.
  const std::string clients[] = {"pms", "ghost", "front-2"};
  for (int i = 0; i < 1000; ++i) {
    const std::string& client = clients[i % 3];
    const std::string id = "f" + std::to_string(i);
    if (client == "pms" && i % 2 == 0)
      fe_->handle(kTopic, envelope_text(request(id), std::string(64, '0')));  // wrongly signed
    else
      send_unsigned(client, id);
    if (i == 500) send("key:new", request("good"));
    // Ten steps in all, so the flood ends at kNow + 10.
    if (i % 100 == 99) now_ += 1;  // all within the minute that began at kNow
  }
  ASSERT_EQ(jobs_.orders.size(), 1u);
  EXPECT_EQ(jobs_.orders[0].idempotency_key, "good");
  EXPECT_EQ(refused_answers(), 3u);
  for (const Published& p : out_) {
    if (p.body["status"] != "refused") continue;
    const std::string id = p.body["request_id"];
    ASSERT_TRUE(id == "f0" || id == "f1" || id == "f2") << id;
    EXPECT_EQ(p.signature, "");
    // The digit in the id is also the index into clients, as f0, f1 and f2 were the first message
    // of each.
    EXPECT_EQ(p.topic, "kelbra/berlin/front1/replies/" + clients[id[1] - '0']);
  }
  EXPECT_TRUE(jobs_.refusals.empty());
  EXPECT_TRUE(jobs_.summaries.empty());  // the minute is not over

  // The next message handled closes the old minute, even an accepted one: no timer runs here, and
  // the summaries appear during this send.
  now_ = kNow + 60;
  send("key:new", request("next"));
  EXPECT_EQ(jobs_.orders.size(), 2u);
  ASSERT_EQ(jobs_.summaries.size(), 3u);
  std::map<std::string, RefusalSummary> by_client;
  for (const RefusalSummary& s : jobs_.summaries) by_client[s.client] = s;
  ASSERT_EQ(by_client.size(), 3u);
  const RefusalSummary& pms = by_client["pms"];
  EXPECT_EQ(pms.minute, kNow);
  EXPECT_EQ(pms.count, 334u);
  EXPECT_EQ(pms.codes, (std::map<std::string, std::uint64_t>{{"bad-signature", 167}, {"unsigned", 167}}));
  EXPECT_EQ(pms.first_request_id, "f0");
  EXPECT_EQ(pms.first_topic, kTopic);
  EXPECT_EQ(by_client["ghost"].count, 333u);
  EXPECT_EQ(by_client["ghost"].codes, (std::map<std::string, std::uint64_t>{{"unsigned", 333}}));
  EXPECT_EQ(by_client["front-2"].count, 333u);
  const std::string text = summary_text(pms);
  EXPECT_NE(text.find("334 requests claiming to come from client \"pms\" in the minute from 2025-12-23 12:00 UTC"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("167 bad-signature, 167 unsigned"), std::string::npos) << text;

  // A new minute: its first refusal is answered again.
  send_unsigned("pms", "g1");
  send_unsigned("pms", "g2");
  // Three from the first minute plus g1; g2 is only counted.
  EXPECT_EQ(refused_answers(), 4u);
  EXPECT_EQ(jobs_.summaries.size(), 3u);
}

// Made-up client ids cannot grow what is counted: past 16 names without a
// key the rest are counted together, while a client with a key keeps its own
// count and its answer.
TEST_F(BridgeTest, MadeUpClientIdsAreCountedTogetherPastALimit) {
  for (int i = 0; i < 100; ++i) send_unsigned("made-up-" + std::to_string(i), "m" + std::to_string(i));
  send_unsigned("pms", "p1");
  send_unsigned("made-up-3", "again");                          // counted under its own name
  // 16 + 2 = 18: one answer for each of made-up-0 to made-up-15, one for m16, the first of the
  // shared count, and one for pms. The later made-up ids and "again" get none.
  EXPECT_EQ(refused_answers(), RefusalTally::kNamedLimit + 2);  // each named, the others' first, pms
  fe_->stop();
  ASSERT_EQ(jobs_.summaries.size(), RefusalTally::kNamedLimit + 2);
  std::map<std::string, RefusalSummary> by_client;
  for (const RefusalSummary& s : jobs_.summaries) by_client[s.client] = s;
  EXPECT_EQ(by_client["pms"].count, 1u);
  EXPECT_EQ(by_client["made-up-3"].count, 2u);
  // The shared count goes under the empty client name: 100 - 16 = 84, starting with m16. Together
  // with 15 names counted once, made-up-3 twice and pms once that makes the 102 messages sent.
  EXPECT_EQ(by_client[""].count, 100 - RefusalTally::kNamedLimit);
  EXPECT_EQ(by_client[""].first_request_id, "m" + std::to_string(RefusalTally::kNamedLimit));
  EXPECT_EQ(std::accumulate(jobs_.summaries.begin(), jobs_.summaries.end(), std::uint64_t{0},
                            [](std::uint64_t n, const RefusalSummary& s) { return n + s.count; }),
            102u);
  EXPECT_NE(summary_text(by_client[""]).find("other clients"), std::string::npos);
}

// The minute's counts are journalled at stop, and a clock set back ends a
// minute as one gone forward does.
TEST_F(BridgeTest, CountsAreJournalledAtStopAndWhenTheClockIsSetBack) {
  send_unsigned("pms", "a1");
  // A whole number of minutes, so the earlier time is itself the start of a minute. a2 first
  // closes the minute of a1 and is then answered as the first of its own.
  now_ -= 3600;
  send_unsigned("pms", "a2");
  ASSERT_EQ(jobs_.summaries.size(), 1u);
  EXPECT_EQ(jobs_.summaries[0].minute, kNow);
  EXPECT_EQ(refused_answers(), 2u);
  fe_->stop();
  ASSERT_EQ(jobs_.summaries.size(), 2u);
  EXPECT_EQ(jobs_.summaries[1].minute, kNow - 3600);
  EXPECT_EQ(jobs_.summaries[1].first_request_id, "a2");
  fe_->stop();  // nothing twice
  EXPECT_EQ(jobs_.summaries.size(), 2u);
}

// A request name may be as long as a topic: the count keeps its start.
TEST_F(BridgeTest, ACountKeepsTheStartOfALongTopic) {
  const std::string topic = "kelbra/berlin/front1/requests/key:" + std::string(60000, 'x');
  fe_->handle(topic, Json{{"body", request("long")}}.dump());
  fe_->stop();
  ASSERT_EQ(jobs_.summaries.size(), 1u);
  EXPECT_EQ(jobs_.summaries[0].first_topic, topic.substr(0, RefusalTally::kTopicBytesKept) + "...");
}

TEST_F(BridgeTest, AnOversizedMessageIsRefusedBeforeItIsParsed) {
  // 200 * 1024 = 204800 bytes, the figure the message must quote. The text is not JSON either, so
  // a "too-large" code shows that the size was checked first.
  fe_->handle(kTopic, std::string(200 * 1024, '{'));
  ASSERT_EQ(out_.size(), 1u);
  EXPECT_EQ(out_[0].body["error"]["code"], "too-large");
  EXPECT_NE(out_[0].body["error"]["message"].get<std::string>().find("is 204800 bytes, more than this desk's 65536"),
            std::string::npos)
      << out_[0].body["error"]["message"];
  // Both messages count under the client "unknown"; without a new minute the second would be
  // counted but not answered.
  now_ += 60;
  // The reference alone is 65536 bytes, the whole limit, so the rest of the envelope takes the
  // message over it. It is properly signed by pms and still counted as "unknown", since the body
  // is not read.
  send("key:new", request("big", R"(, "reference": ")" + std::string(64 * 1024, 'x') + R"(")"));
  ASSERT_EQ(out_.size(), 2u);
  EXPECT_EQ(out_[1].body["error"]["code"], "too-large");
  EXPECT_EQ(out_[1].signature, "");  // unread, so its signature never held
  EXPECT_TRUE(jobs_.orders.empty());
  send("key:new", request("small"));
  EXPECT_EQ(jobs_.orders.size(), 1u);
  fe_->stop();
  ASSERT_EQ(jobs_.summaries.size(), 2u);
  for (const RefusalSummary& s : jobs_.summaries) {
    EXPECT_EQ(s.client, "unknown");
    EXPECT_EQ(s.codes, (std::map<std::string, std::uint64_t>{{"too-large", 1}}));
  }
  EXPECT_TRUE(jobs_.refusals.empty());
}

TEST_F(BridgeTest, OnlyRequestsWhoseSignatureHeldGetSignedAnswers) {
  const std::string topic = "kelbra/berlin/front1/requests/key:new";
  fe_->handle(topic, Json{{"body", request("u1")}}.dump());  // unsigned
  now_ += 60;                                                // so that the next is the first of its minute
  fe_->handle(topic, envelope_text(request("b1"), std::string(64, '0')));  // wrongly signed
  // Needs no new minute, though b1 was refused in this one: refusals of signed requests are
  // answered every time.
  send("key:new", R"({"request_id": "s1", "client_id": "pms", "timestamp": )" + std::to_string(kNow - 3600) + "}");
  ASSERT_EQ(out_.size(), 3u);
  EXPECT_EQ(out_[0].signature, "");
  EXPECT_EQ(out_[1].signature, "");
  EXPECT_EQ(out_[2].body["error"]["code"], "stale");
  EXPECT_NE(out_[2].signature, "");
}

TEST_F(BridgeTest, ARoomKeyRequestCannotContradictItsName) {
  send("key:duplicate", request("d1"));
  // The name says new and the params say checkout. The request is refused rather than one of the
  // two winning, so d1 remains the only order.
  send("key:new", R"({"request_id": "d2", "client_id": "pms", "timestamp": )" + std::to_string(now_) +
                      R"(, "params": {"room": "0305", "action": "checkout"}})");
  ASSERT_EQ(jobs_.orders.size(), 1u);
  EXPECT_EQ(jobs_.orders[0].params["action"], "duplicate");
  ASSERT_EQ(out_.size(), 2u);
  EXPECT_EQ(out_[1].body["error"]["code"], "bad-request");
}

TEST_F(BridgeTest, ARefusedRequestCannotChooseWhereItIsAnswered) {
  const std::string topic = "kelbra/berlin/front1/requests/key:new";
  fe_->handle(topic, Json{{"body", request("u1", R"(, "reply_to": "elsewhere/x")")}}.dump());
  ASSERT_EQ(out_.size(), 1u);
  // reply_to stands in a body whose signature did not hold, so the answer goes to the default
  // reply topic of the client it claims to be.
  EXPECT_EQ(out_[0].topic, "kelbra/berlin/front1/replies/pms");
}

TEST_F(BridgeTest, ABusyDeskSaysSoAndTheSameMessageLaterIsServed) {
  jobs_.busy = true;
  const std::string topic = "kelbra/berlin/front1/requests/key:new";
  const std::string body = request("r1");
  // Built once and sent twice, so the second delivery has the same bytes and signature. The busy
  // answer must not use up the request id, or the retry would be refused instead of done.
  const std::string payload = envelope_text(body, hex_of(keys_.find("pms")->sign(topic, body)));
  fe_->handle(topic, payload);
  ASSERT_EQ(out_.size(), 1u);
  EXPECT_EQ(out_[0].body["error"]["code"], "busy");
  jobs_.busy = false;
  fe_->handle(topic, payload);
  ASSERT_EQ(out_.size(), 2u);
  EXPECT_EQ(out_[1].body["status"], "done");
  EXPECT_EQ(jobs_.jobs.size(), 1u);
}

TEST_F(BridgeTest, AnExpiredRequestIsAnsweredExpired) {
  // The request ran out one second before now. It gets the status "expired" instead of "refused"
  // and never reaches the key service.
  send("key:new", R"({"request_id": "e1", "client_id": "pms", "timestamp": )" + std::to_string(kNow - 100) +
                      R"(, "expires": )" + std::to_string(kNow - 1) + "}");
  ASSERT_EQ(out_.size(), 1u);
  EXPECT_EQ(out_[0].body["status"], "expired");
  EXPECT_TRUE(jobs_.orders.empty());
}

}  // namespace
}  // namespace kelbra::service::mqtt
