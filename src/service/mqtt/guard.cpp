// The checks a request passes before it becomes a job: signature, freshness, no replay.
#include "service/mqtt/guard.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "util/platform.hpp"

namespace kelbra::service::mqtt {

namespace {

// Applied only to refusals made once the signature has matched, so the flag separates a client
// proven by its key from one merely named in the body.
Problem verified(Problem p) {
  p.verified = true;
  return p;
}

// The newline keeps the two parts apart: client "a" with id "bc" and client "ab" with id "c" would
// otherwise share one entry.
std::string seen_key(std::string_view client, std::string_view id) {
  return std::string(client) + '\n' + std::string(id);
}

// "<until> <signature> <client> <request id>" of a seen_key().
std::string entry_line(const std::string& key, std::int64_t until, const Digest& signature) {
  // Splits at the first newline, undoing seen_key(); load() reads the four fields back in this
  // order, so the two must change together.
  const auto nl = key.find('\n');
  return std::to_string(until) + ' ' + hex_of(signature) + ' ' + key.substr(0, nl) + ' ' + key.substr(nl + 1) + '\n';
}

}  // namespace

// Compares the longest time a request can stay admissible with the time the service keeps its key,
// and returns the text of the first limit that is exceeded, or nothing when both fit. Equal
// lengths are accepted.
std::optional<std::string> key_window_problem(const Freshness& f, int key_hours) {
  // Widened before the multiplication, so that a large key_hours does not overflow int.
  const std::int64_t held = std::int64_t{key_hours} * 3600;
  // Rounds up to whole hours, so the advised key_hours is enough: 86400 s gives 24, 86401 s gives
  // 25.
  const auto hours_for = [](std::int64_t seconds) { return std::to_string((seconds + 3599) / 3600); };
  if (f.max_lifetime_seconds > held)
    return "[mqtt] max_lifetime_seconds (" + std::to_string(f.max_lifetime_seconds) +
           ") is longer than the service keeps a request's key ([service] key_hours = " + std::to_string(key_hours) +
           ", " + std::to_string(held) +
           " s): a request sent again after that would write a second card. Lower "
           "max_lifetime_seconds to " +
           std::to_string(held) + " or less, or raise key_hours to " + hours_for(f.max_lifetime_seconds) + " or more.";
  // For requests without "expires". The skew counts too, because admit() takes a timestamp that
  // far ahead and measures the age from it.
  if (f.max_age_seconds + f.clock_skew_seconds > held)
    return "[mqtt] max_age_seconds plus clock_skew_seconds (" +
           std::to_string(f.max_age_seconds + f.clock_skew_seconds) +
           ") is longer than the service keeps a request's key ([service] key_hours = " + std::to_string(key_hours) +
           ", " + std::to_string(held) +
           " s): a request sent again after that would write a second card. Lower "
           "them, or raise key_hours to " +
           hours_for(f.max_age_seconds + f.clock_skew_seconds) + " or more.";
  return std::nullopt;
}

RequestGuard::RequestGuard(const KeyRing& keys, Freshness freshness, std::filesystem::path seen_file)
    : keys_(keys), freshness_(freshness), file_(std::move(seen_file)) {}

RequestGuard::~RequestGuard() {
  if (out_) std::fclose(out_);
}

// May include entries already past their time, which stay until the next sweep.
std::size_t RequestGuard::remembered() const {
  const std::lock_guard lock(mutex_);
  return seen_.size();
}

// Lines "<until> <signature> <client> <request id>"; the file is rewritten
// with the entries still in force, then appended to.
void RequestGuard::load(std::int64_t now) {
  // Called by admit() under mutex_. With no path the memory is kept in the process only; an open
  // out_ means the file was already read.
  if (file_.empty() || out_) return;
  if (std::ifstream in(file_); in) {
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::int64_t until = 0;
      std::string sig, client, id;
      if (!(fields >> until >> sig >> client >> id)) continue;  // a torn last line of a killed process
      const auto digest = digest_of_hex(sig);
      // An entry whose until equals now is kept, as admit() still counts it as known.
      if (!digest || until < now) continue;
      // A later line for the same key replaces the earlier one, as an id can be recorded again
      // once its first entry has run out.
      seen_[seen_key(client, id)] = Seen{*digest, until};
    }
  }
  std::string text;
  for (const auto& [key, s] : seen_) text += entry_line(key, s.until, s.signature);
  // Rewriting before opening for append drops expired and torn lines, so the file does not keep
  // growing and a new entry is not joined to a half-written one.
  util::write_durably(file_, text);
  out_ = util::open_private(file_, "ab");
}

void RequestGuard::remember(const std::string& key, const Seen& seen) {
  seen_[key] = seen;
  if (!out_) return;
  const std::string line = entry_line(key, seen.until, seen.signature);
  std::fwrite(line.data(), 1, line.size(), out_);
  // Without the flush the line could sit in the process's buffer and be lost if the process is
  // killed.
  std::fflush(out_);
}

// Sweeps at most once in 60 s, so that not every request walks the whole map.
void RequestGuard::forget_old(std::int64_t now) {
  if (now < next_sweep_) return;
  next_sweep_ = now + 60;
  std::erase_if(seen_, [now](const auto& entry) { return entry.second.until < now; });
}

// Nothing is looked up or stored in seen_ until the signature holds, so a forged request cannot
// use up a client's request id. The flag in the result is true for an exact repeat, false for a
// first arrival.
std::expected<Admitted, Problem> RequestGuard::admit(std::string_view topic, const Envelope& envelope,
                                                     std::int64_t now) {
  if (!envelope.signature)
    return std::unexpected(Problem{"unsigned", "The request is not signed; sign it with the PMS client's key."});
  // Still only a claim: it selects the key that the signature must then match.
  const auto client = claimed_client(envelope.body);
  if (!client) return std::unexpected(Problem{"bad-request", "The request's body names no valid \"client_id\"."});
  const SecretKey* key = keys_.find(*client);
  if (!key)
    return std::unexpected(
        Problem{"unknown-client", "This desk has no key for client \"" + *client + "\"; add it to the keys file."});
  const auto signature = digest_of_hex(*envelope.signature);
  if (!signature || !key->verifies(topic, envelope.body, *signature))
    return std::unexpected(Problem{"bad-signature",
                                   "The request's signature does not match its topic and body; check the "
                                   "client's key and that the body is sent exactly as signed."});
  auto request = parse_request(envelope.body);
  if (!request) return std::unexpected(verified(request.error()));

  // Held from the lookup through remember(), so two copies arriving together cannot both pass as
  // new.
  const std::lock_guard lock(mutex_);
  load(now);
  forget_old(now);
  const std::string id_key = seen_key(request->client_id, request->request_id);
  // An entry past its time (the sweep runs once a minute) is no longer known:
  // the checks below then refuse the copy as expired or stale.
  if (const auto it = seen_.find(id_key); it != seen_.end() && it->second.until >= now) {
    // A repeat is admitted ahead of the freshness checks, on the strength of its first admission.
    if (same_digest(it->second.signature, *signature)) return Admitted{std::move(*request), true};
    return std::unexpected(
        verified(Problem{"replayed", "The request id \"" + request->request_id +
                                         "\" was used for another request; give each request its own "
                                         "id and send a repeat exactly as first signed."}));
  }
  if (request->timestamp > now + freshness_.clock_skew_seconds)
    return std::unexpected(verified(Problem{
        "stale", "The request's timestamp is ahead of this desk's clock by more than " +
                     std::to_string(freshness_.clock_skew_seconds) + " s; check the clocks of the PMS and the desk."}));
  // Counted from the timestamp, not from arrival: with a max age of 300, a request stamped 1000 is
  // taken up to 1300 and stale at 1301.
  std::int64_t until = request->timestamp + freshness_.max_age_seconds;
  // A stated expiry replaces the max age. With a lifetime of 600, timestamp 1020 and now 1000, the
  // latest "expires" allowed is 1600, not 1620.
  if (request->expires) {
    // After the timestamp, and after this desk's clock when the PMS's runs
    // ahead: the id is then remembered, and the key held, long enough.
    if (*request->expires > std::min(request->timestamp, now) + freshness_.max_lifetime_seconds)
      return std::unexpected(verified(
          Problem{"bad-request", "\"expires\" may be at most " + std::to_string(freshness_.max_lifetime_seconds) +
                                     " s after \"timestamp\" and after this desk's clock."}));
    if (now > *request->expires)
      return std::unexpected(verified(Problem{"expired",
                                              "The request expired before this desk could serve it; it was "
                                              "not run. Send a new request if it is still wanted."}));
    until = *request->expires;
  } else if (now > until) {
    return std::unexpected(
        verified(Problem{"stale", "The request is older than " + std::to_string(freshness_.max_age_seconds) +
                                      " s and states no \"expires\"; it was not run."}));
  }
  // Remembered while the request could still be admitted: past `until` a
  // repeat is refused expired or stale by the checks above.
  remember(id_key, Seen{*signature, until});
  // The id is already recorded here, so a copy sent while the caller is still handling this one
  // comes back as a repeat.
  return Admitted{std::move(*request), false};
}

}  // namespace kelbra::service::mqtt
