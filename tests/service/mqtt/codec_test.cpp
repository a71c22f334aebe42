/*
 * Checks the text side of the desk's MQTT protocol as plain calls, with no broker or thread
 * involved. A topic yields a request name, which operation_of turns into a job operation; a
 * payload yields an envelope, whose body text parse_request reads into fields; reply_body writes
 * the answer. The tests take these steps one at a time, so a failure points at a single step, and
 * they share only the constant kDesk. Error texts are compared word for word or by fragment, so
 * rewording a message in the codec means changing it here too.
 */
#include "service/mqtt/codec.hpp"

#include <gtest/gtest.h>

namespace kelbra::service::mqtt {
namespace {

// The parts are root, site and desk, in that order; the literal topics in the tests below spell
// them out, so a change here must be made there too.
const DeskTopics kDesk{"kelbra", "berlin", "front1"};

TEST(Topics, AreShapedFromRootSiteAndDesk) {
  EXPECT_EQ(kDesk.requests_filter(), "kelbra/berlin/front1/requests/+");
  EXPECT_EQ(kDesk.replies("pms"), "kelbra/berlin/front1/replies/pms");
  EXPECT_EQ(kDesk.events(), "kelbra/berlin/front1/events");
  EXPECT_EQ(kDesk.status(), "kelbra/berlin/front1/status");
  // A root may itself hold a slash: "chain/eu" simply becomes two topic levels.
  EXPECT_EQ(DeskTopics({"chain/eu", "b", "d"}).requests_filter(), "chain/eu/b/d/requests/+");
}

TEST(Topics, NameTheRequest) {
  // A name is accepted only as two non-empty parts around a colon, in one level directly under
  // this desk's requests/. The refused topics each break one of these: another desk, another
  // branch, no colon, an empty half, a further level, nothing at all.
  const struct {
    const char* topic;
    const char* name;  // nullptr: not a request of this desk
  } cases[] = {
      {"kelbra/berlin/front1/requests/key:new", "key:new"},
      {"kelbra/berlin/front1/requests/records:get", "records:get"},
      {"kelbra/berlin/front2/requests/key:new", nullptr},
      {"kelbra/berlin/front1/replies/key:new", nullptr},
      {"kelbra/berlin/front1/requests/key", nullptr},
      {"kelbra/berlin/front1/requests/:new", nullptr},
      {"kelbra/berlin/front1/requests/key:", nullptr},
      {"kelbra/berlin/front1/requests/key:new/x", nullptr},
      {"kelbra/berlin/front1/requests/", nullptr},
  };
  for (const auto& c : cases) {
    const auto name = kDesk.request_name(c.topic);
    if (c.name) {
      // ASSERT rather than EXPECT, because the next line dereferences the result.
      ASSERT_TRUE(name) << c.topic;
      EXPECT_EQ(*name, c.name);
    } else {
      EXPECT_FALSE(name) << c.topic;
    }
  }
}

TEST(Topics, ReplyTopicsAreChecked) {
  EXPECT_TRUE(valid_reply_topic("pms/replies/7"));
  EXPECT_FALSE(valid_reply_topic("pms/+/x"));
  EXPECT_FALSE(valid_reply_topic("pms/#"));
  EXPECT_FALSE(valid_reply_topic("pms//x"));
  EXPECT_FALSE(valid_reply_topic(""));
  // Plain letters with no wildcard or empty level, so this is refused for none of the reasons
  // above but for its 257 bytes.
  EXPECT_FALSE(valid_reply_topic(std::string(257, 'a')));
}

TEST(Envelope, KeepsTheBodyAsSent) {
  // The double space and 1.50 are deliberate: parsing the body and writing it out again would lose
  // the spacing and give 1.5. The envelope therefore carries the body as a string.
  const std::string body = R"({"request_id": "r1",  "x": 1.50})";
  const auto e = parse_envelope(envelope_text(body, "ab12"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->body, body);
  EXPECT_EQ(e->signature, "ab12");
  // A missing signature is not a parse error; it leaves the field empty for the caller to notice.
  const auto unsigned_one = parse_envelope(R"({"body": "{}"})");
  ASSERT_TRUE(unsigned_one);
  EXPECT_FALSE(unsigned_one->signature);
  for (const char* bad :
       {"", "[]", "not json", R"({"body": 3})", R"({"signature": "ab"})", R"({"body": "{}", "signature": 5})"})
    EXPECT_FALSE(parse_envelope(bad)) << bad;
}

// nlohmann keeps the last of two equal keys: such a request says two things
// and is refused, at any depth, naming the key.
TEST(Request, AKeyGivenTwiceIsRefused) {
  const auto envelope = parse_envelope(R"({"body": "{}", "signature": null, "body": "{\"x\": 1}"})");
  ASSERT_FALSE(envelope);
  EXPECT_EQ(envelope.error().message, "\"body\" is given twice in one object; give each field once.");
  // The repeat sits one level down, so the message gives the path params.nights. Without the check
  // the request would quietly ask for 300 nights instead of 2.
  const auto request = parse_request(
      R"({"request_id": "r1", "client_id": "pms", "timestamp": 1, "params": {"room": "0305", "nights": 2, "nights": 300}})");
  ASSERT_FALSE(request);
  EXPECT_EQ(request.error().code, "bad-request");
  EXPECT_EQ(request.error().message, "\"params.nights\" is given twice in one object; give each field once.");
  // The same key in two objects is no repeat.
  EXPECT_TRUE(parse_envelope(R"({"body": "{\"body\": 1}", "signature": null})"));
}

TEST(Request, ReadsEveryField) {
  const auto r = parse_request(R"({"request_id": "r-1", "client_id": "pms", "reply_to": "pms/in",
      "timestamp": 1766491200, "expires": 1766494800, "encoder": "d12c", "reference": "RES-7",
      "guest": "Müller", "params": {"room": "0305", "nights": 2}})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->request_id, "r-1");
  EXPECT_EQ(r->client_id, "pms");
  EXPECT_EQ(r->reply_to, "pms/in");
  EXPECT_EQ(r->timestamp, 1766491200);
  EXPECT_EQ(r->expires, 1766494800);
  EXPECT_EQ(r->encoder, "d12c");
  EXPECT_EQ(r->reference, "RES-7");
  EXPECT_EQ(r->guest, "Müller");
  EXPECT_EQ(r->params["room"], "0305");
  // The three required fields alone, with zero as a valid timestamp. Absent optional fields stay
  // empty, while guest becomes an empty string and params an object, not null.
  const auto least = parse_request(R"({"request_id": "r", "client_id": "c", "timestamp": 0})");
  ASSERT_TRUE(least);
  EXPECT_FALSE(least->reply_to);
  EXPECT_FALSE(least->expires);
  EXPECT_EQ(least->guest, "");
  EXPECT_TRUE(least->params.is_object());
}

TEST(Request, RefusesWhatItCannotServe) {
  // Each body has one fault, and says is a fragment of the message expected for it. A fractional
  // timestamp is refused rather than rounded, and a room outside params is refused rather than
  // ignored.
  const struct {
    const char* body;
    const char* says;
  } cases[] = {
      {R"([1])", "not a JSON object"},
      {R"({"client_id": "c", "timestamp": 1})", "no \"request_id\""},
      {R"({"request_id": "r", "timestamp": 1})", "no \"client_id\""},
      {R"({"request_id": "r", "client_id": "c"})", "no \"timestamp\""},
      {R"({"request_id": "", "client_id": "c", "timestamp": 1})", "\"request_id\" must be"},
      {R"({"request_id": "a b", "client_id": "c", "timestamp": 1})", "\"request_id\" must be"},
      {R"({"request_id": "r", "client_id": "c/d", "timestamp": 1})", "\"client_id\" may hold"},
      {R"({"request_id": "r", "client_id": "c", "timestamp": "now"})", "\"timestamp\" must be whole seconds"},
      {R"({"request_id": "r", "client_id": "c", "timestamp": 1.5})", "\"timestamp\" must be whole seconds"},
      {R"({"request_id": "r", "client_id": "c", "timestamp": 1, "reply_to": "a/#"})", "\"reply_to\" must be"},
      {R"({"request_id": "r", "client_id": "c", "timestamp": 1, "params": [1]})", "\"params\" must be"},
      {R"({"request_id": "r", "client_id": "c", "timestamp": 1, "room": "0305"})", "unknown field \"room\""},
      {R"({"request_id": "r", "client_id": "c", "timestamp": 1, "guest": 7})", "\"guest\" must be text"},
  };
  for (const auto& c : cases) {
    const auto r = parse_request(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().code, "bad-request");
    EXPECT_NE(r.error().message.find(c.says), std::string::npos) << c.body << ": " << r.error().message;
  }
  // One byte over the limit. The message below spells out 200, so changing kMaxGuestBytes breaks
  // this test until the text follows.
  const auto long_name = parse_request(R"({"request_id": "r", "client_id": "c", "timestamp": 1, "guest": ")" +
                                       std::string(kMaxGuestBytes + 1, 'a') + "\"}");
  ASSERT_FALSE(long_name);
  EXPECT_EQ(long_name.error().message, "\"guest\" is longer than 200 bytes.");
}

TEST(Request, NamesMapToJobOperations) {
  const struct {
    const char* name;
    const char* operation;  // nullptr: no desk serves it
    const char* action;
  } cases[] = {
      {"key:new", "room_key", "new"},
      {"key:duplicate", "room_key", "duplicate"},
      {"key:extend", "room_key", "extend"},
      {"key:checkout", "room_key", "checkout"},
      {"card:issue", "issue", nullptr},
      {"card:read", "read_card", nullptr},
      {"records:get", "download_records", nullptr},
      {"key:steal", nullptr, nullptr},
      {"key:", nullptr, nullptr},
      {"card:new", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    // The whole name decides, not its halves: "new" is an action of key, yet "card:new" maps to
    // nothing.
    const auto kind = operation_of(c.name);
    if (!c.operation) {
      EXPECT_FALSE(kind) << c.name;
      continue;
    }
    ASSERT_TRUE(kind) << c.name;
    EXPECT_EQ(kind->name, c.operation);
    // The null case is split off because a std::string must not be built from a null pointer;
    // operations without an action must report nullopt, not an empty string.
    EXPECT_EQ(kind->action, c.action ? std::optional<std::string>(c.action) : std::nullopt) << c.name;
  }
}

TEST(Reply, EchoesTheRequestId) {
  // Parsed back before comparing, so key order and spacing in the reply do not matter. Without a
  // problem, error is null.
  const Json ok = Json::parse(reply_body("r-9", "done", false, Json{{"id", 4}}, std::nullopt));
  EXPECT_EQ(ok["request_id"], "r-9");
  EXPECT_EQ(ok["status"], "done");
  EXPECT_EQ(ok["repeated"], false);
  EXPECT_EQ(ok["job"]["id"], 4);
  EXPECT_TRUE(ok["error"].is_null());
  // A null job stays null in the reply, next to the problem's code.
  const Json no = Json::parse(reply_body("r-9", "refused", false, nullptr, Problem{"stale", "Too old."}));
  EXPECT_EQ(no["error"]["code"], "stale");
  EXPECT_TRUE(no["job"].is_null());
}

}  // namespace
}  // namespace kelbra::service::mqtt
