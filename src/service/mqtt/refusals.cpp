// Refusals before a signature held, counted per claimed client and minute: one summary each.
#include "service/mqtt/refusals.hpp"

#include <cstdio>

#include "util/clock.hpp"
#include "util/utf8.hpp"

namespace kelbra::service::mqtt {

// Keeps one running summary per claimed client for a single minute, plus a shared one for the
// names beyond the limit. The caller first takes out a finished minute with ended(), then calls
// count(), whose result says whether to answer that refusal; take_all() empties the tally at stop.
// summary_text() turns each summary taken out into a sentence. The tally holds no lock of its own.
RefusalTally::RefusalTally(std::function<bool(std::string_view client)> has_key) : has_key_(std::move(has_key)) {}

// For example 125 gives 120, and -1 gives (-60 / 60) * 60 = -60, where plain division would give
// 0.
std::int64_t RefusalTally::minute_of(std::int64_t now) {
  // Floored, so that a second before 1970 is not in the minute after it.
  return (now >= 0 ? now / 60 : (now - 59) / 60) * 60;
}

bool RefusalTally::count(std::string_view client, std::string_view code, std::string_view request_id,
                         std::string_view topic, std::int64_t now) {
  // The minute is set only while the tally is empty. Without ended() before it, a later minute's
  // refusals would be added to the old one.
  if (clients_.empty() && others_.count == 0) minute_ = minute_of(now);
  RefusalSummary* s = nullptr;
  if (const auto it = clients_.find(client); it != clients_.end()) {
    // A name already counted skips has_key_ and the limit, so it keeps its own summary after the
    // limit is reached.
    s = &it->second;
  } else if (const bool keyed = has_key_(client); keyed || named_without_key_ < kNamedLimit) {
    if (!keyed) ++named_without_key_;
    s = &clients_.emplace(std::string(client), RefusalSummary{std::string(client), minute_}).first->second;
  } else {
    // Its client stays empty, which is how summary_text() recognises it.
    s = &others_;
    s->minute = minute_;
  }
  const bool first = s->count++ == 0;
  if (first) {
    s->first_request_id = request_id;
    // A request name may be as long as a topic (64 KiB): its start tells enough.
    s->first_topic = topic.size() <= kTopicBytesKept ? std::string(topic)
                                                     : util::utf8_replacing(topic.substr(0, kTopicBytesKept)) + "...";
  }
  ++s->codes[std::string(code)];
  return first;
}

std::vector<RefusalSummary> RefusalTally::ended(std::int64_t now) {
  if (minute_of(now) == minute_) return {};
  return take_all();
}

std::vector<RefusalSummary> RefusalTally::take_all() {
  std::vector<RefusalSummary> out;
  out.reserve(clients_.size() + 1);
  for (auto& [name, s] : clients_) out.push_back(std::move(s));
  if (others_.count) out.push_back(std::move(others_));
  clients_.clear();
  // Moving from others_ leaves its count as it was, so it is replaced by a new summary; otherwise
  // the next minute would begin with the old number.
  others_ = RefusalSummary{};
  named_without_key_ = 0;
  return out;
}

std::string summary_text(const RefusalSummary& s) {
  const util::CalendarTime t = util::utc_fields(static_cast<std::time_t>(s.minute));
  char minute[40];
  std::snprintf(minute, sizeof minute, "%04d-%02d-%02d %02d:%02d UTC", t.year, t.month, t.day, t.hour, t.minute);
  std::string codes;
  for (const auto& [code, n] : s.codes) codes += (codes.empty() ? "" : ", ") + std::to_string(n) + " " + code;
  const std::string who = s.client.empty() ? "other clients (more than " + std::to_string(RefusalTally::kNamedLimit) +
                                                 " names without a key this minute)"
                                           : "client \"" + s.client + "\"";
  return std::to_string(s.count) + (s.count == 1 ? " request" : " requests") + " claiming to come from " + who +
         " in the minute from " + minute + " were refused before any signature held (" + codes +
         "); only the first was answered. If this is your PMS, check its client id and key against the keys file; "
         "if not, someone without a key publishes on the broker: check the broker's users and their rights.";
}

}  // namespace kelbra::service::mqtt
