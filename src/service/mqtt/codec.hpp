// The MQTT conversation of a desk, as topics and JSON texts: requests in,
// replies, events and the desk's status out. Pure: no network, no clock.
//
//   <root>/<site>/<desk>/requests/<resource>:<action>   a PMS asks
//   <root>/<site>/<desk>/replies/<client-id>             the answer (unless the request names reply_to)
//   <root>/<site>/<desk>/events                          job states, keys issued
//   <root>/<site>/<desk>/status                          retained: online / offline (last will)
//
// A request or reply payload is an envelope {"body": "<JSON text>",
// "signature": "<64 hex digits>"}: the body travels as the exact text that
// was signed, so no JSON re-encoding on either side can break a signature.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "service/json.hpp"

#include "service/mqtt/signing.hpp"

namespace kelbra::service::mqtt {

using Json = nlohmann::ordered_json;

struct DeskTopics {
  std::string root, site, desk;

  std::string prefix() const { return root + "/" + site + "/" + desk; }
  std::string requests_filter() const { return prefix() + "/requests/+"; }
  std::string replies(std::string_view client) const { return prefix() + "/replies/" + std::string(client); }
  std::string events() const { return prefix() + "/events"; }
  std::string status() const { return prefix() + "/status"; }
  // "key:new" from <prefix>/requests/key:new; nothing for any other topic.
  std::optional<std::string> request_name(std::string_view topic) const;
};

// One level of a topic as configuration and requests may name it: not empty,
// no '/', '+', '#' or NUL.
bool valid_topic_level(std::string_view level);
// A topic a reply may be published to: levels as above, at most 256 bytes.
bool valid_reply_topic(std::string_view topic);

// A name of the desk's own topics (site, desk, a level of topic_root) that
// every broker carries as it is: 1 to 64 of A-Z a-z 0-9 - _. Some brokers
// refuse '.' and spaces in topics, others turn '.' into '/'.
bool safe_topic_name(std::string_view name);
inline constexpr std::string_view kSafeTopicNames = "1 to 64 of the letters A-Z and a-z, the digits 0-9, '-' and '_'";

// Why a request was not run, as its reply says it: a stable code and a
// sentence for whoever reads the PMS's log.
struct Problem {
  std::string code;  // "unsigned", "bad-signature", "unknown-client", "replayed", "stale", "expired",
                     // "bad-request", "unknown-request", "busy", "unavailable", "conflict", "forbidden"
  std::string message;
  // The request's signature was checked and holds: the refusal may be
  // answered signed. A reply to a request that failed the check is not
  // signed, so that nobody can make a desk sign a text of their choosing.
  bool verified = false;
  // The key service journalled the refusal itself (a role that does not
  // cover the request): the front end must not journal it twice.
  bool journalled = false;
};

struct Envelope {
  std::string body;
  std::optional<std::string> signature;  // hex text as sent; nothing when unsigned
};
std::expected<Envelope, Problem> parse_envelope(std::string_view payload);
std::string envelope_text(std::string_view body, std::string_view signature_hex);

// The signed body of a request.
// The longest guest's name a request may carry, as the HTTP API takes it.
inline constexpr std::size_t kMaxGuestBytes = 200;

struct Request {
  std::string request_id;  // the job's idempotency key
  std::string client_id;   // whose key signed it
  std::optional<std::string> reply_to;
  std::int64_t timestamp = 0;           // seconds since 1970 (UTC) when the client signed it
  std::optional<std::int64_t> expires;  // past this the request is answered expired, not run
  std::optional<std::string> encoder;   // which of the desk's encoders; else the desk's default
  std::string reference;                // optional PMS reference, journalled with the job
  std::string guest;                    // optional guest's name: in the desk's journal only, never logged
  Json params = Json::object();         // the job's fields
};
std::expected<Request, Problem> parse_request(std::string_view body);

// What the client id of a body says, read without trusting the body: for
// answering a request refused before its signature was checked.
std::optional<std::string> claimed_client(std::string_view body);
std::optional<std::string> claimed_request_id(std::string_view body);

// What a request name runs: a job operation, and for room keys the action
// its fields carry ("key:new" -> room_key with action "new").
struct JobKind {
  std::string name;
  std::optional<std::string> action;
};
// Nothing for names no desk serves.
std::optional<JobKind> operation_of(std::string_view request_name);

// A reply body: {"request_id", "status": "done"|"error"|"refused"|"expired", "repeated", "job", "error"}.
std::string reply_body(std::string_view request_id, std::string_view status, bool repeated, const Json& job,
                       const std::optional<Problem>& problem);

}  // namespace kelbra::service::mqtt
