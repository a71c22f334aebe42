// Where kelbra serve's log lines go, each with its level: standard error
// (for the journal when systemd reads it), and under the Windows service
// manager the Event Log and a rotating file in the state folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "service/job_service.hpp"

namespace kelbra::cli {

enum class LogLevel { error, warning, info };

struct LevelledLine {
  LogLevel level;
  std::string_view text;  // without its level word
};

// A line says its level with its first word: "error: ..." or "warning: ...";
// any other line is information.
LevelledLine level_of(std::string_view line);
std::string_view level_word(LogLevel level);

// True when standard error is the journal's stream ($JOURNAL_STREAM names
// its device and inode, as systemd sets it for StandardError=journal).
bool stderr_is_journal();

// The line for standard error: "<3>text" for the journal, which keeps the
// time itself; else "2027-01-01T10:00:00.000Z error kelbra serve: text".
std::string stderr_line(const LevelledLine& line, bool journal, std::string_view utc_now);

// A log file that is rolled at limit bytes: kelbra.log becomes kelbra.log.1,
// and so on up to keep old files.
class RotatingFile {
 public:
  RotatingFile(std::filesystem::path file, std::uintmax_t limit, int keep);
  // False when the file cannot be written (the line is still logged elsewhere).
  bool write(std::string_view line);
  const std::filesystem::path& path() const { return file_; }

 private:
  void roll();
  std::filesystem::path file_;
  std::uintmax_t limit_;
  int keep_;
  std::ofstream out_;
  std::uintmax_t size_ = 0;
};

// One line per event to every target, in order; never a token.
class ServiceLog {
 public:
  // journal: standard error is the journal; event_log: also to the Windows
  // Event Log (source "kelbra").
  ServiceLog(bool journal, bool event_log);
  // From now on also to a rotating file (the state folder is known once the
  // configuration is read).
  void add_file(const std::filesystem::path& file);
  // The function the service's parts log with; it may outlive this object.
  service::Log sink() const;

 private:
  struct Sinks;
  std::shared_ptr<Sinks> sinks_;
  service::Log limited_;  // writes to sinks_; one limiter for every sink() handed out
};

// The Windows Event Log (source "kelbra") as one more target of the lines;
// elsewhere it takes nothing.
class EventLog {
 public:
  EventLog();
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;
  void write(LogLevel level, std::string_view text);

 private:
  [[maybe_unused]] void* source_ = nullptr;  // the event source; used on Windows only
};

// What ends a line of the log file: "\r\n" on Windows, for Notepad.
extern const std::string_view kLogFileLineEnd;

// The Windows Event Log's source for kelbra serve: registered by service
// install, removed by service uninstall (no-ops elsewhere).
bool register_event_source(std::string& why);
void unregister_event_source();

}  // namespace kelbra::cli
