// The job queues: one worker per encoder, the journal before every report, idempotency keys.
#include "service/job_service.hpp"

#include <algorithm>
#include <chrono>
#include <future>

#include "service/metrics.hpp"
#include "util/utf8.hpp"

namespace kelbra::service {

struct JobService::Record {
  JobSnapshot snap;
  Operation operation;
  std::vector<Completion> waiters;
  util::Instant key_until{};   // when its idempotency key may be forgotten
  std::uint64_t dispatch = 0;  // the dispatch that named it (0: none yet)
  bool admitting = false;      // taken, its pending entry being written
  // For the metrics: taken, picked up by its worker, on its encoder (zero until then).
  std::chrono::steady_clock::time_point taken{}, picked{}, ran{};
  double encoder_seconds = 0;
};

struct JobService::Queue {
  EncoderConfig config;
  std::deque<std::shared_ptr<Record>> pending;
  std::size_t admitting = 0;  // taken, their entries being written: counted against the bound
  std::shared_ptr<Record> running;
  // Finished jobs handed to the completer and not yet answered: while there
  // are any, the worker hands its next one on too, so that one encoder's
  // answers and events leave in the order its jobs ran.
  std::size_t completing = 0;
  std::condition_variable wake;
  std::thread worker;
  std::uint64_t done = 0, failed = 0;
  double mean_ms = 500;  // of the jobs run so far; a first guess before any
};

// A finished job: its waiters are called once the lock is let go, and the
// jobs it pushed out of memory freed then.
struct JobService::Finished {
  std::shared_ptr<Record> job;  // finished, so its snapshot no longer changes
  std::vector<Completion> waiters;
  std::vector<std::shared_ptr<Record>> forgotten;
  Queue* handed_on_by = nullptr;  // the queue whose worker gave it to the completer

  // A front end's waiter that throws is logged and passed over: the worker
  // and the other waiters go on.
  void deliver(const Log& log) {
    for (const Completion& c : waiters) {
      try {
        c(job->snap);
      } catch (const std::exception& e) {
        log("error: job " + std::to_string(job->snap.id) + ": a front end failed to take its outcome: " + e.what());
      } catch (...) {
        log("error: job " + std::to_string(job->snap.id) + ": a front end failed to take its outcome");
      }
    }
    waiters.clear();
  }
};

namespace {

// How many waiting jobs one dispatch (one wait for the disk) covers.
constexpr std::size_t kDispatchBatch = 64;
// A cancelled wait ends within one look at the slot; longer, the cancel answers the job as it stands.
constexpr std::chrono::seconds kCancelAnswered{5};

// Said by a job the service cancelled, stopping, before it started: it wrote
// no card, so its idempotency key runs the request again (the journal keeps
// the message, so this holds across a restart).
constexpr std::string_view kStoppedBeforeStart = "The service stopped before this job started; submit it again.";

bool stopped_before_start(const JobSnapshot& job) {
  return job.state == JobState::Cancelled && job.started.empty() && job.error &&
         job.error->message == kStoppedBeforeStart;
}

}  // namespace

std::string_view status_name(Refusal::Kind kind) {
  switch (kind) {
    case Refusal::Kind::BadRequest: return "bad_request";
    case Refusal::Kind::NotFound: return "not_found";
    case Refusal::Kind::Conflict: return "conflict";
    case Refusal::Kind::QueueFull: return "queue_full";
    case Refusal::Kind::Unavailable: return "unavailable";
    case Refusal::Kind::Forbidden: return "forbidden";
  }
  return "unavailable";
}

namespace {

Refusal refusal(Refusal::Kind kind, std::string field, std::string message) {
  return {kind, {std::move(field), std::move(message)}, 0};
}

std::string key_of(const JobRequest& r) { return r.actor + '\n' + r.idempotency_key; }

// The same meaning: ordered_json keeps the order fields came in, and its ==
// compares it, but {"room", "nights"} and {"nights", "room"} ask for the same.
bool same_value(const Json& a, const Json& b) {
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a.items()) {
      const auto other = b.find(key);
      if (other == b.end() || !same_value(value, *other)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array())
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), same_value);
  return a == b;  // numbers by value: 2 and 2.0 are the same
}

bool same_request(const JobRequest& a, const JobRequest& b) {
  return a.encoder == b.encoder && a.operation == b.operation && same_value(a.params, b.params);
}

}  // namespace

JobService::JobService(JobServiceOptions options, Executor& executor, JobJournal& journal, EventBus& events, Log log,
                       const util::Clock& clock)
    : options_(std::move(options)),
      executor_(executor),
      journal_(journal),
      events_(events),
      log_(std::move(log)),
      clock_(clock) {
  if (!log_) log_ = [](const std::string&) {};
  for (const EncoderConfig& e : options_.encoders) {
    auto q = std::make_unique<Queue>();
    q->config = e;
    queues_.push_back(std::move(q));
  }
}

JobService::~JobService() { stop(); }

void JobService::start() {
  const auto window = std::chrono::hours{options_.key_hours};
  const JournalStart s = journal_.start(options_.keep_jobs, utc_text(clock_.now() - window));
  {
    const std::lock_guard lock(mutex_);
    last_id_ = s.last_id;
    // The last finished jobs stay queryable, and idempotency keys still
    // return their first jobs, across a restart.
    std::vector<std::shared_ptr<Record>> restored;
    for (const JobSnapshot& j : s.keyed) restored.push_back(std::make_shared<Record>(Record{j, ReadCard{}, {}, {}}));
    for (const JobSnapshot& j : s.recent) {
      auto r = std::make_shared<Record>(Record{j, ReadCard{}, {}, {}});
      jobs_[j.id] = r;
      finished_order_.push_back(j.id);
      restored.push_back(r);
    }
    std::ranges::sort(restored, {}, [](const auto& r) { return r->snap.id; });
    for (const auto& r : restored) remember_key(r);
    for (const JobSnapshot& j : s.unfinished) {
      auto r = std::make_shared<Record>(Record{j, ReadCard{}, {}});
      const bool was_running = j.state == JobState::Processing;
      r->snap.finished = now_text();
      // A job that was writing may or may not have reached the card: it is
      // reported, never repeated; one that never started is simply cancelled.
      r->snap.error = was_running ? JobError{0,
                                             "The service stopped while this job was running; check the card "
                                             "on the encoder (read it) before issuing it again."}
                                  : JobError{0, std::string(kStoppedBeforeStart)};
      jobs_[j.id] = r;
      remember_key(r);
      change(*r, was_running ? JobState::Interrupted : JobState::Cancelled);
      if (was_running)
        if (const auto q = std::ranges::find(queues_, j.request.encoder, [](const auto& q) { return q->config.name; });
            q != queues_.end())
          executor_.interrupted((*q)->config.kind, r->snap);
      finished_order_.push_back(j.id);
      log_("warning: job " + std::to_string(j.id) + " on " + j.request.encoder + " (" + j.request.operation + ") was " +
           (was_running ? "running" : "pending") + " when the service stopped: reported " +
           std::string(name_of(r->snap.state)));
    }
    forget_old();
    expire_keys();
    accepting_ = true;
  }
  flusher_ = std::thread([this] { flush_dispatches(); });
  completer_ = std::thread([this] { complete_jobs(); });
  for (auto& q : queues_) q->worker = std::thread([this, &q = *q] { work(q); });
}

bool JobService::accepting() const {
  const std::lock_guard lock(mutex_);
  return accepting_ && refusing_.empty();
}

void JobService::refuse_new_jobs(std::string why) {
  const std::lock_guard lock(mutex_);
  refusing_ = std::move(why);
}

void JobService::stop() {
  std::vector<std::shared_ptr<Record>> cancelled;
  {
    std::unique_lock lock(mutex_);
    accepting_ = false;
    for (auto& q : queues_) {
      for (auto& r : q->pending) {
        r->snap.error = JobError{0, std::string(kStoppedBeforeStart)};
        r->snap.finished = now_text();
        change(*r, JobState::Cancelled);
        cancelled.push_back(r);
      }
      q->pending.clear();
      q->wake.notify_all();
    }
    for (auto& r : cancelled) finish(lock, r);
  }
  for (auto& q : queues_)
    if (q->worker.joinable()) q->worker.join();
  {
    const std::lock_guard lock(completed_mutex_);
    completer_stopping_ = true;
  }
  completed_wake_.notify_all();
  if (completer_.joinable()) completer_.join();
  {
    const std::lock_guard lock(flush_mutex_);
    flusher_stopping_ = true;
  }
  flush_wake_.notify_all();
  if (flusher_.joinable()) flusher_.join();
}

// One flush after another, each covering every dispatch made before it
// began, both encoders' alike, while the workers run the jobs already on
// the disk.
void JobService::flush_dispatches() {
  std::unique_lock lock(flush_mutex_);
  for (;;) {
    flush_wake_.wait(lock, [&] { return !flushing_ && (flusher_stopping_ || dispatches_ > flushes_handled()); });
    if (dispatches_ == flushes_handled()) return;  // stopping, nothing left to flush
    flush_now(lock);
  }
}

// Each dispatch is flushed once, whether that worked or not.
std::uint64_t JobService::flushes_handled() const { return std::max(flushed_through_, failed_through_); }

void JobService::flush_now(std::unique_lock<std::mutex>& lock) {
  flushing_ = true;
  const std::uint64_t target = dispatches_;
  lock.unlock();
  // The executor's own journal first: the entries of the jobs before are
  // then on the disk before the dispatch that follows them.
  const auto begun = std::chrono::steady_clock::now();
  const bool ok = executor_.flush() && journal_.sync();
  if (metrics_)
    metrics_->journal_committed(std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count(), ok);
  lock.lock();
  std::uint64_t& through = ok ? flushed_through_ : failed_through_;
  through = std::max(through, target);
  flushing_ = false;
  flushed_.notify_all();
  if (dispatches_ > flushes_handled()) flush_wake_.notify_one();
}

std::uint64_t JobService::dispatched(bool in_background) {
  const std::lock_guard lock(flush_mutex_);
  const std::uint64_t seq = ++dispatches_;
  if (in_background) flush_wake_.notify_one();
  return seq;
}

// Every dispatch before it was committed before it, so the same sync put
// those on the disk too.
std::uint64_t JobService::dispatched_on_disk() {
  const std::lock_guard lock(flush_mutex_);
  const std::uint64_t seq = ++dispatches_;
  flushed_through_ = std::max(flushed_through_, seq);
  flushed_.notify_all();
  return seq;
}

// A dispatch nobody is flushing yet is flushed here and now: a job that waits
// for its own dispatch does not wait for the flusher to wake as well.
bool JobService::on_disk(std::uint64_t dispatch) {
  std::unique_lock lock(flush_mutex_);
  for (;;) {
    if (flushed_through_ >= dispatch) return true;
    if (failed_through_ >= dispatch) return false;
    if (flushing_)
      flushed_.wait(lock);
    else
      flush_now(lock);
  }
}

void JobService::change(Record& r, JobState to) {
  r.snap.state = to;
  if (!journal_.record(r.snap)) not_journalled(r.snap);
  publish(r.snap);
}

// Jobs that ran have their times; the others (cancelled while pending, not
// journalled) only their outcome.
void JobService::count(const Record& r, std::string_view outcome) const {
  if (!metrics_) return;
  std::optional<ServiceMetrics::JobTimes> times;
  if (r.ran != std::chrono::steady_clock::time_point{}) {
    using seconds = std::chrono::duration<double>;
    times = ServiceMetrics::JobTimes{seconds(r.picked - r.taken).count(), r.encoder_seconds,
                                     seconds(std::chrono::steady_clock::now() - r.taken).count()};
  }
  metrics_->job_finished(r.snap.request.operation, outcome, times);
}

JobService::Finished JobService::finished_now(const std::shared_ptr<Record>& r) {
  count(*r, name_of(r->snap.state));
  Finished f{r, std::move(r->waiters), {}};
  r->waiters.clear();
  finished_order_.push_back(r->snap.id);
  forget_old();
  f.forgotten.swap(forgotten_);
  return f;
}

void JobService::finish(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Record>& r) {
  Finished f = finished_now(r);
  lock.unlock();
  f.deliver(log_);
  f = {};
  lock.lock();
}

void JobService::forget_old() {
  const auto now = clock_.now();
  while (finished_order_.size() > options_.keep_jobs) {
    const auto it = jobs_.find(finished_order_.front());
    if (it != jobs_.end()) {
      // A key still within its window stays answered from key_window_.
      const Record& r = *it->second;
      if (!r.snap.request.idempotency_key.empty() && r.key_until <= now) {
        const auto k = keys_.find(key_of(r.snap.request));
        if (k != keys_.end() && k->second.get() == &r) keys_.erase(k);
      }
      forgotten_.push_back(std::move(it->second));
      jobs_.erase(it);
    }
    finished_order_.pop_front();
  }
}

void JobService::remember_key(const std::shared_ptr<Record>& r) {
  if (r->snap.request.idempotency_key.empty()) return;
  const auto made = parse_utc(r->snap.created).value_or(clock_.now());
  r->key_until = made + std::chrono::hours{options_.key_hours};
  const std::string key = key_of(r->snap.request);
  keys_[key] = r;
  key_window_.push_back({r->key_until, r->snap.id, key});
}

void JobService::expire_keys() {
  const auto now = clock_.now();
  while (!key_window_.empty() && key_window_.front().until <= now) {
    const KeyHeld& held = key_window_.front();
    const auto k = keys_.find(held.key);
    // A job still running, or still among the last keep_jobs, keeps its key;
    // forget_old lets it go with the job.
    if (k != keys_.end() && k->second->snap.id == held.job && finished(k->second->snap.state) &&
        !jobs_.contains(held.job))
      keys_.erase(k);
    key_window_.pop_front();
  }
}

int JobService::retry_after(const Queue& q) const {
  const double seconds = q.mean_ms * static_cast<double>(q.pending.size() + 1) / 1000.0;
  return std::clamp(static_cast<int>(seconds + 0.999), 1, 3600);
}

std::vector<std::string> JobService::operations() const {
  std::vector<std::string> names(std::begin(kDeviceOperations), std::end(kDeviceOperations));
  for (const std::string& d : executor_.desk_operations()) names.push_back(d);
  return names;
}

std::expected<Submitted, Refusal> JobService::submit(JobRequest request, Completion on_done) {
  // Every front end's texts: the journal, events and answers are UTF-8.
  const std::pair<const char*, const std::string*> texts[] = {{"encoder", &request.encoder},
                                                              {"operation", &request.operation},
                                                              {"idempotency_key", &request.idempotency_key},
                                                              {"reference", &request.reference},
                                                              {"actor", &request.actor},
                                                              {"guest", &request.guest}};
  for (const auto& [field, text] : texts)
    if (!util::is_utf8(*text))
      return std::unexpected(Refusal{Refusal::Kind::BadRequest, {field, "it is not UTF-8 text; send it as UTF-8"}, 0});
  // The role first, so that a card the actor may not make is refused as such
  // whatever its fields; an operation without its row is for admin only.
  const auto needed = role_needed(request.operation, request.params);
  auto operation = parse_operation(request.operation, request.params, clock_, executor_.desk_operations());
  if (!operation && !needed) return std::unexpected(Refusal{Refusal::Kind::BadRequest, operation.error(), 0});
  if (const Role least = needed.value_or(Role::Admin); !may(request.role, least)) {
    const std::string why = refusal_of_role(least, who_is(request.actor, request.local_user), request.role);
    record_refused(std::move(request), JobError{0, "Refused: " + why + "."});
    return std::unexpected(Refusal{Refusal::Kind::Forbidden, {"operation", why}, 0});
  }
  if (!operation) return std::unexpected(Refusal{Refusal::Kind::BadRequest, operation.error(), 0});
  if (auto refused = executor_.check(*operation))
    return std::unexpected(Refusal{Refusal::Kind::BadRequest, *refused, 0});
  // Written once, outside the lock, for every entry and reply of the job.
  auto params_text = std::make_shared<const std::string>(json_text(request.params));

  std::unique_lock lock(mutex_);
  const auto q = std::ranges::find(queues_, request.encoder, [](const auto& q) { return q->config.name; });
  if (q == queues_.end()) {
    std::string names;
    for (const auto& e : queues_) names += (names.empty() ? "" : ", ") + e->config.name;
    return std::unexpected(refusal(Refusal::Kind::BadRequest, "encoder",
                                   "\"" + request.encoder + "\" is no encoder of this service; give one of " + names));
  }
  if (!request.idempotency_key.empty()) {
    expire_keys();
    if (const auto k = keys_.find(key_of(request)); k != keys_.end()) {
      const std::shared_ptr<Record> first = k->second;
      if (!same_request(first->snap.request, request))
        return std::unexpected(refusal(Refusal::Kind::Conflict, "idempotency_key",
                                       "this key was used for job " + std::to_string(first->snap.id) +
                                           ", another request; give a new key for a new request"));
      // A repeat is answered with the key's job, unless the service cancelled
      // that one before it started: then the request runs now, under the same
      // key, and the key's history in the journal holds both jobs.
      if (!stopped_before_start(first->snap)) {
        Submitted s{first->snap, true};
        if (on_done) {
          if (finished(first->snap.state)) {
            lock.unlock();
            on_done(s.job);
          } else {
            first->waiters.push_back(std::move(on_done));
          }
        }
        return s;
      }
    }
  }
  if (!accepting_)
    return std::unexpected(refusal(Refusal::Kind::Unavailable, "service",
                                   "the service is stopping and takes no new jobs; try again once it is back"));
  if (!refusing_.empty()) return std::unexpected(refusal(Refusal::Kind::Unavailable, "journal", refusing_));
  Queue& queue = **q;
  if (queue.pending.size() + queue.admitting >= options_.queue_limit) {
    Refusal r = refusal(Refusal::Kind::QueueFull, "encoder",
                        "encoder " + queue.config.name + " already has " + std::to_string(queue.pending.size()) +
                            " jobs waiting; try again shortly");
    r.retry_after_seconds = retry_after(queue);
    return std::unexpected(r);
  }
  if (!request.idempotency_key.empty() && key_window_.size() >= options_.key_limit) {
    // Forgetting a key early could write a second card for a repeat.
    Refusal r = refusal(Refusal::Kind::Unavailable, "idempotency_key",
                        "the service already holds " + std::to_string(key_window_.size()) +
                            " idempotency keys of the last " + std::to_string(options_.key_hours) +
                            " h, its limit; try again later, or ask support to raise key_limit");
    const auto wait = key_window_.front().until - clock_.now();
    r.retry_after_seconds =
        static_cast<int>(std::clamp<long long>(std::chrono::ceil<std::chrono::seconds>(wait).count(), 1, 86400));
    return std::unexpected(r);
  }

  auto r = std::make_shared<Record>();
  r->snap.id = ++last_id_;
  r->snap.request = std::move(request);
  r->snap.params_text = std::move(params_text);
  r->snap.created = now_text();
  r->taken = std::chrono::steady_clock::now();
  r->operation = std::move(*operation);
  r->snap.state = JobState::Pending;
  // Held from now on (a repeat of its key finds it), queued once it is
  // written: the write is outside the lock, so that the workers and the
  // other requests do not wait for it.
  jobs_[r->snap.id] = r;
  remember_key(r);
  ++queue.admitting;
  r->admitting = true;
  const JobJournal::Lines entry{{journal_row(r->snap)}, {}};
  lock.unlock();
  const bool written = journal_.write(entry);
  lock.lock();
  --queue.admitting;
  r->admitting = false;
  admitted_.notify_all();
  if (!written) {
    jobs_.erase(r->snap.id);
    if (const auto k = keys_.find(key_of(r->snap.request)); k != keys_.end() && k->second == r) keys_.erase(k);
    // A repeat that came meanwhile is answered with what became of it.
    r->snap.finished = now_text();
    r->snap.error = JobError{0,
                             "The journal cannot be written, so the job was not taken; ask support to check the "
                             "service's disk."};
    r->snap.state = JobState::Error;
    finish(lock, r);
    return std::unexpected(refusal(Refusal::Kind::Unavailable, "journal",
                                   "the journal cannot be written, so no job is taken; ask support to check the "
                                   "service's disk"));
  }
  if (!accepting_) {
    // Stopped meanwhile: it ends as the jobs that were waiting did.
    r->snap.error = JobError{0, std::string(kStoppedBeforeStart)};
    r->snap.finished = now_text();
    change(*r, JobState::Cancelled);
    finish(lock, r);
  }
  Submitted submitted{r->snap, false};
  if (r->snap.state != JobState::Pending) {  // the service stopped meanwhile
    lock.unlock();
    if (on_done) on_done(submitted.job);
    return submitted;
  }
  publish(r->snap);
  if (on_done) r->waiters.push_back(std::move(on_done));
  // In the order of their ids, should two requests have been written at once.
  auto at = queue.pending.end();
  while (at != queue.pending.begin() && (*std::prev(at))->snap.id > r->snap.id) --at;
  queue.pending.insert(at, r);
  // Woken after the lock is let go, the worker does not wait for it at once.
  lock.unlock();
  queue.wake.notify_one();
  return submitted;
}

JobSnapshot JobService::record_refused(JobRequest request, JobError why) {
  std::unique_lock lock(mutex_);
  auto r = std::make_shared<Record>();
  r->snap.id = ++last_id_;
  r->snap.request = std::move(request);
  r->snap.created = r->snap.finished = now_text();
  r->snap.error = std::move(why);
  jobs_[r->snap.id] = r;
  change(*r, JobState::Error);
  // Any text may come here (a forged MQTT request's): only a known operation is a label.
  if (metrics_) {
    const auto known = operations();
    const std::string& op = r->snap.request.operation;
    metrics_->job_finished(std::ranges::find(known, op) != known.end() ? std::string_view(op) : "other", "refused",
                           std::nullopt);
  }
  finished_order_.push_back(r->snap.id);
  forget_old();
  return r->snap;
}

void JobService::work(Queue& q) {
  std::unique_lock lock(mutex_);
  for (;;) {
    q.wake.wait(lock, [&] { return !q.pending.empty() || !accepting_; });
    if (q.pending.empty()) return;  // stopping, and nothing left to run
    std::shared_ptr<Record> r = q.pending.front();
    q.pending.pop_front();
    q.running = r;
    r->picked = std::chrono::steady_clock::now();
    // The jobs waiting not yet dispatched (this one too, if so) are
    // dispatched together, and flushed while this job runs, so that a queue
    // seldom waits for the disk, and never once a job.
    std::vector<std::shared_ptr<Record>> undispatched;
    if (r->dispatch == 0) undispatched.push_back(r);
    for (const auto& next : q.pending) {
      if (undispatched.size() == kDispatchBatch) break;
      if (next->dispatch == 0) undispatched.push_back(next);
    }
    r->snap.started = now_text();
    r->snap.state = JobState::Processing;
    // Only this worker changes a running job (and the dispatches of its
    // queue), so they are read without the lock from here on.
    lock.unlock();

    JobJournal::Lines lines{{journal_row(r->snap)}, {}};
    for (const auto& u : undispatched) lines.dispatched.push_back(u->snap.id);
    // The processing mark goes in the commit of the job's intent when its
    // executor writes one through this journal before it touches a card,
    // synced there when the job's own dispatch goes with it. When others
    // are dispatched with a job already on the disk, they are flushed while
    // it runs instead, as below.
    const bool own_dispatch = r->dispatch == 0;
    const bool held = (own_dispatch || undispatched.empty()) &&
                      journal_.hold(r->snap.id, lines, own_dispatch, executor_.intent_journal());
    // Writes the processing mark and the dispatches by themselves.
    const auto write_apart = [&] {
      if (journal_.write(lines)) {
        if (!undispatched.empty()) {
          // When this job is among them, it waits for the flush anyway, so
          // flushes it itself; else the flusher does while this job runs.
          const std::uint64_t seq = dispatched(undispatched.front() != r || held);
          for (const auto& u : undispatched) u->dispatch = seq;
        }
      } else {
        not_journalled(r->snap);
      }
    };
    if (!held) write_apart();
    publish(r->snap);

    const JobSnapshot& snap = r->snap;
    const std::uint64_t dispatch = r->dispatch;
    const auto begun = std::chrono::steady_clock::now();
    Outcome outcome;
    // On the disk before the encoder is touched, so that a power cut during
    // the write is reported as interrupted; outside the lock, so that the
    // other encoders and the requests do not wait for the disk. A job whose
    // dispatch is held is synced with its intent, before its card.
    const bool kept = (held && own_dispatch) || (dispatch != 0 && on_disk(dispatch));
    if (!kept) {
      outcome = {nullptr, JobError{0,
                                   "The journal cannot be written, so the job was not run; ask support to check "
                                   "the service's disk."}};
    } else {
      r->ran = std::chrono::steady_clock::now();
      try {
        outcome = executor_.run(q.config.kind, r->operation, snap, [this](std::string type, Json data) {
          events_.publish(std::move(type), std::move(data));
        });
      } catch (const std::exception& e) {
        outcome = {nullptr, JobError{0, std::string("The job failed inside the service: ") + e.what() +
                                            "; ask support to look at the service's log."}};
      }
    }
    if (held) {
      if (!journal_.committed_with_intent(snap.id))
        write_apart();  // no intent came (refused before it): the card was not touched
      else if (own_dispatch && !undispatched.empty()) {
        const std::uint64_t seq = dispatched_on_disk();
        for (const auto& u : undispatched) u->dispatch = seq;
      }
    }
    undispatched.clear();
    const auto ended = std::chrono::steady_clock::now();
    const double ms = std::chrono::duration<double, std::milli>(ended - begun).count();
    if (kept) r->encoder_seconds = std::chrono::duration<double>(ended - r->ran).count();
    JobResult result = std::move(outcome.result);

    lock.lock();
    if (!kept)  // the jobs behind it are dispatched again
      for (auto& next : q.pending)
        if (next->dispatch <= dispatch) next->dispatch = 0;
    q.mean_ms = q.done + q.failed == 0 ? ms : 0.8 * q.mean_ms + 0.2 * ms;
    r->snap.result = std::move(result);
    r->snap.error = std::move(outcome.error);
    r->snap.finished = now_text();
    ++(r->snap.error ? q.failed : q.done);
    q.running.reset();
    r->snap.state = outcome.cancelled ? JobState::Cancelled : r->snap.error ? JobState::Error : JobState::Done;
    if (q.pending.empty() && q.completing == 0) {
      // Nothing waits, nothing earlier is unanswered: the worker answers it
      // itself, at once.
      std::vector<Finished> done;
      done.push_back(finished_now(r));
      lock.unlock();
      complete(done);
      lock.lock();
      continue;
    }
    // Its outcome is written, published and answered by the completer, while
    // this worker goes on with the next job.
    ++q.completing;
    {
      const std::lock_guard completing(completed_mutex_);
      completed_.push_back(finished_now(r));
      completed_.back().handed_on_by = &q;
    }
    completed_wake_.notify_one();
  }
}

// The finished jobs of every queue that had more waiting, in the order they
// finished.
void JobService::complete_jobs() {
  std::unique_lock lock(completed_mutex_);
  for (;;) {
    completed_wake_.wait(lock, [&] { return completer_stopping_ || !completed_.empty(); });
    if (completed_.empty()) return;  // stopping, and every outcome written
    std::vector<Finished> batch;
    batch.swap(completed_);
    lock.unlock();
    std::vector<Queue*> handed_on;
    for (const Finished& f : batch) handed_on.push_back(f.handed_on_by);
    complete(batch);
    {
      const std::lock_guard answered(mutex_);
      for (Queue* q : handed_on) --q->completing;
    }
    lock.lock();
  }
}

// Their outcomes written with one commit and on the disk, then published,
// then answered: what a client is told is what a power cut leaves. The flush
// is shared with every other queue's at the same time.
void JobService::complete(std::vector<Finished>& batch) {
  JobJournal::Lines lines;
  for (const Finished& f : batch) lines.jobs.push_back(journal_row(f.job->snap));
  if (!journal_.write(lines) || !on_disk(dispatched(false))) {
    // The outcome is not on the disk (a full disk): what the journal shows
    // after a restart, interrupted, is what the client is told, never a
    // done or an error the record does not hold.
    {
      const std::lock_guard lock(mutex_);
      for (const Finished& f : batch) {
        not_journalled(f.job->snap);
        f.job->snap.state = JobState::Interrupted;
        f.job->snap.error = JobError{f.job->snap.error ? f.job->snap.error->code : 0,
                                     "The journal could not record how this job ended (ask support to check the "
                                     "service's disk); read the card on the encoder before issuing it again."};
      }
    }
    lines.jobs.clear();
    for (const Finished& f : batch) lines.jobs.push_back(journal_row(f.job->snap));
    (void)journal_.write(lines);  // when there is room again; else the start finds them interrupted
  }
  for (Finished& f : batch) {
    publish(f.job->snap);
    f.deliver(log_);
  }
  batch.clear();  // and the jobs they pushed out of memory with them
}

void JobService::publish(const JobSnapshot& job) {
  events_.publish("job", [&job] { return Json{{"job", to_json(job)}}; });
}

void JobService::not_journalled(const JobSnapshot& job) {
  log_("error: the journal could not be written for job " + std::to_string(job.id) + " (" +
       std::string(name_of(job.state)) + ")");
}

std::optional<JobSnapshot> JobService::get(std::uint64_t id) const {
  const std::lock_guard lock(mutex_);
  const auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::nullopt;
  return it->second->snap;
}

std::expected<JobSnapshot, Refusal> JobService::cancel(std::uint64_t id, const std::string& actor, bool pending_only) {
  std::unique_lock lock(mutex_);
  const auto it = jobs_.find(id);
  if (it == jobs_.end())
    return std::unexpected(refusal(Refusal::Kind::NotFound, "id", "no job " + std::to_string(id) + " is held"));
  const std::shared_ptr<Record> r = it->second;
  // Its pending entry goes first (a repeat of its key may know it already).
  admitted_.wait(lock, [&] { return !r->admitting; });
  if (r->snap.state == JobState::Processing && !pending_only) return cancel_waiting(lock, r);
  if (r->snap.state != JobState::Pending)
    return std::unexpected(refusal(Refusal::Kind::Conflict, "id",
                                   "job " + std::to_string(id) + " is " + std::string(name_of(r->snap.state)) +
                                       "; only a pending job, or one waiting for its card, can be cancelled"));
  for (auto& q : queues_) std::erase(q->pending, r);
  r->snap.finished = now_text();
  r->snap.error =
      JobError{0, "Cancelled by " + (actor.empty() ? std::string("a client") : actor) + " before it started."};
  change(*r, JobState::Cancelled);
  const JobSnapshot snap = r->snap;
  finish(lock, r);
  return snap;
}

std::expected<JobSnapshot, Refusal> JobService::cancel_waiting(std::unique_lock<std::mutex>& lock,
                                                               const std::shared_ptr<Record>& r) {
  const std::uint64_t id = r->snap.id;
  lock.unlock();  // the executor's wait takes its own lock; the worker needs this one to finish the job
  if (!executor_.cancel_waiting(id))
    return std::unexpected(
        refusal(Refusal::Kind::Conflict, "id",
                "job " + std::to_string(id) + " is writing its card and can no longer be cancelled; see its outcome"));
  // The wait ends at once; the answer is the job as it ended.
  auto ended = std::make_shared<std::promise<JobSnapshot>>();
  auto done = ended->get_future();
  if (when_finished(id, [ended](const JobSnapshot& s) { ended->set_value(s); }) &&
      done.wait_for(kCancelAnswered) == std::future_status::ready)
    return done.get();
  lock.lock();
  return r->snap;
}

bool JobService::when_finished(std::uint64_t id, Completion on_done) {
  std::unique_lock lock(mutex_);
  const auto it = jobs_.find(id);
  if (it == jobs_.end()) return false;
  if (!finished(it->second->snap.state)) {
    it->second->waiters.push_back(std::move(on_done));
    return true;
  }
  const JobSnapshot snap = it->second->snap;
  lock.unlock();
  on_done(snap);
  return true;
}

std::vector<JobSnapshot> JobService::list(const JobFilter& filter) const {
  const std::lock_guard lock(mutex_);
  std::vector<JobSnapshot> out;
  for (auto it = jobs_.rbegin(); it != jobs_.rend() && out.size() < filter.limit; ++it) {
    const JobSnapshot& s = it->second->snap;
    if (filter.encoder && s.request.encoder != *filter.encoder) continue;
    if (filter.state && s.state != *filter.state) continue;
    if (!filter.actors.empty() && std::ranges::find(filter.actors, s.request.actor) == filter.actors.end()) continue;
    out.push_back(s);
  }
  return out;
}

std::vector<EncoderStatus> JobService::encoders() const {
  const std::lock_guard lock(mutex_);
  std::vector<EncoderStatus> out;
  for (const auto& q : queues_) {
    EncoderStatus s{q->config, q->pending.size(), std::nullopt, q->done, q->failed};
    if (q->running) s.running = q->running->snap.id;
    out.push_back(s);
  }
  return out;
}

std::optional<EncoderConfig> JobService::encoder(const std::string& name) const {
  for (const auto& q : queues_)
    if (q->config.name == name) return q->config;
  return std::nullopt;
}

}  // namespace kelbra::service
