// One owner at a time for a thing several programs could drive (an encoder,
// a service's state folder): a lock held for as long as the owner needs it,
// and released by the system when its process ends, however it ends.
//
// Linux and macOS: flock() on a file that also holds who took it. Windows: a
// named mutex (Global\kelbra-<name>, so a service and a desktop session see
// each other), with who took it in a file beside it that others may read.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace kelbra::util {

struct LockHolder {
  std::string program;   // "kelbra serve", "kelbra key new"; empty when it could not be told
  std::int64_t pid = 0;  // 0 when it could not be told
};

// "kelbra serve, pid 4242", or "another program" when the holder is not known
// (it took the lock a moment ago, or its account keeps the file from us).
std::string describe(const LockHolder& holder);

// Where a lock lives: file is the lock file (Linux) or the holder's file
// (Windows); name the mutex's name (Windows), unique on the machine.
struct LockPlace {
  std::filesystem::path file;
  std::string name;
};

struct LockRefusal {
  bool held = false;  // true: another program holds it (holder); false: it could not be taken (why)
  LockHolder holder;
  std::string why;
};

class OwnerLock {
 public:
  // Never waits: held elsewhere (by another process, or by another
  // OwnerLock of this one) is a refusal naming the holder.
  static std::expected<OwnerLock, LockRefusal> take(const LockPlace& place, const std::string& program);
  // Who holds it, nothing when free; a refusal only when it cannot be told.
  static std::expected<std::optional<LockHolder>, std::string> holder(const LockPlace& place);

  OwnerLock(OwnerLock&& other) noexcept;
  OwnerLock& operator=(OwnerLock&& other) noexcept;
  OwnerLock(const OwnerLock&) = delete;
  OwnerLock& operator=(const OwnerLock&) = delete;
  ~OwnerLock();

  const LockPlace& place() const { return place_; }

 private:
  explicit OwnerLock(LockPlace place) : place_(std::move(place)) {}
  void release();
  LockPlace place_;
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

// The folder of this machine's encoder locks, which every account that drives
// an encoder must share: /run/kelbra when it exists (the package makes it for
// the group kelbra; an account outside the group is refused there, not sent
// to a folder of its own, where it would not meet the service), else $XDG_RUNTIME_DIR/kelbra,
// else "run" in the state folder (KELBRA_STATE_DIR, $XDG_STATE_HOME/kelbra,
// ~/.local/state/kelbra). Windows: %ProgramData%\Kelbra\run, else
// %LOCALAPPDATA%\kelbra\run.
std::filesystem::path runtime_folder();

// A short stable text for a path or name, for lock names (FNV-1a, 16 hex digits).
std::string name_hash(const std::string& text);

}  // namespace kelbra::util
