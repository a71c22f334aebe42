// Requests refused before a signature held (unsigned, wrongly signed, from a
// client without a key, unreadable) may come from anyone who can publish on
// the broker, as fast as it lets them. They are counted, not journalled or
// answered one by one: each claimed client gets one summary a minute, and
// only its first refusal of the minute is answered. Pure: the caller gives
// the time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "service/mqtt/codec.hpp"

namespace kelbra::service::mqtt {

// One claimed client's refusals in one minute.
struct RefusalSummary {
  std::string client;       // as the requests claim it; empty for the other clients (together)
  std::int64_t minute = 0;  // its first second, seconds since 1970 (UTC)
  std::uint64_t count = 0;
  std::map<std::string, std::uint64_t> codes{};  // refusal code -> how many
  // The first refusal: the one answered (its topic's first 256 bytes).
  std::string first_request_id{}, first_topic{};
};

class RefusalTally {
 public:
  // At most this many names without a key are counted apart in a minute; the
  // rest together, so that made-up client ids cannot grow memory. A client
  // with a key is always counted apart: a PMS with a wrong key hears why.
  static constexpr std::size_t kNamedLimit = 16;
  static constexpr std::size_t kTopicBytesKept = 256;  // of the first refusal's topic

  explicit RefusalTally(std::function<bool(std::string_view client)> has_key);

  // Counts one refusal at now (seconds since 1970). True when it is the
  // first of its client (or of the other clients) this minute: that one is
  // answered. Call ended(now) first, so that a new minute starts afresh.
  bool count(std::string_view client, std::string_view code, std::string_view request_id, std::string_view topic,
             std::int64_t now);
  // The summaries of a minute other than now's (a clock set back ends one
  // too), taken out; nothing while now's minute runs.
  std::vector<RefusalSummary> ended(std::int64_t now);
  // Every summary, now's minute's too (at stop), taken out.
  std::vector<RefusalSummary> take_all();

  static std::int64_t minute_of(std::int64_t now);

 private:
  std::function<bool(std::string_view)> has_key_;
  std::int64_t minute_ = 0;
  std::size_t named_without_key_ = 0;
  std::map<std::string, RefusalSummary, std::less<>> clients_;
  RefusalSummary others_;
};

// What the journal and the log say of a summary: one sentence a desk's
// administrator can act on.
std::string summary_text(const RefusalSummary& s);

}  // namespace kelbra::service::mqtt
