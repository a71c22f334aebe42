#include "state_files.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace kelbra::emulator {

namespace fs = std::filesystem;

namespace {

// A closed lock: -1 is no descriptor, and INVALID_HANDLE_VALUE too.
constexpr std::intptr_t kNoHandle = -1;
constexpr double kMaxLockWaitSeconds = 3600;

#ifdef _WIN32

std::optional<fs::path> env_path(const wchar_t* name) {
  const wchar_t* value = _wgetenv(name);
  if (value == nullptr || *value == L'\0') return std::nullopt;
  return fs::path(value);
}

HANDLE open_handle(const fs::path& path, DWORD access, DWORD share, DWORD disposition) {
  // A reparse point (a link) is opened itself, never followed.
  return CreateFileW(path.c_str(), access, share, nullptr, disposition,
                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

bool write_all(HANDLE h, std::string_view text) {
  while (!text.empty()) {
    DWORD written = 0;
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 20));
    if (!WriteFile(h, text.data(), chunk, &written, nullptr)) return false;
    text.remove_prefix(written);
  }
  return true;
}

// Whether another process holds the lock (rather than the lock failing).
bool try_lock(HANDLE h, bool exclusive, bool& held_elsewhere) {
  OVERLAPPED whole{};
  const DWORD flags = (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0) | LOCKFILE_FAIL_IMMEDIATELY;
  if (LockFileEx(h, flags, 0, 1, 0, &whole)) return true;
  held_elsewhere = GetLastError() == ERROR_LOCK_VIOLATION;
  return false;
}
#else
std::optional<fs::path> env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return fs::path(value);
}

// The file's size is all the metadata a reader needs; fdatasync skips the rest.
bool flush_to_disk(int fd) {
#ifdef __linux__
  return ::fdatasync(fd) == 0;
#else
  return ::fsync(fd) == 0;
#endif
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool try_lock(int fd, bool exclusive, bool& held_elsewhere) {
  int rc = 0;
  while ((rc = ::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB)) != 0 && errno == EINTR) {
  }
  held_elsewhere = rc != 0 && errno == EWOULDBLOCK;
  return rc == 0;
}

bool cannot_write_here(int error) { return error == EACCES || error == EROFS || error == EPERM; }
#endif

// Polls the lock until it is free or the wait is over (a blocking lock could
// wait for ever on a stopped process): short steps first, so that a briefly
// held lock costs almost nothing, and never more than 2 ms, so that a waiter
// does not keep missing the gaps between another process's transactions.
template <typename Handle>
std::expected<void, Fault> lock_within_wait(Handle h, bool exclusive) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(lock_wait_seconds());
  auto step = std::chrono::microseconds(100);
  for (;;) {
    bool held_elsewhere = false;
    if (try_lock(h, exclusive, held_elsewhere)) return {};
    if (!held_elsewhere) return std::unexpected(Fault::io_error);
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(Fault::busy);
    std::this_thread::sleep_for(step);
    step = std::min(step * 2, std::chrono::microseconds(2000));
  }
}

const fs::path kUserSubdirectory = fs::path("kelbra") / "emulator";

#ifdef _WIN32
// Unique within the process; the process id makes it unique beside others.
std::wstring temporary_suffix() {
  static std::atomic<unsigned> counter{0};
  return L".tmp." + std::to_wstring(GetCurrentProcessId()) + L"." + std::to_wstring(counter.fetch_add(1));
}

// A new file, never one that exists: a planted name is skipped.
HANDLE create_temporary(const fs::path& path, fs::path& temporary) {
  constexpr int kTries = 16;
  for (int i = 0; i < kTries; ++i) {
    temporary = path;
    temporary += temporary_suffix();
    HANDLE h = open_handle(temporary, GENERIC_WRITE, 0, CREATE_NEW);
    if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return h;
  }
  return INVALID_HANDLE_VALUE;
}
#else
// mkstemp: a new file of a random name, created with O_EXCL, so neither a
// planted file nor a planted link of any name is ever written through.
int create_temporary(const fs::path& path, fs::path& temporary) {
  std::string name = path.string() + ".tmp.XXXXXX";
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return -1;
  temporary = name;
  // mkstemp's 0600 would hide the state from the user's other tools' groups;
  // keep the mode every state file had.
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || ::fchmod(fd, 0644) != 0) {
    ::close(fd);
    ::unlink(name.c_str());
    return -1;
  }
  return fd;
}
#endif

}  // namespace

double lock_wait_seconds() {
  const char* value = std::getenv("KELBRA_EMULATOR_LOCK_WAIT");
  if (value == nullptr || *value == '\0') return kDefaultLockWaitSeconds;
  char* end = nullptr;
  const double seconds = std::strtod(value, &end);
  // Not a number, or out of range (NaN included): the default.
  if (end == value || *end != '\0' || !(seconds >= 0 && seconds <= kMaxLockWaitSeconds)) return kDefaultLockWaitSeconds;
  return seconds;
}

std::expected<fs::path, Fault> state_directory() {
#ifdef _WIN32
  if (auto dir = env_path(L"KELBRA_EMULATOR_DIR")) return *dir;
  if (auto base = env_path(L"LOCALAPPDATA")) return *base / kUserSubdirectory;
#else
  if (auto dir = env_path("KELBRA_EMULATOR_DIR")) return *dir;
  // A relative XDG_STATE_HOME is invalid and to be ignored.
  if (auto base = env_path("XDG_STATE_HOME"); base && base->is_absolute()) return *base / kUserSubdirectory;
  if (auto home = env_path("HOME")) return *home / ".local" / "state" / kUserSubdirectory;
#endif
  return std::unexpected(Fault::io_error);
}

std::expected<FileLock, Fault> FileLock::acquire(const fs::path& path, Mode mode) {
  const bool exclusive = mode == Mode::exclusive;
#ifdef _WIN32
  HANDLE h = open_handle(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_ALWAYS);
  if (h == INVALID_HANDLE_VALUE && !exclusive && GetLastError() == ERROR_ACCESS_DENIED)
    h = open_handle(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (!exclusive && (error == ERROR_FILE_NOT_FOUND || error == ERROR_ACCESS_DENIED)) return FileLock(kNoHandle);
    return std::unexpected(Fault::io_error);
  }
  if (auto locked = lock_within_wait(h, exclusive); !locked) {
    CloseHandle(h);
    return std::unexpected(locked.error());
  }
  return FileLock(reinterpret_cast<std::intptr_t>(h));
#else
  // flock, not fcntl: its locks belong to the open file, so two threads of
  // one process exclude each other as two processes do.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0 && !exclusive && cannot_write_here(errno)) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT) return FileLock(kNoHandle);
  }
  if (fd < 0) return std::unexpected(Fault::io_error);
  if (auto locked = lock_within_wait(fd, exclusive); !locked) {
    ::close(fd);
    return std::unexpected(locked.error());
  }
  return FileLock(fd);
#endif
}

FileLock::FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = kNoHandle; }

FileLock::~FileLock() {
  if (handle_ == kNoHandle) return;
#ifdef _WIN32
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  OVERLAPPED whole{};
  UnlockFileEx(h, 0, 1, 0, &whole);
  CloseHandle(h);
#else
  const int fd = static_cast<int>(handle_);
  ::flock(fd, LOCK_UN);
  ::close(fd);
#endif
}

std::expected<std::optional<std::string>, Fault> read_file(const fs::path& path) {
#ifdef _WIN32
  HANDLE h = open_handle(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) return std::optional<std::string>();
    return std::unexpected(Fault::io_error);
  }
  BY_HANDLE_FILE_INFORMATION info{};
  const bool regular = GetFileInformationByHandle(h, &info) &&
                       (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
                       GetFileType(h) == FILE_TYPE_DISK;
  if (!regular) {
    CloseHandle(h);
    return std::unexpected(Fault::io_error);
  }
  const std::uintmax_t size = (std::uintmax_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  if (size > kMaxStateFileBytes) {
    CloseHandle(h);
    return std::unexpected(Fault::corrupt_state);
  }
  std::string text(static_cast<std::size_t>(size), '\0');
  std::size_t got = 0;
  bool ok = true;
  while (ok && got < text.size()) {
    DWORD n = 0;
    ok = ReadFile(h, text.data() + got, static_cast<DWORD>(text.size() - got), &n, nullptr) && n != 0;
    got += n;
  }
  CloseHandle(h);
  if (!ok) return std::unexpected(Fault::io_error);
  return std::optional(std::move(text));
#else
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(Fault::io_error);  // ELOOP: a symbolic link
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(Fault::io_error);
  }
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxStateFileBytes) {
    ::close(fd);
    return std::unexpected(Fault::corrupt_state);
  }
  // Read to the end, not to the size: a file may grow under a reader that
  // takes no lock, and the limit holds whatever it does.
  std::string text;
  char chunk[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::unexpected(Fault::io_error);
    }
    if (n == 0) break;
    if (text.size() + static_cast<std::size_t>(n) > kMaxStateFileBytes) {
      ::close(fd);
      return std::unexpected(Fault::corrupt_state);
    }
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional(std::move(text));
#endif
}

// The data is flushed before the rename, so the name never points at a file
// that is not whole. The directory is not synced: after a power loss the
// encoder may come back one change older, which a desk emulator can afford,
// and it halves the cost of every transfer.
std::expected<void, Fault> replace_file(const fs::path& path, std::string_view text) {
  fs::path temporary;
#ifdef _WIN32
  HANDLE h = create_temporary(path, temporary);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(Fault::io_error);
  const bool written = write_all(h, text) && FlushFileBuffers(h);
  CloseHandle(h);
  if (!written || !MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DeleteFileW(temporary.c_str());
    return std::unexpected(Fault::io_error);
  }
#else
  const int fd = create_temporary(path, temporary);
  if (fd < 0) return std::unexpected(Fault::io_error);
  const bool written = write_all(fd, text) && flush_to_disk(fd);
  const bool closed = ::close(fd) == 0;
  if (!written || !closed || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return std::unexpected(Fault::io_error);
  }
#endif
  return {};
}

}  // namespace kelbra::emulator
