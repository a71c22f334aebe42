// The files of the state directory: an advisory lock, whole-file reads and
// atomic replacement. The only code with platform branches.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "fault.hpp"

namespace kelbra::emulator {

// KELBRA_EMULATOR_DIR, else the user's state directory.
std::expected<std::filesystem::path, Fault> state_directory();

// How long a call waits for another process's lock before it answers
// Fault::busy: KELBRA_EMULATOR_LOCK_WAIT seconds (a decimal number, 0 to
// 3600), else kDefaultLockWaitSeconds.
inline constexpr double kDefaultLockWaitSeconds = 5;
double lock_wait_seconds();

// Held from acquire() to destruction; locks a separate file so that the
// state file itself can be replaced by rename while the lock is held. A
// shared lock in a directory this process cannot write to opens the lock
// file for reading only, or, when there is none, takes no lock: nobody can
// replace the state there.
class FileLock {
 public:
  enum class Mode : std::uint8_t { shared, exclusive };
  static std::expected<FileLock, Fault> acquire(const std::filesystem::path& path, Mode mode);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;
};

// Far above the largest state (65536 records make about 6 MB): a file this
// large is no state, and is refused before it is read.
inline constexpr std::uintmax_t kMaxStateFileBytes = std::uintmax_t{64} << 20;

// Nothing when the file does not exist; Fault::io_error for a symbolic link
// or anything but a regular file, Fault::corrupt_state past the size limit.
std::expected<std::optional<std::string>, Fault> read_file(const std::filesystem::path& path);

// Written to a new temporary file of a unique name beside it (never one that
// exists, never through a link), flushed to disk, renamed over it.
std::expected<void, Fault> replace_file(const std::filesystem::path& path, std::string_view text);

}  // namespace kelbra::emulator
