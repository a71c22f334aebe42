// One owner per encoder, one service per state folder. Whoever drives an
// encoder holds its lock for the whole operation (kelbra serve for as long as
// it runs, a device command of the tool for its command), so two programs never
// interleave their exchanges with one encoder; a second one is refused at once,
// with the holder named, before anything reaches the encoder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "desk/error.hpp"
#include "kelbra/encoder_kind.hpp"
#include "util/owner_lock.hpp"

namespace kelbra::desk {

// The encoder's lock: its place, and whether the encoder is the emulated one
// (whose identity is its state file, so each emulator folder is an encoder).
struct EncoderLockPlace {
  util::LockPlace place;
  std::optional<std::string> emulated;  // the emulator's state file
};
EncoderLockPlace encoder_lock_place(EncoderKind kind);

// Takes the encoder's lock for program ("kelbra serve", "kelbra key new").
// Refused with Failure::InUse: "the D12C encoder is in use by kelbra serve,
// pid 4242: ...".
DeskResult<util::OwnerLock> own_encoder(EncoderKind kind, const std::string& program);

// Takes the lock of a key service's state folder: one service per folder.
DeskResult<util::OwnerLock> own_state_folder(const std::filesystem::path& folder, const std::string& program);

// The sentence of a refusal.
std::string in_use_sentence(const std::string& what, const util::LockHolder& holder, const std::string& what_to_do);

}  // namespace kelbra::desk
