// The service's log: every line of every front end passes here on its way
// out (kelbra serve writes it to standard error). A line is made safe to
// show, and a flood of lines of one kind is cut to a few and a count.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace kelbra::service {

using Log = std::function<void(const std::string&)>;

// The line with each byte that is not printable UTF-8 (a bad byte, a control
// character, a line break) written as \xHH, so that what a client sent can
// neither garble the log nor split one line into two.
std::string log_safe(std::string_view line);

// What stays the same when the same thing happens again: the line with its
// numbers as '#' and its quoted text left out. The source's prefix ("fias: ",
// "mqtt: ") stays, so two sources never share a shape.
std::string log_shape(std::string_view line);

// Lets the first `burst` lines of one shape through in a window; the rest are
// counted and summed up in one line, "N more like this ...", once the window
// has passed (seen at the next line, or at flush()).
class LogLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  struct Limits {
    std::size_t burst = 10;
    std::chrono::seconds window{60};
    std::size_t shapes = 1000;  // shapes tracked at once; beyond, they share one count
  };

  LogLimiter(Log sink, Clock clock, Limits limits);
  LogLimiter(Log sink, Clock clock) : LogLimiter(std::move(sink), std::move(clock), Limits{}) {}
  ~LogLimiter();
  LogLimiter(const LogLimiter&) = delete;
  LogLimiter& operator=(const LogLimiter&) = delete;

  void write(std::string_view line);
  // Writes the summary of every window that has passed.
  void flush();

 private:
  struct Window {
    std::chrono::steady_clock::time_point opened;
    std::size_t written = 0;
    std::size_t held_back = 0;
    std::string last;  // the last line held back, as the summary quotes it
  };
  void close_passed(std::chrono::steady_clock::time_point now, bool all);

  Log sink_;
  Clock clock_;
  Limits limits_;
  std::mutex mutex_;
  std::map<std::string, Window, std::less<>> windows_;
};

// The log kelbra serve writes with: lines made safe and floods limited,
// each line then handed to sink.
Log limited_log(Log sink, LogLimiter::Clock clock = std::chrono::steady_clock::now);

}  // namespace kelbra::service
