// MQTT topics and JSON texts of requests, replies, events and status.
#include "service/mqtt/codec.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "util/json_keys.hpp"

namespace kelbra::service::mqtt {

namespace {

// Counted in bytes, since printable_id compares it with the size of the text.
constexpr std::size_t kLongestId = 128;

// Only code and message are set, so verified and journalled keep their default of false: a refusal
// from the parsers below never claims a checked signature.
Problem bad_request(std::string message) { return {"bad-request", std::move(message)}; }

// `what` is the whole message for text that isn't a JSON object, not a label to build one from.
// That test runs before the one for duplicates, so malformed text gets the caller's message and a
// repeated field gets its own.
std::expected<Json, Problem> parse_object(std::string_view text, std::string_view what) {
  std::string duplicate;
  Json j = util::parse_json_once_each<Json>(text, duplicate);
  if (j.is_discarded() || !j.is_object()) return std::unexpected(bad_request(std::string(what)));
  if (!duplicate.empty())
    return std::unexpected(bad_request("\"" + duplicate + "\" is given twice in one object; give each field once."));
  return j;
}

bool printable_id(std::string_view id) {
  if (id.empty() || id.size() > kLongestId) return false;
  // The cast matters where char is signed: bytes of 0x80 and above would be negative there, fall
  // below 0x21 and be refused. With it, UTF-8 letters pass, while the space (0x20), control
  // characters and DEL do not.
  for (const char c : id)
    if (static_cast<unsigned char>(c) < 0x21 || c == 0x7f) return false;
  return true;
}

}  // namespace

bool valid_topic_level(std::string_view level) {
  if (level.empty()) return false;
  for (const char c : level)
    if (c == '/' || c == '+' || c == '#' || c == '\0') return false;
  return true;
}

// Walks the topic level by level, so empty levels are refused wherever they stand: "/a", "a//b"
// and "a/" all fail. For "a/", start becomes 2, which equals the size, and substr gives the empty
// level that ends the walk.
bool valid_reply_topic(std::string_view topic) {
  if (topic.empty() || topic.size() > 256) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = topic.find('/', start);
    // On the last level slash is npos, and the huge count that results is cut by substr to the end
    // of the topic.
    if (!valid_topic_level(topic.substr(start, slash - start))) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool safe_topic_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (const char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

std::optional<std::string> DeskTopics::request_name(std::string_view topic) const {
  const std::string head = prefix() + "/requests/";
  if (!topic.starts_with(head)) return std::nullopt;
  const std::string_view name = topic.substr(head.size());
  const auto colon = name.find(':');
  // Both sides of the first colon must hold something, so "key:" and ":new" give nothing, and a
  // further '/' fails the level check. A second colon passes here; operation_of then finds no
  // match for such a name.
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == name.size() || !valid_topic_level(name))
    return std::nullopt;
  return std::string(name);
}

std::expected<Envelope, Problem> parse_envelope(std::string_view payload) {
  const auto j = parse_object(payload, "The request is not a JSON object {\"body\": ..., \"signature\": ...}.");
  if (!j) return std::unexpected(j.error());
  const auto body = j->find("body");
  if (body == j->end() || !body->is_string())
    return std::unexpected(bad_request("The request has no \"body\" text (the signed request as JSON text)."));
  Envelope e{body->get<std::string>(), std::nullopt};
  // A missing signature and a null one both count as unsigned. Any text is taken as it stands; its
  // length and digits are not checked here.
  if (const auto sig = j->find("signature"); sig != j->end() && !sig->is_null()) {
    if (!sig->is_string()) return std::unexpected(bad_request("\"signature\" must be text of 64 hex digits."));
    e.signature = sig->get<std::string>();
  }
  return e;
}

std::string envelope_text(std::string_view body, std::string_view signature_hex) {
  Json j;
  j["body"] = body;
  j["signature"] = signature_hex;
  return json_text(j);
}

// Stops at the first problem, and unknown fields are looked for before missing ones. Values are
// checked for type and form only: neither timestamp nor expires is compared with a clock or with
// the other.
std::expected<Request, Problem> parse_request(std::string_view body) {
  const auto j = parse_object(body, "The request's body is not a JSON object.");
  if (!j) return std::unexpected(j.error());
  Request r;
  static constexpr std::array kKnown = {"request_id", "client_id", "reply_to", "timestamp", "expires",
                                        "encoder",    "reference", "guest",    "params"};
  // Refusing unknown fields keeps a misspelled optional one from being dropped unnoticed: "expire"
  // is answered with an error, not run as a request without an expiry.
  for (const auto& [key, value] : j->items()) {
    if (std::find(kKnown.begin(), kKnown.end(), key) == kKnown.end())
      return std::unexpected(bad_request("The request has an unknown field \"" + key + "\"."));
  }
  // Has three outcomes: a problem, an empty optional for an absent optional field, or the text. A
  // required field never comes back empty, which is why callers may dereference its result twice.
  // A null value is not text and is refused, unlike a null signature in the envelope.
  const auto text = [&](const char* key, bool required) -> std::expected<std::optional<std::string>, Problem> {
    const auto it = j->find(key);
    if (it == j->end()) {
      if (required) return std::unexpected(bad_request(std::string("The request has no \"") + key + "\"."));
      return std::optional<std::string>{};
    }
    if (!it->is_string()) return std::unexpected(bad_request(std::string("\"") + key + "\" must be text."));
    return it->get<std::string>();
  };
  const auto seconds = [&](const char* key, bool required) -> std::expected<std::optional<std::int64_t>, Problem> {
    const auto it = j->find(key);
    if (it == j->end()) {
      if (required) return std::unexpected(bad_request(std::string("The request has no \"") + key + "\"."));
      return std::optional<std::int64_t>{};
    }
    // A number written with a fraction or exponent, such as 1700000000.0, is parsed as floating
    // point and refused.
    if (!it->is_number_integer())
      return std::unexpected(bad_request(std::string("\"") + key + "\" must be whole seconds since 1970 (UTC)."));
    return it->get<std::int64_t>();
  };

  auto id = text("request_id", true);
  if (!id) return std::unexpected(id.error());
  // Checked before the move below, which empties the text it reads.
  if (!printable_id(**id))
    return std::unexpected(bad_request("\"request_id\" must be 1 to 128 printable characters without spaces."));
  r.request_id = std::move(**id);
  auto client = text("client_id", true);
  if (!client) return std::unexpected(client.error());
  if (!valid_client_id(**client))
    return std::unexpected(bad_request("\"client_id\" may hold 1 to 64 letters, digits, '-', '_' or '.'."));
  r.client_id = std::move(**client);
  auto reply_to = text("reply_to", false);
  if (!reply_to) return std::unexpected(reply_to.error());
  // Only an absent field skips this check; an empty "reply_to" is refused.
  if (*reply_to && !valid_reply_topic(**reply_to))
    return std::unexpected(bad_request("\"reply_to\" must be a topic of at most 256 bytes without '+' or '#'."));
  r.reply_to = std::move(*reply_to);
  auto ts = seconds("timestamp", true);
  if (!ts) return std::unexpected(ts.error());
  r.timestamp = **ts;
  auto expires = seconds("expires", false);
  if (!expires) return std::unexpected(expires.error());
  r.expires = *expires;
  auto encoder = text("encoder", false);
  if (!encoder) return std::unexpected(encoder.error());
  // Stays an optional, so an absent encoder can be told from a named one; reference and guest
  // below turn absence into empty text.
  r.encoder = std::move(*encoder);
  auto reference = text("reference", false);
  if (!reference) return std::unexpected(reference.error());
  r.reference = reference->value_or("");
  auto guest = text("guest", false);
  if (!guest) return std::unexpected(guest.error());
  r.guest = guest->value_or("");
  // A limit in bytes: 100 letters of two UTF-8 bytes each fill it.
  if (r.guest.size() > kMaxGuestBytes)
    return std::unexpected(bad_request("\"guest\" is longer than " + std::to_string(kMaxGuestBytes) + " bytes."));
  // Without "params" the request keeps its default empty object; an explicit null is refused.
  if (const auto p = j->find("params"); p != j->end()) {
    if (!p->is_object()) return std::unexpected(bad_request("\"params\" must be a JSON object."));
    r.params = *p;
  }
  return r;
}

namespace {

// A text field of a body that may not be a request at all.
std::optional<std::string> claimed_text(std::string_view body, const char* key, bool (*valid)(std::string_view)) {
  // The parse problem is dropped, as the caller only needs to know whether a usable value is
  // there. Unknown or missing other fields don't matter here, but a duplicate anywhere that makes
  // parse_object fail gives nothing.
  const auto j = parse_object(body, "");
  if (!j) return std::nullopt;
  const auto it = j->find(key);
  if (it == j->end() || !it->is_string() || !valid(it->get<std::string>())) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::optional<std::string> claimed_client(std::string_view body) {
  return claimed_text(body, "client_id", valid_client_id);
}

std::optional<std::string> claimed_request_id(std::string_view body) {
  // Applies the same test as parse_request, so an id that would be refused there is not echoed
  // from here.
  return claimed_text(body, "request_id", printable_id);
}

std::optional<JobKind> operation_of(std::string_view request_name) {
  static constexpr std::pair<std::string_view, std::string_view> kDevice[] = {
      {"card:issue", "issue"},    {"card:read", "read_card"},          {"card:erase", "erase"},
      {"card:init", "init_card"}, {"records:get", "download_records"},
  };
  static constexpr std::string_view kRoomKeyActions[] = {"new", "duplicate", "extend", "checkout"};
  for (const auto& [name, operation] : kDevice)
    if (name == request_name) return JobKind{std::string(operation), std::nullopt};
  // This test must come first: substr(4) throws on a name shorter than four characters. "key:new"
  // leaves "new", which is in the list; "key:open" matches nothing and falls through to nullopt.
  if (request_name.starts_with("key:"))
    for (const std::string_view action : kRoomKeyActions)
      if (request_name.substr(4) == action) return JobKind{"room_key", std::string(action)};
  return std::nullopt;
}

// All five fields are written every time, with "error" null when there is no problem, so a reader
// need not test for missing keys. The problem's verified and journalled flags stay out of the
// reply.
std::string reply_body(std::string_view request_id, std::string_view status, bool repeated, const Json& job,
                       const std::optional<Problem>& problem) {
  Json j;
  j["request_id"] = request_id;
  j["status"] = status;
  j["repeated"] = repeated;
  j["job"] = job;
  if (problem)
    j["error"] = {{"code", problem->code}, {"message", problem->message}};
  else
    j["error"] = nullptr;
  return json_text(j);
}

}  // namespace kelbra::service::mqtt
