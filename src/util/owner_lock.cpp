// Owner locks: flock on Linux and macOS, a named mutex on Windows, and who holds one.
#include "util/owner_lock.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include "util/platform.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kelbra::util {

namespace {

std::string holder_text(const std::string& program) {
  return "program=" + program + "\npid=" + std::to_string(current_process_id()) + "\n";
}

// What a holder wrote; a holder whose process is gone wrote it before the
// one that holds the lock now, who has not written yet: not known.
LockHolder parse_holder(const std::string& text) {
  LockHolder h;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("program=") && h.program.empty()) h.program = line.substr(8);
    if (line.starts_with("pid=") && h.pid == 0) h.pid = std::strtoll(line.c_str() + 4, nullptr, 10);
  }
  if (!process_alive(h.pid)) return {};
  return h;
}

// A holder that took the lock a moment ago writes its name right after: it
// is read again for a short while, so a refusal names it.
template <typename Read>
LockHolder named_holder(Read read) {
  constexpr int kTries = 25;
  LockHolder h = parse_holder(read());
  for (int i = 1; i < kTries && h.pid == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    h = parse_holder(read());
  }
  return h;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::unexpected<LockRefusal> unusable(std::string why) {
  LockRefusal r;
  r.why = std::move(why);
  return std::unexpected(std::move(r));
}

std::unexpected<LockRefusal> held_by(LockHolder holder) {
  LockRefusal r;
  r.held = true;
  r.holder = std::move(holder);
  return std::unexpected(std::move(r));
}

}  // namespace

std::string describe(const LockHolder& h) {
  if (h.program.empty() || h.pid <= 0) return "another program";
  return h.program + ", pid " + std::to_string(h.pid);
}

std::string name_hash(const std::string& text) {
  std::uint64_t h = 14695981039346656037ull;
  for (const unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return out;
}

OwnerLock::OwnerLock(OwnerLock&& other) noexcept : place_(std::move(other.place_)) {
#ifdef _WIN32
  handle_ = std::exchange(other.handle_, nullptr);
#else
  fd_ = std::exchange(other.fd_, -1);
#endif
}

OwnerLock& OwnerLock::operator=(OwnerLock&& other) noexcept {
  if (this != &other) {
    release();
    place_ = std::move(other.place_);
#ifdef _WIN32
    handle_ = std::exchange(other.handle_, nullptr);
#else
    fd_ = std::exchange(other.fd_, -1);
#endif
  }
  return *this;
}

OwnerLock::~OwnerLock() { release(); }

#ifdef _WIN32

namespace {

std::string read_all(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string mutex_name(const LockPlace& place) { return "Global\\kelbra-" + place.name; }

}  // namespace

void OwnerLock::release() {
  if (!handle_) return;
  ReleaseMutex(static_cast<HANDLE>(handle_));
  CloseHandle(static_cast<HANDLE>(handle_));
  handle_ = nullptr;
}

std::expected<OwnerLock, LockRefusal> OwnerLock::take(const LockPlace& place, const std::string& program) {
  HANDLE h = CreateMutexA(nullptr, FALSE, mutex_name(place).c_str());
  if (!h) {
    // Made by another account (the service's) that lets us not open it: held.
    if (GetLastError() == ERROR_ACCESS_DENIED) return held_by(named_holder([&place] { return read_all(place.file); }));
    return unusable("the lock " + mutex_name(place) + " could not be made (Windows error " +
                    std::to_string(GetLastError()) + ")");
  }
  const DWORD waited = WaitForSingleObject(h, 0);
  // Abandoned: its holder ended without letting go; it is ours now.
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
    CloseHandle(h);
    return held_by(named_holder([&place] { return read_all(place.file); }));
  }
  OwnerLock lock(place);
  lock.handle_ = h;
  std::error_code ec;
  std::filesystem::create_directories(place.file.parent_path(), ec);
  // Only the words for whoever comes second: the mutex is the lock.
  std::ofstream(place.file, std::ios::binary | std::ios::trunc) << holder_text(program);
  return lock;
}

std::expected<std::optional<LockHolder>, std::string> OwnerLock::holder(const LockPlace& place) {
  HANDLE h = OpenMutexA(SYNCHRONIZE, FALSE, mutex_name(place).c_str());
  if (!h) {
    const DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND) return std::optional<LockHolder>{};
    if (e == ERROR_ACCESS_DENIED) return std::optional<LockHolder>{parse_holder(read_all(place.file))};
    return std::unexpected("the lock " + mutex_name(place) + " could not be opened (Windows error " +
                           std::to_string(e) + ")");
  }
  const DWORD waited = WaitForSingleObject(h, 0);
  if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
    ReleaseMutex(h);
    CloseHandle(h);
    return std::optional<LockHolder>{};
  }
  CloseHandle(h);
  return std::optional<LockHolder>{parse_holder(read_all(place.file))};
}

std::filesystem::path runtime_folder() {
  // The service's and every account's tool's: the shell's, never a service's %ProgramData%.
  if (const auto machine = machine_data_folder(); !machine.empty()) return machine / "Kelbra" / "run";
  if (const std::string d = env("LOCALAPPDATA"); !d.empty()) return std::filesystem::path(d) / "kelbra" / "run";
  return "run";
}

#else

namespace {

std::string read_fd(int fd) {
  std::string text(4096, '\0');
  const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return text;
}

std::string os_error(const std::string& doing, const std::filesystem::path& file) {
  return doing + " " + file.string() + " failed (" + std::strerror(errno) + ")";
}

}  // namespace

void OwnerLock::release() {
  if (fd_ < 0) return;
  ::close(fd_);  // lets go of the lock; the file stays for the next holder
  fd_ = -1;
}

std::expected<OwnerLock, LockRefusal> OwnerLock::take(const LockPlace& place, const std::string& program) {
  std::error_code ec;
  std::filesystem::create_directories(place.file.parent_path(), ec);
  const int flags = O_CLOEXEC | O_NOFOLLOW;
  int fd = ::open(place.file.c_str(), O_RDWR | O_CREAT | flags, 0664);
  const bool writable = fd >= 0;
  // Another account's file we may only read still tells whether it is held.
  if (fd < 0 && errno == EACCES) fd = ::open(place.file.c_str(), O_RDONLY | flags);
  if (fd < 0 && errno == EACCES)
    return unusable("this account may not use the lock file " + place.file.string() +
                    " (permission denied): add it to the group kelbra (usermod -aG kelbra NAME), then log in again");
  if (fd < 0) return unusable(os_error("opening the lock file", place.file));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const bool busy = errno == EWOULDBLOCK;
    auto refusal =
        busy ? held_by(named_holder([fd] { return read_fd(fd); })) : unusable(os_error("locking", place.file));
    ::close(fd);
    return refusal;
  }
  if (!writable) {
    ::close(fd);
    return unusable("this account may not write the lock file " + place.file.string() +
                    ": add it to the group kelbra, or remove the file");
  }
  // The group shares it: whoever comes next, of any desk account, can open it.
  struct stat st{};
  if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid()) (void)::fchmod(fd, 0664);
  const std::string text = holder_text(program);
  // Over the words of the last holder, then cut to length: a reader never
  // finds the file empty in between (and takes the first line of each kind).
  if (::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()) ||
      ::ftruncate(fd, static_cast<off_t>(text.size())) != 0) {
    // Held all the same; only the name for whoever comes second is missing.
  }
  OwnerLock lock(place);
  lock.fd_ = fd;
  return lock;
}

std::expected<std::optional<LockHolder>, std::string> OwnerLock::holder(const LockPlace& place) {
  const int fd = ::open(place.file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<LockHolder>{};
    return std::unexpected(os_error("opening the lock file", place.file));
  }
  std::expected<std::optional<LockHolder>, std::string> out = std::optional<LockHolder>{};
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
    out = errno == EWOULDBLOCK
              ? std::optional<LockHolder>{parse_holder(read_fd(fd))}
              : std::expected<std::optional<LockHolder>, std::string>(std::unexpected(os_error("locking", place.file)));
  }
  ::close(fd);
  return out;
}

std::filesystem::path runtime_folder() {
  // Made by the package: every account's tool must meet the service there,
  // so an account that may not write it is refused, never sent elsewhere.
  if (std::error_code ec; std::filesystem::is_directory("/run/kelbra", ec)) return "/run/kelbra";
  if (const std::string d = env("XDG_RUNTIME_DIR"); d.starts_with("/")) return std::filesystem::path(d) / "kelbra";
  if (const std::string d = env("KELBRA_STATE_DIR"); !d.empty()) return std::filesystem::path(d) / "run";
  if (const std::string d = env("XDG_STATE_HOME"); d.starts_with("/"))
    return std::filesystem::path(d) / "kelbra" / "run";
  if (const std::string d = env("HOME"); !d.empty()) return std::filesystem::path(d) / ".local/state/kelbra/run";
  return "/run/kelbra";
}

#endif

}  // namespace kelbra::util
