// The service's log lines, made safe to print and handed to their sink.
#include "service/log.hpp"

#include <cstdio>
#include <memory>

#include "util/utf8.hpp"

namespace kelbra::service {

namespace {

// The length of the UTF-8 sequence at s[i] of a printable character, or 0.
std::size_t printable_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return b >= 0x20 && b < 0x7f ? 1 : 0;
  // C1 controls (U+0080..U+009F) are no more printable than C0's.
  if (b == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xa0) return 0;
  return util::utf8_sequence_at(s, i);
}

// The summary keeps the level of the lines it stands for (the log's first
// word, "warning:" or "error:").
std::string summary(std::size_t held_back, std::chrono::seconds window, const std::string& last) {
  std::string level;
  for (const std::string_view word : {"error: ", "warning: "})
    if (std::string_view(last).starts_with(word)) level = word;
  return level + std::to_string(held_back) + (held_back == 1 ? " more line" : " more lines") + " like this in " +
         std::to_string(window.count()) + " s, the last: " + last;
}

}  // namespace

std::string log_safe(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size();) {
    if (const std::size_t n = printable_at(line, i)) {
      out.append(line.substr(i, n));
      i += n;
      continue;
    }
    char hex[5];
    std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned>(static_cast<unsigned char>(line[i])));
    out += hex;
    ++i;
  }
  return out;
}

std::string log_shape(std::string_view line) {
  std::string out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c >= '0' && c <= '9') {
      out += '#';
      while (i + 1 < line.size() && line[i + 1] >= '0' && line[i + 1] <= '9') ++i;
    } else if (c == '"' || c == '\'') {
      // A quote opens only at the start of a word: "the PMS's link" quotes nothing.
      const bool opens = i == 0 || line[i - 1] == ' ' || line[i - 1] == '(' || line[i - 1] == '=';
      const std::size_t end = opens ? line.find(c, i + 1) : std::string_view::npos;
      out += c;
      if (end != std::string_view::npos) {
        out += c;
        i = end;
      }
    } else {
      out += c;
    }
  }
  return out;
}

LogLimiter::LogLimiter(Log sink, Clock clock, Limits limits)
    : sink_(std::move(sink)), clock_(std::move(clock)), limits_(limits) {}

LogLimiter::~LogLimiter() {
  const std::lock_guard lock(mutex_);
  close_passed({}, true);
}

void LogLimiter::close_passed(std::chrono::steady_clock::time_point now, bool all) {
  for (auto it = windows_.begin(); it != windows_.end();) {
    if (!all && now - it->second.opened < limits_.window) {
      ++it;
      continue;
    }
    if (it->second.held_back > 0) sink_(summary(it->second.held_back, limits_.window, it->second.last));
    it = windows_.erase(it);
  }
}

void LogLimiter::write(std::string_view line) {
  const std::lock_guard lock(mutex_);
  const auto now = clock_();
  close_passed(now, false);
  std::string shape = log_shape(line);
  if (!windows_.contains(shape) && windows_.size() >= limits_.shapes) shape = "(lines of too many kinds)";
  auto [it, opened] = windows_.try_emplace(std::move(shape));
  Window& w = it->second;
  if (opened) w.opened = now;
  if (w.written < limits_.burst) {
    ++w.written;
    sink_(std::string(line));
    return;
  }
  ++w.held_back;
  w.last = line;
}

void LogLimiter::flush() {
  const std::lock_guard lock(mutex_);
  close_passed(clock_(), false);
}

Log limited_log(Log sink, LogLimiter::Clock clock) {
  auto limiter = std::make_shared<LogLimiter>(std::move(sink), std::move(clock));
  return [limiter](const std::string& line) { limiter->write(log_safe(line)); };
}

}  // namespace kelbra::service
