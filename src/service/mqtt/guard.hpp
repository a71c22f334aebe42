// What a request must pass before it may become a job: a known client's
// signature over topic and body, a fresh timestamp, a request id not used for
// another request. Every message is answered: admitted, or a Problem.
#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "service/mqtt/codec.hpp"
#include "service/mqtt/signing.hpp"

namespace kelbra::service::mqtt {

struct Freshness {
  std::int64_t max_age_seconds = 300;         // a request without "expires" is stale this long after its timestamp
  std::int64_t max_lifetime_seconds = 86400;  // the latest "expires" a request may state, after its timestamp
  std::int64_t clock_skew_seconds = 60;       // how far ahead of this desk's clock a timestamp may be
};

// A request may be redelivered until its id is forgotten here: at most
// max_lifetime_seconds after it was admitted, or max_age_seconds plus the
// clock skew for one without "expires". The key service must hold the job's
// idempotency key (`[service] key_hours`) at least that long, or such a
// redelivery would write a second card. Nothing when it does; otherwise what
// to change, naming both settings.
std::optional<std::string> key_window_problem(const Freshness& freshness, int key_hours);

struct Admitted {
  Request request;
  // The very message seen before (a QoS 1 redelivery, or the PMS sending it
  // again): it returns the first job's answer, it never makes a second job.
  bool redelivered = false;
};

class RequestGuard {
 public:
  // seen_file: where request ids are kept until their timestamps are stale,
  // so that a restarted desk still knows them. Empty path: memory only.
  RequestGuard(const KeyRing& keys, Freshness freshness, std::filesystem::path seen_file);
  ~RequestGuard();
  RequestGuard(const RequestGuard&) = delete;
  RequestGuard& operator=(const RequestGuard&) = delete;

  // now: seconds since 1970 (UTC).
  std::expected<Admitted, Problem> admit(std::string_view topic, const Envelope& envelope, std::int64_t now);

  std::size_t remembered() const;

 private:
  struct Seen {
    Digest signature;
    std::int64_t until;
  };
  void load(std::int64_t now);
  void remember(const std::string& key, const Seen& seen);
  void forget_old(std::int64_t now);

  const KeyRing& keys_;
  Freshness freshness_;
  std::filesystem::path file_;
  mutable std::mutex mutex_;
  std::map<std::string, Seen> seen_;  // client '\n' request id
  std::FILE* out_ = nullptr;
  std::int64_t next_sweep_ = 0;
};

}  // namespace kelbra::service::mqtt
