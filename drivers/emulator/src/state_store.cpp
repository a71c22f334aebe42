/*
 * Keeps one state per encoder kind as a .json file guarded by a .lock file beside it. Loading,
 * updating and replacing share one order: work out the paths, take the lock, then touch the state
 * file. The lock is a local of the transaction's lambda, so it is held until the read or the
 * rename is over. A fault at a step ends the transaction and becomes its result, and memory
 * exhaustion is turned into a fault too.
 */
#include "state_store.hpp"

#include <new>
#include <string>
#include <system_error>

#include "state_files.hpp"

namespace kelbra::emulator {

namespace fs = std::filesystem;

namespace {

struct StateFiles {
  fs::path state;
  fs::path lock;
};

std::expected<StateFiles, Fault> files_of(Kind kind) {
  auto dir = state_directory();
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  fs::create_directories(*dir, ec);
  // A directory that already exists sets no error, so only a real failure ends here.
  if (ec) return std::unexpected(Fault::io_error);
  const std::string name(name_of(kind));
  return StateFiles{*dir / (name + ".json"), *dir / (name + ".lock")};
}

// Running out of memory on a state (a huge file under a memory limit) is
// that state's fault: it is left as it is, and nothing escapes to the host.
std::expected<EncoderState, Fault> read_state(const fs::path& path, Kind kind) {
  try {
    auto text = read_file(path);
    if (!text) return std::unexpected(text.error());
    // Only an absent file gives a fresh state; an empty one is a text and goes to the parser.
    if (!*text) return fresh_state(kind);
    return from_state_text(**text, kind);
  } catch (const std::bad_alloc&) {
    // Caught here, before without_bad_alloc would answer io_error.
    return std::unexpected(Fault::corrupt_state);
  }
}

// Allocation failure anywhere else in a transaction: nothing was written.
template <typename F>
auto without_bad_alloc(F&& transaction) -> decltype(transaction()) {
  try {
    return transaction();
  } catch (const std::bad_alloc&) {
    return std::unexpected(Fault::io_error);
  }
}

}  // namespace

// Unlike files_of, this creates no directory.
std::expected<fs::path, Fault> state_path(Kind kind) {
  auto dir = state_directory();
  if (!dir) return std::unexpected(dir.error());
  return *dir / (std::string(name_of(kind)) + ".json");
}

std::expected<EncoderState, Fault> load_state(Kind kind) {
  return without_bad_alloc([&]() -> std::expected<EncoderState, Fault> {
    auto files = files_of(kind);
    if (!files) return std::unexpected(files.error());
    auto lock = FileLock::acquire(files->lock, FileLock::Mode::shared);
    if (!lock) return std::unexpected(lock.error());
    return read_state(files->state, kind);
  });
}

std::expected<void, Fault> update_state(Kind kind, const StateChange& change) {
  return without_bad_alloc([&]() -> std::expected<void, Fault> {
    auto files = files_of(kind);
    if (!files) return std::unexpected(files.error());
    auto lock = FileLock::acquire(files->lock, FileLock::Mode::exclusive);
    if (!lock) return std::unexpected(lock.error());
    // Read only once the lock is held, or another process's change made in between would be
    // overwritten.
    auto state = read_state(files->state, kind);
    if (!state) return std::unexpected(state.error());
    const auto changed = change(*state);
    if (!changed) return std::unexpected(changed.error());
    if (!*changed) return {};
    return replace_file(files->state, to_state_text(*state));
  });
}

std::expected<void, Fault> replace_state(const EncoderState& state) {
  return without_bad_alloc([&]() -> std::expected<void, Fault> {
    auto files = files_of(state.kind);
    if (!files) return std::unexpected(files.error());
    auto lock = FileLock::acquire(files->lock, FileLock::Mode::exclusive);
    if (!lock) return std::unexpected(lock.error());
    return replace_file(files->state, to_state_text(state));
  });
}

}  // namespace kelbra::emulator
