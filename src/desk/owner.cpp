#include "desk/owner.hpp"

#include "desk/desk.hpp"
#include "emulator_control/emulator_control.hpp"

namespace kelbra::desk {

EncoderLockPlace encoder_lock_place(EncoderKind kind) {
  EncoderLockPlace out;
  std::string name = "encoder-" + std::string(name_of(kind));
  out.emulated = emulator::emulated_state(static_cast<std::int32_t>(kind));
  if (out.emulated) name += "-emulated-" + util::name_hash(*out.emulated);
  out.place = {util::runtime_folder() / (name + ".lock"), name};
  return out;
}

std::string in_use_sentence(const std::string& what, const util::LockHolder& holder, const std::string& what_to_do) {
  return what + " is in use by " + util::describe(holder) + ": " + what_to_do;
}

DeskResult<util::OwnerLock> own_encoder(EncoderKind kind, const std::string& program) {
  const EncoderLockPlace where = encoder_lock_place(kind);
  auto taken = util::OwnerLock::take(where.place, program);
  if (taken) return std::move(*taken);
  const std::string encoder = "the " + label_of(kind) + " encoder" + (where.emulated ? " (emulated)" : "");
  if (!taken.error().held)
    return fail(Failure::DeviceFailed, "Whether " + encoder + " is free could not be told: " + taken.error().why +
                                           ". Nothing was sent to it; kelbra doctor shows the lock's folder");
  // A service holds its encoders as long as it runs: waiting would not help,
  // going through it does.
  const bool service = taken.error().holder.program == "kelbra serve";
  std::string sentence = in_use_sentence(
      encoder, taken.error().holder,
      service ? "nothing was sent to it. Leave out --direct and give the service's configuration (--config): the "
                "command then goes to the service as a job, with the role its [service] local_roles gives you; "
                "or make the card on its web desk"
              : "nothing was sent to it. Wait until that program is done, then try again");
  sentence[0] = 'T';
  return fail(Failure::InUse, sentence);
}

DeskResult<util::OwnerLock> own_state_folder(const std::filesystem::path& folder, const std::string& program) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::weakly_canonical(std::filesystem::absolute(folder, ec), ec);
  const util::LockPlace place{folder / "service.lock", "service-" + util::name_hash(absolute.string())};
  auto taken = util::OwnerLock::take(place, program);
  if (taken) return std::move(*taken);
  if (!taken.error().held)
    return fail(Failure::Config,
                "The state folder " + folder.string() + " cannot be locked for this service: " + taken.error().why);
  return fail(Failure::InUse,
              in_use_sentence("The state folder " + folder.string(), taken.error().holder,
                              "one key service runs per state folder. Stop the other one, or give this one another "
                              "folder with --state-dir"));
}

}  // namespace kelbra::desk
