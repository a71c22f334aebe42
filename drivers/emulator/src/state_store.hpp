// An encoder's state as shared by every process: one file per encoder kind,
// read and changed only under that kind's lock.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>

#include "encoder_state.hpp"

namespace kelbra::emulator {

std::expected<std::filesystem::path, Fault> state_path(Kind kind);

// The stored state, or a fresh encoder's when there is none.
std::expected<EncoderState, Fault> load_state(Kind kind);

// Read, change, write back, all under the exclusive lock. The change returns
// whether it changed anything (nothing is written otherwise) or a fault. A
// state that cannot be read is never passed to the change nor overwritten.
using StateChange = std::function<std::expected<bool, Fault>(EncoderState&)>;
std::expected<void, Fault> update_state(Kind kind, const StateChange& change);

// Stores the state whatever was there before, a corrupt file included.
std::expected<void, Fault> replace_state(const EncoderState& state);

}  // namespace kelbra::emulator
