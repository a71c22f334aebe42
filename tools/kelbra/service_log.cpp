// kelbra serve's log: levels, the journal's form, the Windows service's
// Event Log and rotating file.
#include "service_log.hpp"

#include "service/log.hpp"

#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kelbra::cli {

namespace {

constexpr std::string_view kLevelWords[] = {"error", "warning", "info"};

#ifdef _WIN32
constexpr wchar_t kEventSource[] = L"kelbra";
constexpr wchar_t kEventSourceKey[] = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\kelbra";
// The one message of kelbra.exe's message table (event_log.mc): "%1", the line itself.
constexpr DWORD kLogLineEvent = 1;

std::wstring wide(std::string_view s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

WORD event_type(LogLevel level) {
  switch (level) {
    case LogLevel::error: return EVENTLOG_ERROR_TYPE;
    case LogLevel::warning: return EVENTLOG_WARNING_TYPE;
    case LogLevel::info: break;
  }
  return EVENTLOG_INFORMATION_TYPE;
}
#endif

}  // namespace

LevelledLine level_of(std::string_view line) {
  for (const LogLevel level : {LogLevel::error, LogLevel::warning}) {
    const std::string_view word = level_word(level);
    if (line.size() > word.size() + 1 && line.starts_with(word) && line.substr(word.size(), 2) == ": ")
      return {level, line.substr(word.size() + 2)};
  }
  return {LogLevel::info, line};
}

std::string_view level_word(LogLevel level) { return kLevelWords[static_cast<int>(level)]; }

bool stderr_is_journal() {
#ifdef _WIN32
  return false;
#else
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (!stream || !*stream) return false;
  struct stat st{};
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  unsigned long long device = 0, inode = 0;
  char end = 0;
  // "device:inode"; a process whose standard error was redirected since keeps
  // the variable but no longer writes to the journal.
  if (std::sscanf(stream, "%llu:%llu%c", &device, &inode, &end) != 2) return false;
  return device == static_cast<unsigned long long>(st.st_dev) && inode == static_cast<unsigned long long>(st.st_ino);
#endif
}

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
    const auto size = std::filesystem::file_size(file_, ec);
    size_ = ec ? 0 : size;
    out_.open(file_, std::ios::app | std::ios::binary);
    if (!out_) return false;
  }
  if (size_ > 0 && size_ + line.size() + 2 > limit_) {
    roll();
    out_.open(file_, std::ios::app | std::ios::binary);
    if (!out_) return false;
  }
#ifdef _WIN32
  constexpr std::string_view kEnd = "\r\n";  // for Notepad
#else
  constexpr std::string_view kEnd = "\n";
#endif
  out_ << line << kEnd;
  out_.flush();
  size_ += line.size() + kEnd.size();
  return static_cast<bool>(out_);
}

struct ServiceLog::Sinks {
  std::mutex mutex;
  bool journal = false;
  std::unique_ptr<RotatingFile> file;
  bool file_failed = false;
#ifdef _WIN32
  HANDLE event_log = nullptr;
  ~Sinks() {
    if (event_log) DeregisterEventSource(event_log);
  }
#endif

  void write(const std::string& text) {
    const LevelledLine line = level_of(text);
    const std::string now = service::utc_text(util::machine_clock().now());
    const std::lock_guard lock(mutex);
    std::cerr << stderr_line(line, journal, now) << std::endl;
    if (file && !file->write(stderr_line(line, false, now)) && !file_failed) {
      file_failed = true;  // said once, not on every line
      std::cerr << stderr_line({LogLevel::warning, "cannot write the log file " + file->path().string()}, journal, now)
                << std::endl;
    }
#ifdef _WIN32
    if (event_log) {
      const std::wstring message = wide(line.text);
      LPCWSTR strings[] = {message.c_str()};
      ReportEventW(event_log, event_type(line.level), 0, kLogLineEvent, nullptr, 1, 0, strings, nullptr);
    }
#endif
  }
};

ServiceLog::ServiceLog(bool journal, bool event_log)
    : sinks_(std::make_shared<Sinks>()),
      // Bad bytes shown as \xHH and floods of one kind of line cut short,
      // before any target sees the line.
      limited_(service::limited_log([sinks = sinks_](const std::string& line) { sinks->write(line); })) {
  sinks_->journal = journal;
#ifdef _WIN32
  if (event_log) sinks_->event_log = RegisterEventSourceW(nullptr, kEventSource);
#else
  (void)event_log;
#endif
}

void ServiceLog::add_file(const std::filesystem::path& file) {
  const std::lock_guard lock(sinks_->mutex);
  // 1 MiB a file, four files: weeks of a desk's service in a few megabytes.
  sinks_->file = std::make_unique<RotatingFile>(file, 1 << 20, 3);
}

service::Log ServiceLog::sink() const { return limited_; }

bool register_event_source(std::string& why) {
#ifdef _WIN32
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kEventSourceKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
      ERROR_SUCCESS) {
    why = "registering the Event Log source kelbra failed (Windows error " + std::to_string(GetLastError()) +
          "; run as administrator)";
    return false;
  }
  // kelbra.exe carries the message table the Event Viewer shows the lines with.
  wchar_t exe[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, exe, MAX_PATH);
  RegSetValueExW(key, L"EventMessageFile", 0, REG_SZ, reinterpret_cast<const BYTE*>(exe),
                 (length + 1) * sizeof(wchar_t));
  const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types), sizeof types);
  RegCloseKey(key);
  return true;
#else
  (void)why;
  return true;
#endif
}

void unregister_event_source() {
#ifdef _WIN32
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, kEventSourceKey);
#endif
}

}  // namespace kelbra::cli
