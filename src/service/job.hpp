// A job: one device operation on one encoder, from the request that made it
// to its outcome.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "service/json.hpp"
#include "service/roles.hpp"

namespace kelbra::service {

// pending -> processing -> done | error | cancelled. interrupted: the service
// stopped while the job was processing (found in the journal at start); the
// job is never run again on its own.
enum class JobState : std::uint8_t { Pending, Processing, Done, Error, Cancelled, Interrupted };

std::string_view name_of(JobState s);
std::optional<JobState> parse_job_state(std::string_view name);
inline bool finished(JobState s) { return s != JobState::Pending && s != JobState::Processing; }

// What a front end asks for. params are checked (parse_operation) before
// anything is queued.
struct JobRequest {
  std::string encoder;           // configured encoder name
  std::string operation;         // "issue", "read_card", ... or a desk operation ("room_key")
  Json params = Json::object();  // the operation's fields
  std::string idempotency_key;   // optional: a repeat returns the first job
  std::string actor;             // who asked: a token's name, "fias", "web:<clerk>", ...
  std::string reference;         // optional external reference (a PMS reservation), journalled
  // Optional guest's name (a PMS's GN): personal data, so it goes to the desk's
  // journal entry only, never to the job journal, events or the log.
  std::string guest{};
  // The rights the actor asks with (a token's role; a clerk's for FIAS). Not
  // journalled: the actor names who it was.
  Role role = Role::Clerk;
  // Unix seconds after which the asker no longer waits (a forwarded request's
  // expiry): a wait for a card ends by then, writing nothing.
  std::optional<std::int64_t> not_after{};
  // The actor is a user of this computer, named by the system (the local socket).
  bool local_user = false;
};

struct JobError {
  std::int32_t code = 0;  // the driver's result, as desk::DeskError::driver_result; 0 when no driver answered
  std::string message;    // one sentence a desk clerk can act on
};

// What a job produced. Every snapshot of the job holds it, and it never
// changes once set, so the copies share one value, and its text is written
// once (when first asked for: off the encoder's way) for the journal and
// every reply.
class JobResult {
 public:
  JobResult() = default;
  JobResult(std::nullptr_t) {}
  JobResult(Json value) : shared_(std::make_shared<const Shared>(std::move(value))) {}
  const Json& operator*() const { return shared_ ? shared_->value : null_; }
  const Json* operator->() const { return &**this; }
  const std::string& text() const {
    if (!shared_) return null_text_;
    std::call_once(shared_->written, [this] { shared_->text = json_text(shared_->value); });
    return shared_->text;
  }

 private:
  struct Shared {
    explicit Shared(Json v) : value(std::move(v)) {}
    Json value;
    mutable std::once_flag written;
    mutable std::string text;
  };
  static inline const Json null_{};
  static inline const std::string null_text_ = "null";
  std::shared_ptr<const Shared> shared_;
};

// A copy of a job as it stands; times are ISO 8601 UTC ("2026-12-23T12:00:00.123Z").
struct JobSnapshot {
  std::uint64_t id = 0;
  JobRequest request;
  JobState state = JobState::Pending;
  std::string created, started, finished;
  JobResult result;  // null until done
  std::optional<JobError> error;
  // request.params as text, when the service has written it once; its
  // snapshots share it (params never change once the job is made).
  std::shared_ptr<const std::string> params_text{};
};

Json to_json(const JobSnapshot& job);
// The same as json_text(to_json(job)), written straight to text: what a job
// costs to journal and to answer, without a copy of its params and result.
std::string job_text(const JobSnapshot& job);
// The inverse, for the journal; nothing for an entry that is no job.
std::optional<JobSnapshot> job_from_json(const Json& j);

// A moment as snapshots write it: UTC to the millisecond.
std::string utc_text(std::chrono::system_clock::time_point t);
// The inverse of utc_text; nothing for a text of another shape.
std::optional<std::chrono::system_clock::time_point> parse_utc(std::string_view text);

}  // namespace kelbra::service
