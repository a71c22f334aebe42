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

// Held from acquire() to destruction; locks a separate file so that the
// state file itself can be replaced by rename while the lock is held.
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

// Nothing when the file does not exist.
std::expected<std::optional<std::string>, Fault> read_file(const std::filesystem::path& path);

// Written to a temporary file beside it, flushed to disk, renamed over it.
std::expected<void, Fault> replace_file(const std::filesystem::path& path, std::string_view text);

}  // namespace kelbra::emulator
