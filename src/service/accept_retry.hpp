// After an accept fails (out of file descriptors, most often): how long a
// listener waits before it accepts again, and whether the failure is worth
// a log line (once a minute at most). Header only: the HTTP server and the
// FIAS interface share it, and nothing else of the service.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>

namespace kelbra::service {

class AcceptRetry {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kFirst{100};
  static constexpr std::chrono::milliseconds kMost{1000};
  static constexpr std::chrono::seconds kLogEvery{60};

  // The wait before the next accept: 100 ms, doubling to 1 s while accepts
  // keep failing. log: whether this failure gets its log line.
  std::chrono::milliseconds failed(Clock::time_point now, bool& log) {
    log = !logged_ || now - *logged_ >= kLogEvery;
    if (log) logged_ = now;
    const auto wait = delay_;
    delay_ = std::min(delay_ * 2, kMost);
    return wait;
  }
  void succeeded() { delay_ = kFirst; }

 private:
  std::chrono::milliseconds delay_ = kFirst;
  std::optional<Clock::time_point> logged_;
};

}  // namespace kelbra::service
