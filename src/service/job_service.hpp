// One queue and one worker per encoder: jobs on one encoder run one at a
// time in arrival order, jobs on different encoders in parallel. Every front
// end (HTTP, FIAS, MQTT, the web desk) submits its jobs here.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kelbra/encoder_kind.hpp"
#include "service/events.hpp"
#include "service/executor.hpp"
#include "service/job.hpp"
#include "service/job_journal.hpp"
#include "util/clock.hpp"

namespace kelbra::service {

class ServiceMetrics;

struct EncoderConfig {
  std::string name;  // what requests call it ("d12", "front1")
  EncoderKind kind;
};

struct JobServiceOptions {
  std::vector<EncoderConfig> encoders;
  std::size_t queue_limit = 32;  // pending jobs per encoder; past it a request is refused, not dropped
  std::size_t keep_jobs = 1000;  // finished jobs held for GET /v1/jobs/{id}; older ones are in the journal
  // An idempotency key returns its first job for this long after that job
  // was made, however many jobs came since (and longer while the job is among
  // the last keep_jobs). It covers the longest a request may stay valid (an
  // MQTT request's expires: 24 h).
  int key_hours = 24;
  // Keys held for key_hours at most at once; past it a new keyed request is
  // refused 503 with Retry-After, never a key forgotten early.
  std::size_t key_limit = 20000;
};

// Why a request was not taken. Nothing was queued and nothing reached an encoder.
struct Refusal {
  enum class Kind {
    BadRequest,   // a field: 400
    NotFound,     // no such job: 404
    Conflict,     // the job cannot be cancelled, or the idempotency key was used for another request: 409
    QueueFull,    // 503 with Retry-After
    Unavailable,  // stopping, or the journal cannot be written: 503
    Forbidden,    // the actor's role does not cover the operation: 403, journalled
  };
  Kind kind;
  FieldError error;
  int retry_after_seconds = 0;
};

struct Submitted {
  JobSnapshot job;
  bool repeated = false;  // the idempotency key was seen: this is the first job, not a new one
};

struct JobFilter {
  std::optional<std::string> encoder;
  std::optional<JobState> state;
  std::size_t limit = 100;            // newest first
  std::vector<std::string> actors{};  // only these actors' jobs, when given (a clerk's own)
};

struct EncoderStatus {
  EncoderConfig config;
  std::size_t pending = 0;
  std::optional<std::uint64_t> running;  // the job now processing
  std::uint64_t done = 0, failed = 0;    // since the service started
};

// Called once when the job is finished, on the thread that answers it (its
// encoder's worker, or the completer when more jobs wait), or at once, on the
// caller's, when it already is.
using Completion = std::function<void(const JobSnapshot&)>;
using Log = std::function<void(const std::string&)>;

class JobService {
 public:
  // clock: job times, idempotency keys' expiry and Retry-After; it outlives the service.
  JobService(JobServiceOptions options, Executor& executor, JobJournal& journal, EventBus& events, Log log,
             const util::Clock& clock = util::machine_clock());
  ~JobService();
  JobService(const JobService&) = delete;
  JobService& operator=(const JobService&) = delete;

  // Reads the journal (jobs that were processing are reported as interrupted,
  // never run again), then starts one worker per encoder.
  void start();
  // Refuses new jobs, cancels pending ones, lets each running job finish,
  // and waits for the workers.
  void stop();

  // Between start() and stop(), unless refuse_new_jobs: new jobs are taken.
  bool accepting() const;
  // From now on every new job is refused (Unavailable), with why, a sentence
  // saying what to do; a repeated idempotency key still gets its first job,
  // and the jobs already taken go on.
  void refuse_new_jobs(std::string why);

  std::expected<Submitted, Refusal> submit(JobRequest request, Completion on_done = {});
  // A request a front end refused before it became a job (a bad signature, a
  // replay, an unknown room): journalled once in state error, published, never
  // queued. Its params are kept as given.
  JobSnapshot record_refused(JobRequest request, JobError why);
  std::optional<JobSnapshot> get(std::uint64_t id) const;
  // A pending job, or (unless pending_only) one waiting for its card; a job
  // writing its card is refused.
  std::expected<JobSnapshot, Refusal> cancel(std::uint64_t id, const std::string& actor, bool pending_only = false);
  std::vector<JobSnapshot> list(const JobFilter& filter) const;
  // on_done once the job is finished; false when the job is unknown.
  bool when_finished(std::uint64_t id, Completion on_done);

  std::vector<EncoderStatus> encoders() const;
  std::optional<EncoderConfig> encoder(const std::string& name) const;
  std::vector<std::string> operations() const;  // device and desk operations a job may name

  // Where the jobs' outcomes and times and the journal's commits are
  // counted; before start(), and it outlives the service.
  void count_in(ServiceMetrics* metrics) { metrics_ = metrics; }

  EventBus& events() { return events_; }
  const util::Clock& clock() const { return clock_; }
  JobJournal& journal() { return journal_; }

 private:
  struct Record;
  struct Queue;
  void work(Queue& q);
  // A running job's wait for its card ended; the lock is let go meanwhile.
  std::expected<JobSnapshot, Refusal> cancel_waiting(std::unique_lock<std::mutex>& lock,
                                                     const std::shared_ptr<Record>& r);
  void flush_dispatches();  // the flusher thread
  void complete_jobs();     // the completer thread
  struct Finished;
  void complete(std::vector<Finished>& batch);
  // A dispatch was written: its number. in_background: the flusher flushes
  // it (else whoever waits for it first).
  std::uint64_t dispatched(bool in_background);
  std::uint64_t dispatched_on_disk();                  // a dispatch a synced commit of its own put on the disk
  std::uint64_t flushes_handled() const;               // flush_mutex_ held
  void flush_now(std::unique_lock<std::mutex>& lock);  // flush_mutex_ held, nobody flushing
  bool on_disk(std::uint64_t dispatch);                // waits for that dispatch's flush; false: it failed
  void change(Record& r, JobState to);                 // journals and publishes; mutex_ held
  void count(const Record& r, std::string_view outcome) const;
  void publish(const JobSnapshot& job);
  void not_journalled(const JobSnapshot& job);              // logs it
  Finished finished_now(const std::shared_ptr<Record>& r);  // mutex_ held
  void finish(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Record>& r);
  void forget_old();
  void remember_key(const std::shared_ptr<Record>& r);  // mutex_ held
  void expire_keys();                                   // mutex_ held
  int retry_after(const Queue& q) const;
  std::string now_text() const { return utc_text(clock_.now()); }

  JobServiceOptions options_;
  Executor& executor_;
  JobJournal& journal_;
  EventBus& events_;
  Log log_;
  const util::Clock& clock_;
  ServiceMetrics* metrics_ = nullptr;

  mutable std::mutex mutex_;
  bool accepting_ = false;
  std::string refusing_;  // refuse_new_jobs's why
  std::uint64_t last_id_ = 0;
  std::map<std::uint64_t, std::shared_ptr<Record>> jobs_;
  std::deque<std::uint64_t> finished_order_;
  std::vector<std::shared_ptr<Record>> forgotten_;       // by forget_old, freed with a finished job, outside the lock
  std::map<std::string, std::shared_ptr<Record>> keys_;  // actor + idempotency key -> its first job
  struct KeyHeld {
    util::Instant until;
    std::uint64_t job;
    std::string key;
  };
  std::deque<KeyHeld> key_window_;  // keys within key_hours, oldest first
  std::vector<std::unique_ptr<Queue>> queues_;
  std::condition_variable admitted_;  // a job's pending entry was written

  std::thread flusher_;
  std::mutex flush_mutex_;
  std::condition_variable flush_wake_, flushed_;
  std::uint64_t dispatches_ = 0, flushed_through_ = 0, failed_through_ = 0;
  bool flusher_stopping_ = false;
  bool flushing_ = false;  // a flush is under way (the flusher's or a worker's)

  std::thread completer_;
  std::mutex completed_mutex_;
  std::condition_variable completed_wake_;
  std::vector<Finished> completed_;  // oldest first
  bool completer_stopping_ = false;
};

std::string_view status_name(Refusal::Kind kind);

}  // namespace kelbra::service
