// What runs a job on its encoder. The queue worker is its only caller, one
// job at a time per encoder, so an executor never sees two jobs on one encoder.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelbra/encoder_kind.hpp"
#include "service/job.hpp"
#include "service/operations.hpp"

namespace kelbra::desk {
class Journal;
}

namespace kelbra::service {

struct Outcome {
  Json result;                    // what the operation produced (the card written, the card read, ...)
  std::optional<JobError> error;  // set: the job ends in error
  bool cancelled = false;         // with error: cancelled while it waited for a card, nothing written
};

// Publishes an event while the job runs (download progress, a key issued).
using Progress = std::function<void(std::string type, Json data)>;

class Executor {
 public:
  virtual ~Executor() = default;
  virtual Outcome run(EncoderKind kind, const Operation& operation, const JobSnapshot& job,
                      const Progress& progress) = 0;
  // The desk operations it runs besides the device operations ("room_key", ...).
  virtual std::vector<std::string> desk_operations() const { return {}; }
  // What it checks besides the fields before a job is queued (a refusal names
  // the field, "params.room"); it must not touch an encoder.
  virtual std::optional<FieldError> check(const Operation&) const { return std::nullopt; }
  // Puts on the disk what it journalled itself without waiting (the service's
  // flusher calls it before it flushes a dispatch, so that the entries of the
  // jobs before are kept whatever happens next); false: it could not.
  virtual bool flush() { return true; }
  // The journal every operation of it writes its intent to before it
  // touches a card, or none: when it is the service's own, a job's
  // processing mark goes in the same commit (JobJournal::hold).
  virtual const desk::Journal* intent_journal() const { return nullptr; }
  // Ends the wait for a card of the running job `job`, which then writes
  // nothing; false when that job is not waiting for a card (it may be writing one).
  virtual bool cancel_waiting(std::uint64_t /*job*/) { return false; }
  // A job found interrupted at start (it may have reached the card): an
  // executor with a journal of its own makes sure the job is in it.
  virtual void interrupted(EncoderKind, const JobSnapshot&) {}
};

// Runs the device operations through the typed API (kelbra::Encoder).
class DeviceExecutor : public Executor {
 public:
  Outcome run(EncoderKind kind, const Operation& operation, const JobSnapshot& job, const Progress& progress) override;
};

}  // namespace kelbra::service
