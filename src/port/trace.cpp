#include "port/trace.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "port/port.hpp"
#include "util/clock.hpp"
#include "util/identity.hpp"
#include "util/trace_text.hpp"

#ifdef _WIN32
#include <process.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace kelbra::port::trace {

namespace {

// Set once, before the first device call; the stream is never closed (the
// process may trace up to its last call).
std::FILE* sink = nullptr;

const char* driver_name(EncoderKind kind) { return kind == EncoderKind::D12 ? "d12" : "d12c"; }

// "2026-12-23T10:15:02.114Z ": UTC, so traces of desks in any time zone compare.
int time_stamp(char* out, std::size_t size) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  const util::CalendarTime t = util::utc_fields(seconds);
  return std::snprintf(out, size, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ ", t.year, t.month, t.day, t.hour, t.minute,
                       t.second, static_cast<int>(ms % 1000));
}

// One line in one write, so lines of several threads never mix.
template <typename... Args>
void line(const char* format, Args... args) {
  char text[64 + util::kTraceBytesText + 64];
  const int stamp = time_stamp(text, sizeof text);
  if (stamp < 0) return;
  std::snprintf(text + stamp, sizeof text - static_cast<std::size_t>(stamp), format, args...);
  std::fputs(text, sink);
  std::fflush(sink);
}

std::FILE* open_target(std::string_view target, std::string& error) {
  if (target == "stderr") return stderr;
  const std::string path(target);
#ifdef _WIN32
  std::FILE* file = std::fopen(path.c_str(), "a");
#else
  // Private to the user: a trace holds the card images written and read.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  std::FILE* file = fd < 0 ? nullptr : fdopen(fd, "a");
  if (fd >= 0 && file == nullptr) ::close(fd);
#endif
  if (file == nullptr)
    error = "The device-traffic trace cannot be written to \"" + path +
            "\": check that its folder exists and may be written, or trace to stderr.";
  return file;
}

int process_id() {
#ifdef _WIN32
  return _getpid();
#else
  return static_cast<int>(getpid());
#endif
}

// KELBRA_TRACE, read once when the library is loaded.
const bool from_environment = [] {
  const char* target = std::getenv("KELBRA_TRACE");
  if (target == nullptr || *target == '\0') return false;
  const std::string error = start(target);
  // The program goes on: a trace must never stop a desk from working.
  if (!error.empty()) std::fprintf(stderr, "kelbra: %s The program runs on without a trace.\n", error.c_str());
  return error.empty();
}();

}  // namespace

std::string start(std::string_view target) {
  if (sink != nullptr) return {};
  std::string error;
  std::FILE* file = open_target(target, error);
  if (file == nullptr) return error;
  sink = file;
  line("# kelbra device-traffic trace, library %.*s, process %d\n", static_cast<int>(kVersionText.size()),
       kVersionText.data(), process_id());
  trace_drivers();
  return {};
}

void opened(EncoderKind kind, std::int32_t result) { line("O %-4s -> %d\n", driver_name(kind), result); }

void wrote(EncoderKind kind, std::span<const std::uint8_t> bytes, std::int32_t result) {
  char text[util::kTraceBytesText];
  util::format_trace_bytes(text, sizeof text, bytes);
  char failed[24] = "";
  if (result != 0) std::snprintf(failed, sizeof failed, "  -> %d", result);
  line("W %-4s %2zu  %s%s\n", driver_name(kind), bytes.size(), text, failed);
}

void read(EncoderKind kind, std::span<const std::uint8_t> buffer, std::int32_t result) {
  // A failed read leaves the buffer as the caller filled it: not worth a line's width.
  char text[util::kTraceBytesText] = "";
  if (result == 0) util::format_trace_bytes(text, sizeof text, buffer);
  line("R %-4s %2zu  -> %d%s%s\n", driver_name(kind), buffer.size(), result, result == 0 ? "  " : "", text);
}

void waited(std::uint32_t ms) {
  if (sink != nullptr) line("S %u\n", static_cast<unsigned>(ms));
}

}  // namespace kelbra::port::trace
