// The request path of the bridge without a broker: messages in through
// handle(), replies captured where the client would publish them.
#include "service/mqtt/bridge.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace kelbra::service::mqtt {
namespace {

constexpr std::int64_t kNow = 1766491200;
const std::string kKeyHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// A key service that finishes each job at once; a repeated idempotency key
// returns the first job.
class FakeJobs : public Jobs {
 public:
  std::expected<void, Problem> submit(JobOrder order, Done done) override {
    if (busy) return std::unexpected(Problem{"busy", "The encoder's queue is full; try again in 5 s."});
    orders.push_back(order);
    const std::string key = order.actor + "\n" + order.idempotency_key;
    const bool repeated = jobs.contains(key);
    if (!repeated) jobs[key] = Json{{"id", jobs.size() + 1}, {"encoder", order.encoder}, {"state", "done"}};
    done(jobs[key], true, repeated);
    return {};
  }
  std::vector<std::string> encoders() const override { return {"d12", "d12c"}; }
  void journal_refusal(const Refused& r) override { refusals.push_back(r); }
  std::shared_ptr<void> on_event(std::function<void(const Json&)>) override { return nullptr; }

  bool busy = false;
  std::vector<JobOrder> orders;
  std::map<std::string, Json> jobs;
  std::vector<Refused> refusals;
};

struct Published {
  std::string topic;
  Json body;
  std::string signature;
};

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("kelbra-mqtt-fe-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "keys") << "pms = " << kKeyHex << "\n";
    std::filesystem::permissions(dir_ / "keys", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    keys_ = *KeyRing::load(dir_ / "keys");
    Settings s;
    s.site = "berlin";
    s.desk = "front1";
    s.keys_file = dir_ / "keys";
    auto fe = Bridge::create(s, jobs_, dir_, [](const std::string&) {}, [this] { return now_; });
    ASSERT_TRUE(fe) << fe.error();
    fe_ = std::move(*fe);
    fe_->publish_with([this](const std::string& topic, std::string_view payload) {
      const auto e = parse_envelope(payload);
      ASSERT_TRUE(e);
      out_.push_back({topic, Json::parse(e->body), e->signature.value_or("")});
    });
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string request(const std::string& id, const std::string& extra = "") const {
    return R"({"request_id": ")" + id + R"(", "client_id": "pms", "timestamp": )" + std::to_string(now_) + extra +
           R"(, "params": {"room": "0305"}})";
  }
  void send(const std::string& name, const std::string& body) {
    const std::string topic = "kelbra/berlin/front1/requests/" + name;
    fe_->handle(topic, envelope_text(body, hex_of(keys_.find("pms")->sign(topic, body))));
  }

  std::filesystem::path dir_;
  KeyRing keys_ = *KeyRing::parse("", "none");
  FakeJobs jobs_;
  std::int64_t now_ = kNow;
  std::unique_ptr<Bridge> fe_;
  std::vector<Published> out_;
};

TEST_F(BridgeTest, ARequestBecomesOneJobAndOneSignedReply) {
  send("key:new", request("r1"));
  ASSERT_EQ(jobs_.orders.size(), 1u);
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

TEST_F(BridgeTest, RefusalsAreAnsweredJournalledAndNeverQueued) {
  const std::string topic = "kelbra/berlin/front1/requests/key:new";
  fe_->handle(topic, Json{{"body", request("u1")}}.dump());  // unsigned
  fe_->handle(topic, envelope_text(request("b1"), std::string(64, '0')));
  send("key:new", R"({"request_id": "s1", "client_id": "pms", "timestamp": )" + std::to_string(kNow - 3600) + "}");
  send("key:new", request("p1"));
  now_ += 1;
  send("key:new", request("p1"));  // the same id, signed anew
  send("key:fly", request("n1"));
  fe_->handle(topic, "{not json");
  const std::vector<std::string> codes = {"unsigned", "bad-signature", "stale", "replayed", "unknown-request",
                                          "bad-request"};
  ASSERT_EQ(jobs_.orders.size(), 1u);  // p1, once
  ASSERT_EQ(jobs_.refusals.size(), codes.size());
  ASSERT_EQ(out_.size(), codes.size() + 1);
  std::size_t r = 0;
  for (const Published& p : out_) {
    if (p.body["status"] == "done") continue;
    EXPECT_EQ(p.body["status"], "refused");
    EXPECT_EQ(p.body["error"]["code"], codes[r]);
    EXPECT_EQ(jobs_.refusals[r].problem.code, codes[r]);
    EXPECT_EQ(jobs_.refusals[r].request_id, p.body["request_id"].get<std::string>());
    EXPECT_TRUE(p.body["job"].is_null());
    ++r;
  }
  EXPECT_EQ(out_[0].body["request_id"], "u1");
  EXPECT_EQ(out_[0].topic, "kelbra/berlin/front1/replies/pms");
}

// A message past [mqtt] max_message_bytes (64 KiB) is refused unread: its
// signature is not even looked at, so a valid one does not help.
TEST_F(BridgeTest, AnOversizedMessageIsRefusedBeforeItIsParsed) {
  send("key:new", request("big", R"(, "reference": ")" + std::string(64 * 1024, 'x') + R"(")"));
  fe_->handle("kelbra/berlin/front1/requests/key:new", std::string(200 * 1024, '{'));
  EXPECT_TRUE(jobs_.orders.empty());
  ASSERT_EQ(jobs_.refusals.size(), 2u);
  for (const Refused& r : jobs_.refusals) {
    EXPECT_EQ(r.problem.code, "too-large");
    EXPECT_FALSE(r.verified);
    EXPECT_EQ(r.client, "unknown");
  }
  EXPECT_NE(jobs_.refusals[1].problem.message.find("is 204800 bytes, more than this desk's 65536"), std::string::npos)
      << jobs_.refusals[1].problem.message;
  send("key:new", request("small"));
  EXPECT_EQ(jobs_.orders.size(), 1u);
}

TEST_F(BridgeTest, OnlyRequestsWhoseSignatureHeldGetSignedAnswers) {
  const std::string topic = "kelbra/berlin/front1/requests/key:new";
  fe_->handle(topic, Json{{"body", request("u1")}}.dump());                      // unsigned
  fe_->handle(topic, envelope_text(request("b1"), std::string(64, '0')));  // wrongly signed
  send("key:new", R"({"request_id": "s1", "client_id": "pms", "timestamp": )" + std::to_string(kNow - 3600) + "}");
  ASSERT_EQ(out_.size(), 3u);
  EXPECT_EQ(out_[0].signature, "");
  EXPECT_EQ(out_[1].signature, "");
  EXPECT_EQ(out_[2].body["error"]["code"], "stale");
  EXPECT_NE(out_[2].signature, "");
}

TEST_F(BridgeTest, ARoomKeyRequestCannotContradictItsName) {
  send("key:duplicate", request("d1"));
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
  EXPECT_EQ(out_[0].topic, "kelbra/berlin/front1/replies/pms");
}

TEST_F(BridgeTest, ABusyDeskSaysSoAndTheSameMessageLaterIsServed) {
  jobs_.busy = true;
  const std::string topic = "kelbra/berlin/front1/requests/key:new";
  const std::string body = request("r1");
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
  send("key:new", R"({"request_id": "e1", "client_id": "pms", "timestamp": )" + std::to_string(kNow - 100) +
                      R"(, "expires": )" + std::to_string(kNow - 1) + "}");
  ASSERT_EQ(out_.size(), 1u);
  EXPECT_EQ(out_[0].body["status"], "expired");
  EXPECT_TRUE(jobs_.orders.empty());
}

}  // namespace
}  // namespace kelbra::service::mqtt
