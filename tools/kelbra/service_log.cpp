// kelbra serve's log: levels, the journal's form, the Windows service's
// Event Log and rotating file.
#include "service_log.hpp"

#include "service/log.hpp"

#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <system_error>

namespace kelbra::cli {

namespace {

// In the order of LogLevel, whose values index this table; kPriority in stderr_line depends on the
// same order.
constexpr std::string_view kLevelWords[] = {"error", "warning", "info"};

}  // namespace

LevelledLine level_of(std::string_view line) {
  for (const LogLevel level : {LogLevel::error, LogLevel::warning}) {
    const std::string_view word = level_word(level);
    // "warning: disk full" gives the level warning and the text "disk full", while "errors: 3"
    // does not match and stays information, whole. The text is a view into the caller's line and
    // lives no longer than it.
    if (line.size() > word.size() + 1 && line.starts_with(word) && line.substr(word.size(), 2) == ": ")
      return {level, line.substr(word.size() + 2)};
  }
  return {LogLevel::info, line};
}

std::string_view level_word(LogLevel level) { return kLevelWords[static_cast<int>(level)]; }

std::string stderr_line(const LevelledLine& line, bool journal, std::string_view utc_now) {
  if (journal) {
    // syslog(3)'s priorities: err, warning, info.
    constexpr char kPriority[] = {'3', '4', '6'};
    return std::string("<") + kPriority[static_cast<int>(line.level)] + ">" + std::string(line.text);
  }
  return std::string(utc_now) + " " + std::string(level_word(line.level)) + " kelbra serve: " + std::string(line.text);
}

RotatingFile::RotatingFile(std::filesystem::path file, std::uintmax_t limit, int keep)
    : file_(std::move(file)), limit_(limit), keep_(keep) {}

// With keep 3, .3 is removed, .2 becomes .3, .1 becomes .2 and the file itself becomes .1. The
// oldest must move first, or a rename would overwrite a file not yet moved. Errors are ignored,
// since early on some of these files do not exist.
void RotatingFile::roll() {
  out_.close();
  std::error_code ec;
  std::filesystem::remove(file_.string() + "." + std::to_string(keep_), ec);
  for (int i = keep_ - 1; i >= 1; --i)
    std::filesystem::rename(file_.string() + "." + std::to_string(i), file_.string() + "." + std::to_string(i + 1), ec);
  std::filesystem::rename(file_, file_.string() + ".1", ec);
  size_ = 0;
}

bool RotatingFile::write(std::string_view line) {
  if (!out_.is_open()) {
    std::error_code ec;
    std::filesystem::create_directories(file_.parent_path(), ec);
    // What an earlier run left in the file counts towards the limit.
    const auto size = std::filesystem::file_size(file_, ec);
    size_ = ec ? 0 : size;
    out_.open(file_, std::ios::app | std::ios::binary);
    if (!out_) return false;
  }
  // The 2 allows for the longest line end, "\r\n". With a limit of 1048576 and 1048500 bytes
  // written, a line of 80 makes 1048582 and rolls first. An empty file is not rolled, so a line
  // longer than the limit still gets written.
  if (size_ > 0 && size_ + line.size() + 2 > limit_) {
    roll();
    out_.open(file_, std::ios::app | std::ios::binary);
    if (!out_) return false;
  }
  out_ << line << kLogFileLineEnd;
  out_.flush();
  size_ += line.size() + kLogFileLineEnd.size();
  return static_cast<bool>(out_);
}

struct ServiceLog::Sinks {
  std::mutex mutex;
  bool journal = false;
  std::unique_ptr<RotatingFile> file;
  bool file_failed = false;
  std::unique_ptr<EventLog> event_log;

  void write(const std::string& text) {
    const LevelledLine line = level_of(text);
    const std::string now = service::utc_text(util::machine_clock().now());
    // One lock for all targets keeps lines from several threads whole and in the same order
    // everywhere.
    const std::lock_guard lock(mutex);
    std::cerr << stderr_line(line, journal, now) << std::endl;
    // The file gets the form with time and level even when standard error is the journal. A
    // failure goes straight to standard error, because logging it through write would lock the
    // mutex a second time.
    if (file && !file->write(stderr_line(line, false, now)) && !file_failed) {
      file_failed = true;  // said once, not on every line
      std::cerr << stderr_line({LogLevel::warning, "cannot write the log file " + file->path().string()}, journal, now)
                << std::endl;
    }
    if (event_log) event_log->write(line.level, line.text);
  }
};

// The lambda shares ownership of the sinks, which is why a sink() may outlive this object.
ServiceLog::ServiceLog(bool journal, bool event_log)
    : sinks_(std::make_shared<Sinks>()),
      // Bad bytes shown as \xHH and floods of one kind of line cut short,
      // before any target sees the line.
      limited_(service::limited_log([sinks = sinks_](const std::string& line) { sinks->write(line); })) {
  sinks_->journal = journal;
  if (event_log) sinks_->event_log = std::make_unique<EventLog>();
}

void ServiceLog::add_file(const std::filesystem::path& file) {
  // Other threads may already be logging when the file is added.
  const std::lock_guard lock(sinks_->mutex);
  // 1 MiB a file, four files: weeks of a desk's service in a few megabytes.
  sinks_->file = std::make_unique<RotatingFile>(file, 1 << 20, 3);
}

service::Log ServiceLog::sink() const { return limited_; }

}  // namespace kelbra::cli
