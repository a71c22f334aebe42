// platform.hpp on Linux and macOS.
#include <fcntl.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <utility>

#include "util/platform.hpp"
#include "util/platform_os.hpp"

// Carries out the owner-only files, durable replaces, randomness, process checks and Ctrl-C
// handling of platform.hpp with POSIX calls. The two os functions are steps for
// make_private_folder in platform.cpp, which also builds write_durably on open_private,
// flush_to_disk and replace_durably, in that order: contents reach the disk before the rename
// gives them their final name. Most failures come back as false or an empty optional; random_bytes
// throws instead. The only state kept between calls is a FlushHandle's descriptor and the two
// interrupt variables that InterruptCatch shares with its signal handler.
extern char** environ;

namespace kelbra::util {

namespace os {

bool create_private_folder(const std::filesystem::path& folder, std::error_code& ec) {
  // 0700 is unchanged by any umask that leaves the owner's bits.
  if (::mkdir(folder.c_str(), 0700) == 0) return true;
  // A name already taken leaves ec clear; make_private_folder then checks that it is a folder, so
  // a plain file there still fails.
  if (errno != EEXIST) ec = std::error_code(errno, std::generic_category());
  return false;
}

bool restrict_folder(const std::filesystem::path& folder, std::error_code& ec) {
  // Unlike mkdir's mode, chmod's is not cut by the umask.
  if (::chmod(folder.c_str(), 0700) == 0) return true;
  ec = std::error_code(errno, std::generic_category());
  return false;
}

}  // namespace os

std::FILE* open_private(const std::filesystem::path& file, const char* mode) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
  flags |= std::strchr(mode, 'a') ? O_APPEND : O_TRUNC;
  // 0600 counts only when the file is created; an existing one keeps its mode, which is why
  // write_durably removes a left-over .tmp first.
  const int fd = ::open(file.c_str(), flags, 0600);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, mode);
  if (!f) ::close(fd);
  return f;
}

std::optional<std::string> readable_by_others(const std::filesystem::path& file) {
  struct stat st{};
  // Any group or other bit counts, not just reading: 0640 & 077 leaves 040 and is reported, 0600
  // leaves 0.
  if (::stat(file.c_str(), &st) != 0 || (st.st_mode & 077) == 0) return std::nullopt;
  return "group or other users";
}

std::string private_command(const std::string& file) { return "chmod 600 " + file; }

bool flush_to_disk(std::FILE* file) {
#if defined(__APPLE__)
  return ::fsync(fileno(file)) == 0;
#else
  // Skips metadata such as the modification time but includes a changed size, so appended data can
  // be read back.
  return ::fdatasync(fileno(file)) == 0;
#endif
}

void FlushHandle::close() {
  // The exchange leaves -1 behind, so a second close, or the destructor after one, does nothing.
  if (handle_ >= 0) ::close(static_cast<int>(std::exchange(handle_, -1)));
}

bool FlushHandle::open(const std::filesystem::path& file) {
  if (handle_ < 0) handle_ = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  return handle_ >= 0;
}

bool FlushHandle::flush() const {
  if (handle_ < 0) return false;
#if defined(__APPLE__)
  return ::fsync(static_cast<int>(handle_)) == 0;
#else
  return ::fdatasync(static_cast<int>(handle_)) == 0;
#endif
}

namespace {

// The folder's entries (a rename, a new name) reach the disk.
void flush_folder(const std::filesystem::path& file) {
  // A bare name such as "a.db" has no parent path; its entry is in the working folder.
  const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

}  // namespace

bool replace_durably(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return false;
  flush_folder(to);
  return true;
}

bool replace_keeping(const std::filesystem::path& current, const std::filesystem::path& next,
                     const std::filesystem::path& archive) {
  // A second name for the old file, then the atomic rename over it.
  std::error_code ec;
  // Fails when archive already exists, and so does the copy below, which does not overwrite: an
  // earlier archive is kept and the result is false.
  std::filesystem::create_hard_link(current, archive, ec);
  if (ec) {
    ec.clear();
    std::filesystem::copy_file(current, archive, ec);  // a file system without hard links
    if (ec) return false;
  }
  if (!replace_durably(next, current)) {
    // current was not replaced, so the second name is taken back and the call can be repeated.
    std::filesystem::remove(archive, ec);
    return false;
  }
  return true;
}

std::optional<FileStamp> file_stamp(const std::filesystem::path& file) {
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
#if defined(__APPLE__)
  const auto& at = st.st_mtimespec;
#else
  const auto& at = st.st_mtim;
#endif
  // Nanoseconds in one number: 2 s and 5 ns give 2000000005.
  return FileStamp{std::int64_t{at.tv_sec} * 1000000000 + at.tv_nsec, st.st_size};
}

void random_bytes(std::span<std::uint8_t> bytes) {
  // getentropy gives at most 256 bytes a call, and never fewer than asked.
  while (!bytes.empty()) {
    // 600 bytes are filled as 256, 256 and 88.
    const std::size_t n = std::min<std::size_t>(bytes.size(), 256);
    if (::getentropy(bytes.data(), n) != 0)
      throw std::system_error(errno, std::generic_category(), "the system's random generator");
    bytes = bytes.subspan(n);
  }
}

void wipe_secret(void* data, std::size_t size) { ::explicit_bzero(data, size); }

std::optional<std::filesystem::path> program_folder() {
  std::error_code ec;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || program.empty()) return std::nullopt;
  return program.parent_path();
}

std::filesystem::path machine_data_folder() { return {}; }

std::string host_name() {
  char name[256] = {};
  // One byte less than the zeroed buffer, so a name cut short still ends in a zero.
  if (::gethostname(name, sizeof name - 1) == 0 && name[0]) return name;
  return "desk";
}

std::int64_t current_process_id() { return static_cast<std::int64_t>(::getpid()); }

bool process_alive(std::int64_t pid) {
  if (pid <= 0) return false;
  // Signal 0 sends nothing and only checks; EPERM means the process exists but belongs to another
  // user. Zero and negative ids are turned away above because kill takes them for process groups.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::string boot_identity() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  // Without that file id stays empty, which same_boot takes as not known.
  std::getline(in, id);
  return id;
}

bool is_terminal(std::FILE* stream) { return ::isatty(fileno(stream)) != 0; }

// A terminal here takes escape sequences as they come.
bool enable_escape_sequences(std::FILE* stream) { return is_terminal(stream); }

namespace {

// The handler does nothing but set this flag, as little else is allowed inside a signal handler.
volatile std::sig_atomic_t interrupt_caught = 0;
extern "C" void on_interrupt(int) { interrupt_caught = 1; }
using InterruptHandler = void (*)(int);
InterruptHandler previous_interrupt = SIG_DFL;

}  // namespace

InterruptCatch::InterruptCatch() {
  // Cleared before the handler goes in, so a Ctrl-C right after is not lost. A second object alive
  // at once would overwrite previous_interrupt with on_interrupt, and the first handler would
  // never come back.
  interrupt_caught = 0;
  previous_interrupt = std::signal(SIGINT, on_interrupt);
}

InterruptCatch::~InterruptCatch() { std::signal(SIGINT, previous_interrupt); }

bool InterruptCatch::caught() const { return interrupt_caught != 0; }

std::optional<std::string> raise_open_file_limit() {
  rlimit limit{};
  // Nothing to raise when the soft limit already equals the hard one; 1024 of 4096 goes on to
  // become 4096.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return std::nullopt;
  const rlim_t was = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) return std::nullopt;
  return "the file limit stays at " + std::to_string(was) + " (it could not be raised to " +
         std::to_string(limit.rlim_max) + "); set LimitNOFILE in the service's unit if connections are refused";
}

bool open_in_browser(const std::string& url) {
  const char* argv[] = {"xdg-open", url.c_str(), nullptr};
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return false;
  int status = 0;
  // Waits for xdg-open to end, which also leaves no zombie; an exit code other than 0 or death by
  // a signal counts as not opened.
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace kelbra::util
