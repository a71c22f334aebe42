#include "state_files.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace kelbra::emulator {

namespace fs = std::filesystem;

namespace {

// A closed lock: -1 is no descriptor, and INVALID_HANDLE_VALUE too.
constexpr std::intptr_t kNoHandle = -1;

#ifdef _WIN32

std::optional<fs::path> env_path(const wchar_t* name) {
  const wchar_t* value = _wgetenv(name);
  if (value == nullptr || *value == L'\0') return std::nullopt;
  return fs::path(value);
}

HANDLE open_handle(const fs::path& path, DWORD access, DWORD share, DWORD disposition) {
  return CreateFileW(path.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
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
#endif

const fs::path kUserSubdirectory = fs::path("kelbra") / "emulator";

}  // namespace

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
#ifdef _WIN32
  HANDLE h = open_handle(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_ALWAYS);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(Fault::io_error);
  OVERLAPPED whole{};
  const DWORD flags = mode == Mode::exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0;
  if (!LockFileEx(h, flags, 0, 1, 0, &whole)) {
    CloseHandle(h);
    return std::unexpected(Fault::io_error);
  }
  return FileLock(reinterpret_cast<std::intptr_t>(h));
#else
  // flock, not fcntl: its locks belong to the open file, so two threads of
  // one process exclude each other as two processes do.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(Fault::io_error);
  const int operation = mode == Mode::exclusive ? LOCK_EX : LOCK_SH;
  int rc = 0;
  while ((rc = ::flock(fd, operation)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    ::close(fd);
    return std::unexpected(Fault::io_error);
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
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (st.type() == fs::file_type::not_found) return std::optional<std::string>();
  if (ec || st.type() != fs::file_type::regular) return std::unexpected(Fault::io_error);
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(Fault::io_error);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::unexpected(Fault::io_error);
  return std::optional(std::move(text));
}

// The data is flushed before the rename, so the name never points at a file
// that is not whole. The directory is not synced: after a power loss the
// encoder may come back one change older, which a desk emulator can afford,
// and it halves the cost of every transfer.
std::expected<void, Fault> replace_file(const fs::path& path, std::string_view text) {
  fs::path temporary = path;
  temporary += ".tmp";
#ifdef _WIN32
  HANDLE h = open_handle(temporary, GENERIC_WRITE, 0, CREATE_ALWAYS);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(Fault::io_error);
  const bool written = write_all(h, text) && FlushFileBuffers(h);
  CloseHandle(h);
  if (!written || !MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DeleteFileW(temporary.c_str());
    return std::unexpected(Fault::io_error);
  }
#else
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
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
