// The service's own state for GET /healthz, /readyz and /v1/service: how long
// it has run, where it listens, its front ends, and whether it is ready.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "service/json.hpp"

namespace kelbra::service {

class FrontEnd;
class JobService;

class ServiceHealth {
 public:
  ServiceHealth();

  // The HTTP listeners as bound: "127.0.0.1:8717", "[::1]:8717".
  void set_listeners(std::vector<std::string> addresses);
  // A front end kelbra serve started (running) or, being optional, went on
  // without. It must outlive every call below.
  void add(const FrontEnd& front_end, bool running);
  // A reload's change: was's entry now names now (either may be null: a
  // front end added or dropped), running or not. Once it returns, nothing
  // here calls was any more.
  void replace(const FrontEnd* was, const FrontEnd* now, bool running);
  // Set once everything required runs; cleared when the stop begins.
  void set_ready(bool ready);

  // The journal's check: under way on its own connection, passed, or failed
  // (the jobs are refused from then on; why says what to do).
  enum class JournalCheck { Running, Passed, Failed };
  void set_journal_check(JournalCheck state, std::string why = {});
  // {"check": "running"|"passed"|"failed", "message": why when failed}
  Json journal() const;
  JournalCheck journal_check() const;

  struct Readiness {
    bool ready = false;
    std::vector<std::string> down;  // required front ends not running, "journal" when its check failed
  };
  Readiness readiness(const JobService& jobs) const;

  std::int64_t uptime_seconds() const;
  // {"http": {"up": true, "listeners": [...]}, "fias": {"up": ..., "optional": ..., ...its state}}
  Json front_ends() const;

 private:
  struct Entry {
    const FrontEnd* front_end;
    bool running;
  };
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  mutable std::mutex mutex_;
  std::vector<std::string> listeners_;
  std::vector<Entry> front_ends_;
  bool ready_ = false;
  JournalCheck journal_check_ = JournalCheck::Running;
  std::string journal_failure_;
};

}  // namespace kelbra::service
