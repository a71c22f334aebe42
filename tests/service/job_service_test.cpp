// The job queues against a scripted executor: order per encoder, encoders in
// parallel, cancellation, idempotency (across a restart too), the queue
// bound, faults, stopping, and jobs interrupted by a stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <span>

#include <unistd.h>

#include "desk/journal.hpp"
#include "desk/vocabulary.hpp"
#include "service/job_service.hpp"
#include "service/metrics.hpp"

namespace kelbra::service {
namespace {

using namespace std::chrono_literals;

// Runs nothing: each job waits for release(), records its order and ends as
// scripted (an error for params {"fail": true}... but the device operations
// are checked before they get here, so the script keys on the card number).
class ScriptedExecutor : public Executor {
 public:
  Outcome run(EncoderKind, const Operation& op, const JobSnapshot& job, const Progress&) override {
    std::unique_lock lock(mutex_);
    started_.push_back(job.id);
    running_now_[job.request.encoder]++;
    most_at_once_ = std::max(most_at_once_, running_now_[job.request.encoder]);
    changed_.notify_all();
    const auto* issue = std::get_if<IssueCard>(&op);
    const int number = issue ? std::get<GuestCard>(issue->card).header.number : 0;
    if (number == kWaitsForItsCard) {  // no card comes: only a cancel ends it
      waiting_ = job.id;
      changed_.notify_all();
      changed_.wait(lock, [&] { return cancelled_ == job.id; });
      waiting_ = 0;
      running_now_[job.request.encoder]--;
      return {nullptr, JobError{0, "The wait for a card was cancelled; nothing was written"}, true};
    }
    changed_.wait(lock, [&] { return open_ || released_ > 0; });
    if (released_ > 0) --released_;
    running_now_[job.request.encoder]--;
    finished_.push_back(job.id);
    if (number == 13) return {nullptr, JobError{1003, "The encoder did not answer; check its cable."}};
    return {Json{{"ran", job.id}}, std::nullopt};
  }
  bool flush() override {
    ++flushes;
    return true;
  }
  static constexpr int kWaitsForItsCard = 21;
  bool cancel_waiting(std::uint64_t job) override {
    const std::lock_guard lock(mutex_);
    if (job != waiting_) return false;
    cancelled_ = job;
    changed_.notify_all();
    return true;
  }
  // Waits (bounded) until the job waits for its card.
  bool waiting_for_card(std::uint64_t job) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return waiting_ == job; });
  }
  std::atomic<int> flushes{0};
  void release(int n = 1) {
    const std::lock_guard lock(mutex_);
    released_ += n;
    changed_.notify_all();
  }
  void open() {
    const std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits (bounded) until n jobs have started.
  bool started(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return started_.size() >= n; });
  }
  std::vector<std::uint64_t> started_ids() {
    const std::lock_guard lock(mutex_);
    return started_;
  }
  int most_at_once() {
    const std::lock_guard lock(mutex_);
    return most_at_once_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int released_ = 0;
  std::uint64_t waiting_ = 0, cancelled_ = 0;
  // started_ is in the order run() was entered, over all encoders together. It gives a queue's
  // order only when one encoder is in use.
  std::vector<std::uint64_t> started_, finished_;
  std::map<std::string, int> running_now_;
  int most_at_once_ = 0;
};

// Everything but the number is fixed, so two calls with the same number give equal parameters and
// two numbers give different requests. The idempotency tests rely on both. The number is not
// checked here, which lets a test pass 256 and have the service refuse it.
Json guest(int number) {
  return {{"card",
           {{"kind", "guest"},
            {"site", 3413624},
            {"card_no", number},
            {"lock", "0102-0304"},
            {"begin", "2025-06-15T14:30"},
            {"end", "2025-06-17T12:00"}}}};
}

// An empty key means the request has none. The actor is always "pms" here; a test that needs
// another client changes it afterwards, since keys are held apart by actor.
JobRequest issue(const std::string& encoder, int number, std::string key = "") {
  return {encoder, "issue", guest(number), std::move(key), "pms", ""};
}

// The one database and the jobs' journal on it.
struct Database {
  explicit Database(const std::filesystem::path& file)
      : desk(std::move(desk::Journal::open(file.string(), util::machine_clock()).value())),
        jobs(std::make_unique<DatabaseJournal>(*desk, util::machine_clock())) {}
  std::unique_ptr<desk::Journal> desk;
  std::unique_ptr<DatabaseJournal> jobs;  // goes before the database
};

// Every entry the journal holds, oldest first.
std::vector<Json> all_entries(JobJournal& journal) {
  JournalQuery q;
  q.limit = 1'000'000;
  auto entries = journal.query(q).entries;
  std::ranges::reverse(entries);
  return entries;
}

// Waiters a job had: one a request, so two for a key sent twice.
int by_key_count(const std::map<std::string, std::set<std::uint64_t>>& by_key, std::uint64_t id) {
  for (const auto& [key, ids] : by_key)
    if (ids.contains(id)) return 2;
  return 1;
}

class JobServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("kelbra-jobs-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    open_journal();
    make();
  }
  void open_journal() {
    journal_.reset();
    database_ = std::make_unique<Database>(dir_ / "journal.sqlite");
    journal_ = std::make_unique<Forwarding>(*database_->jobs);
  }
  void TearDown() override {
    executor_.open();
    service_.reset();
    std::filesystem::remove_all(dir_);
  }
  void make(std::size_t queue_limit = 8, std::size_t keep_jobs = 100, std::size_t key_limit = 20000) {
    JobServiceOptions o{{{"a", EncoderKind::D12}, {"b", EncoderKind::D12C}}, queue_limit, keep_jobs, 24, key_limit};
    service_ = std::make_unique<JobService>(o, executor_, *journal_, events_, nullptr);
    service_->start();
  }
  // Waits for a job to finish, bounded.
  JobSnapshot finished_job(std::uint64_t id) {
    std::promise<JobSnapshot> p;
    auto f = p.get_future();
    EXPECT_TRUE(service_->when_finished(id, [&p](const JobSnapshot& j) { p.set_value(j); }));
    EXPECT_EQ(f.wait_for(5s), std::future_status::ready);
    return f.get();
  }

  std::filesystem::path dir_;
  ScriptedExecutor executor_;
  EventBus events_;
  // What the service is given: the database's journal, or a counting wrapper of it.
  class Forwarding : public JobJournal {
   public:
    explicit Forwarding(JobJournal& inner) : inner_(inner) {}
    bool write(const Lines& lines) override { return inner_.write(lines); }
    bool sync() override { return inner_.sync(); }
    JournalStart start(std::size_t recent, const std::string& since) override { return inner_.start(recent, since); }
    JournalPage query(const JournalQuery& q) override { return inner_.query(q); }

   private:
    JobJournal& inner_;
  };
  std::unique_ptr<Database> database_;
  std::unique_ptr<JobJournal> journal_;
  // Declared last and so destroyed first, before the journal, the event bus and the executor that
  // it was built on.
  std::unique_ptr<JobService> service_;
};

TEST_F(JobServiceTest, OneEncoderRunsItsJobsOneAtATimeInArrivalOrder) {
  std::vector<std::uint64_t> ids;
  // The executor is still closed, so the first job is held in run() and the other four have to
  // queue behind it. That makes the Pending check below certain rather than a matter of timing.
  for (int i = 0; i < 5; ++i) ids.push_back(service_->submit(issue("a", i)).value().job.id);
  ASSERT_TRUE(executor_.started(1));
  // started(1) returns once run() has been entered, so this holds only if the service marks a job
  // processing before it calls the executor.
  EXPECT_EQ(service_->get(ids[0])->state, JobState::Processing);
  EXPECT_EQ(service_->get(ids[1])->state, JobState::Pending);
  executor_.open();
  for (auto id : ids) EXPECT_EQ(finished_job(id).state, JobState::Done);
  EXPECT_EQ(executor_.started_ids(), ids);
  EXPECT_EQ(executor_.most_at_once(), 1);
}

TEST_F(JobServiceTest, AWaiterThatThrowsIsPassedOverAndTheWorkerGoesOn) {
  std::vector<std::string> logged;
  std::mutex logged_mutex;
  service_ = std::make_unique<JobService>(JobServiceOptions{{{"a", EncoderKind::D12}}, 8, 100, 24, 20000}, executor_,
                                          *journal_, events_, [&](const std::string& line) {
                                            const std::lock_guard lock(logged_mutex);
                                            logged.push_back(line);
                                          });
  service_->start();
  const auto first = service_->submit(issue("a", 1), [](const JobSnapshot&) { throw std::runtime_error("boom"); });
  ASSERT_TRUE(first);
  executor_.open();
  // The other waiter of the same job still hears, and the next job runs.
  EXPECT_EQ(finished_job(first->job.id).state, JobState::Done);
  const auto second = service_->submit(issue("a", 2));
  ASSERT_TRUE(second);
  EXPECT_EQ(finished_job(second->job.id).state, JobState::Done);
  const std::lock_guard lock(logged_mutex);
  ASSERT_FALSE(logged.empty());
  EXPECT_NE(logged.back().find("a front end failed to take its outcome: boom"), std::string::npos) << logged.back();
}

TEST_F(JobServiceTest, TwoEncodersRunInParallel) {
  // If both encoders shared one worker, the first job would hold it, the second would never start,
  // and started(2) would time out.
  const auto a = service_->submit(issue("a", 1)).value().job.id;
  const auto b = service_->submit(issue("b", 2)).value().job.id;
  // Both start while neither is released.
  ASSERT_TRUE(executor_.started(2));
  EXPECT_EQ(service_->get(a)->state, JobState::Processing);
  EXPECT_EQ(service_->get(b)->state, JobState::Processing);
  executor_.open();
  EXPECT_EQ(finished_job(a).state, JobState::Done);
  EXPECT_EQ(finished_job(b).state, JobState::Done);
}

TEST_F(JobServiceTest, APendingJobIsCancelledAndNeverRuns) {
  const auto first = service_->submit(issue("a", 1)).value().job.id;
  const auto second = service_->submit(issue("a", 2)).value().job.id;
  ASSERT_TRUE(executor_.started(1));
  // The first job is held in run() by now, so the second is surely still pending when it is
  // cancelled.
  const auto cancelled = service_->cancel(second, "clerk");
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_EQ(cancelled->state, JobState::Cancelled);
  // The running one cannot be cancelled.
  const auto refused = service_->cancel(first, "clerk");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, Refusal::Kind::Conflict);
  EXPECT_EQ(service_->cancel(999, "clerk").error().kind, Refusal::Kind::NotFound);
  executor_.open();
  EXPECT_EQ(finished_job(first).state, JobState::Done);
  EXPECT_EQ(executor_.started_ids(), std::vector<std::uint64_t>{first});
}

// The value of one series in a scrape ("name{labels}"), or -1 when absent.
double series(const std::string& scrape, const std::string& name) {
  const std::size_t at = scrape.find("\n" + name + " ");
  if (at == std::string::npos) return -1;
  return std::stod(scrape.substr(at + name.size() + 2));
}

TEST_F(JobServiceTest, MetricsCountEachOutcomeAndReadTheQueuesAtTheScrape) {
  ServiceMetrics metrics;
  service_->stop();
  service_ = std::make_unique<JobService>(
      JobServiceOptions{{{"a", EncoderKind::D12}, {"b", EncoderKind::D12C}}, 8, 100, 24, 20000}, executor_, *journal_,
      events_, nullptr);
  service_->count_in(&metrics);
  service_->start();
  const auto running = service_->submit(issue("a", 1)).value().job.id;
  const auto failing = service_->submit(issue("a", 13)).value().job.id;
  const auto cancelled = service_->submit(issue("a", 3)).value().job.id;
  ASSERT_TRUE(executor_.started(1));
  std::string scrape = metrics.scrape(*service_, nullptr);
  EXPECT_EQ(series(scrape, "kelbra_encoder_queue_depth{encoder=\"a\"}"), 2) << scrape;
  EXPECT_EQ(series(scrape, "kelbra_encoder_busy{encoder=\"a\"}"), 1);
  EXPECT_EQ(series(scrape, "kelbra_encoder_busy{encoder=\"b\"}"), 0);
  ASSERT_TRUE(service_->cancel(cancelled, "clerk"));
  executor_.open();
  EXPECT_EQ(finished_job(running).state, JobState::Done);
  EXPECT_EQ(finished_job(failing).state, JobState::Error);
  // A refusal by role, with an operation a caller made up: no label of its own.
  JobRequest made_up = issue("a", 4);
  made_up.operation = "format_disk";
  service_->record_refused(made_up, JobError{0, "Refused."});
  scrape = metrics.scrape(*service_, nullptr);
  EXPECT_EQ(series(scrape, "kelbra_jobs_total{operation=\"issue\",outcome=\"done\"}"), 1) << scrape;
  EXPECT_EQ(series(scrape, "kelbra_jobs_total{operation=\"issue\",outcome=\"error\"}"), 1);
  EXPECT_EQ(series(scrape, "kelbra_jobs_total{operation=\"issue\",outcome=\"cancelled\"}"), 1);
  EXPECT_EQ(series(scrape, "kelbra_jobs_total{operation=\"other\",outcome=\"refused\"}"), 1);
  EXPECT_EQ(scrape.find("format_disk"), std::string::npos);
  // Times for the two that ran, none for the one cancelled while it waited.
  EXPECT_EQ(series(scrape, "kelbra_job_encoder_seconds_count{operation=\"issue\"}"), 2);
  EXPECT_EQ(series(scrape, "kelbra_job_queue_wait_seconds_count{operation=\"issue\"}"), 2);
  EXPECT_GE(series(scrape, "kelbra_journal_commit_seconds_count"), 1);
  EXPECT_EQ(series(scrape, "kelbra_encoder_queue_depth{encoder=\"a\"}"), 0);
  service_.reset();  // its threads count into metrics until they end: before metrics goes
}

TEST(ServiceMetricsTest, WhatAPeerSendsCannotGrowTheSeries) {
  ServiceMetrics metrics;
  for (const char* type : {"KR", "kr", "KRX", "", "K\"", "L1"}) metrics.fias_record(true, type);
  metrics.fias_record(false, "KA");
  for (const char* code : {"bad_signature", "Bad-Signature", "a\"b", ""}) metrics.mqtt_refused(code);
  metrics.mqtt_message(true);
  metrics.mqtt_message(false);
  metrics.http_answered(404);
  EventBus events;
  ScriptedExecutor executor;
  const auto folder = std::filesystem::temp_directory_path() / ("kelbra-metrics-labels-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  Database journal(folder / "journal.sqlite");
  JobService jobs(JobServiceOptions{{{"a", EncoderKind::D12}}, 8, 100, 24, 20000}, executor, *journal.jobs, events,
                  nullptr);
  const std::string scrape = metrics.scrape(jobs, nullptr);
  EXPECT_EQ(series(scrape, "kelbra_fias_records_total{direction=\"in\",type=\"KR\"}"), 1) << scrape;
  EXPECT_EQ(series(scrape, "kelbra_fias_records_total{direction=\"in\",type=\"L1\"}"), 1);
  EXPECT_EQ(series(scrape, "kelbra_fias_records_total{direction=\"in\",type=\"other\"}"), 4);
  EXPECT_EQ(series(scrape, "kelbra_fias_records_total{direction=\"out\",type=\"KA\"}"), 1);
  EXPECT_EQ(series(scrape, "kelbra_mqtt_refusals_total{reason=\"bad_signature\"}"), 1);
  EXPECT_EQ(series(scrape, "kelbra_mqtt_refusals_total{reason=\"other\"}"), 3);
  EXPECT_EQ(series(scrape, "kelbra_mqtt_messages_total{direction=\"in\"}"), 1);
  EXPECT_EQ(series(scrape, "kelbra_mqtt_messages_total{direction=\"out\"}"), 1);
  EXPECT_EQ(series(scrape, "kelbra_http_responses_total{code=\"404\"}"), 1);
  EXPECT_EQ(series(scrape, "kelbra_service_ready"), 0);  // never started
  std::filesystem::remove_all(folder);
}

// A job waiting for its card is cancelled through its executor and answered
// as it ended; a front end that withdraws only queued jobs cannot end it.
TEST_F(JobServiceTest, AJobWaitingForItsCardIsCancelledAndAnsweredAsItEnded) {
  const auto waiting = service_->submit(issue("a", ScriptedExecutor::kWaitsForItsCard)).value().job.id;
  ASSERT_TRUE(executor_.waiting_for_card(waiting));
  const auto withdrawn = service_->cancel(waiting, "fias", true);
  ASSERT_FALSE(withdrawn.has_value());
  EXPECT_EQ(withdrawn.error().kind, Refusal::Kind::Conflict);
  const auto cancelled = service_->cancel(waiting, "clerk");
  ASSERT_TRUE(cancelled.has_value()) << cancelled.error().error.message;
  EXPECT_EQ(cancelled->state, JobState::Cancelled);
  ASSERT_TRUE(cancelled->error.has_value());
  EXPECT_EQ(cancelled->error->message, "The wait for a card was cancelled; nothing was written");
  EXPECT_EQ(finished_job(waiting).state, JobState::Cancelled);
  // Once over, it is cancelled no more; the next job runs.
  EXPECT_EQ(service_->cancel(waiting, "clerk").error().kind, Refusal::Kind::Conflict);
  executor_.open();
  const auto next = service_->submit(issue("a", 2)).value().job.id;
  EXPECT_EQ(finished_job(next).state, JobState::Done);
}

// A repeat is the same request by its meaning: its fields in another order
// are the same request; another value is not.
TEST_F(JobServiceTest, AnIdempotencyKeyComparesWhatTheRequestMeans) {
  executor_.open();
  JobRequest first = issue("a", 1, "res-7");
  const auto job = service_->submit(first).value();
  finished_job(job.job.id);
  Json reordered = Json::object();
  Json card = Json::object();
  const Json& given = first.params["card"];
  std::vector<std::string> keys;
  for (const auto& [key, value] : given.items()) keys.push_back(key);
  for (auto k = keys.rbegin(); k != keys.rend(); ++k) card[*k] = given[*k];  // the card's fields backwards
  reordered["card"] = card;
  ASSERT_NE(reordered.dump(), first.params.dump());
  JobRequest again = first;
  again.params = reordered;
  const auto repeated = service_->submit(again);
  ASSERT_TRUE(repeated.has_value()) << repeated.error().error.message;
  EXPECT_TRUE(repeated->repeated);
  EXPECT_EQ(repeated->job.id, job.job.id);
  again.params["card"]["card_no"] = 2;
  EXPECT_EQ(service_->submit(again).error().kind, Refusal::Kind::Conflict);
}

TEST_F(JobServiceTest, AnIdempotencyKeyReturnsTheFirstJobNeverASecond) {
  executor_.open();
  const auto first = service_->submit(issue("a", 1, "res-42")).value();
  EXPECT_FALSE(first.repeated);
  // Waiting here makes the repeat below meet a finished job, so it must come back as Done and not
  // as a job still on its way.
  finished_job(first.job.id);
  const auto again = service_->submit(issue("a", 1, "res-42")).value();
  EXPECT_TRUE(again.repeated);
  EXPECT_EQ(again.job.id, first.job.id);
  EXPECT_EQ(again.job.state, JobState::Done);
  // The same key for another request is refused, not run.
  const auto other = service_->submit(issue("a", 2, "res-42"));
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().kind, Refusal::Kind::Conflict);
  EXPECT_EQ(other.error().error.field, "idempotency_key");
  // Another client's key of the same text is its own.
  JobRequest theirs = issue("a", 2, "res-42");
  theirs.actor = "web";
  const auto second = service_->submit(theirs).value();
  EXPECT_FALSE(second.repeated);
  finished_job(second.job.id);
  // Four requests, two runs: neither the repeat nor the refused request put anything in the queue.
  EXPECT_EQ(executor_.started_ids(), (std::vector<std::uint64_t>{first.job.id, second.job.id}));
}

TEST_F(JobServiceTest, AnIdempotencyKeyHoldsAcrossARestart) {
  executor_.open();
  const auto first = service_->submit(issue("a", 1, "res-7")).value();
  finished_job(first.job.id);
  // Only the service is rebuilt. The key and the finished job can reach the new one only through
  // the journal.
  service_.reset();
  make();
  const auto again = service_->submit(issue("a", 1, "res-7")).value();
  EXPECT_TRUE(again.repeated);
  EXPECT_EQ(again.job.id, first.job.id);
  EXPECT_EQ(again.job.state, JobState::Done);
  // New jobs continue the numbering.
  EXPECT_EQ(service_->submit(issue("a", 2)).value().job.id, first.job.id + 1);
}

// A redelivered MQTT request may come back up to 24 h later, after many more
// jobs than keep_jobs: its key must still find the first job.
TEST_F(JobServiceTest, AnIdempotencyKeyOutlivesKeepJobsAndARestart) {
  executor_.open();
  service_.reset();
  make(8, 2);
  const auto first = service_->submit(issue("a", 1, "req-1")).value();
  finished_job(first.job.id);
  // With two jobs kept, the jobs numbered 2 to 6 push job 1 out, and only its key still leads to
  // it.
  for (int i = 0; i < 5; ++i) finished_job(service_->submit(issue("a", 10 + i)).value().job.id);
  EXPECT_FALSE(service_->get(first.job.id).has_value());  // gone from the held jobs, not from the keys
  // The first pass asks the service that ran the job, the second one that was started after it.
  // Both must give the same job, state and result, and both must still refuse the key for a
  // different card.
  for (int restart = 0; restart < 2; ++restart) {
    const auto again = service_->submit(issue("a", 1, "req-1")).value();
    EXPECT_TRUE(again.repeated);
    EXPECT_EQ(again.job.id, first.job.id);
    EXPECT_EQ(again.job.state, JobState::Done);
    EXPECT_EQ(*again.job.result, (Json{{"ran", first.job.id}}));
    EXPECT_EQ(service_->submit(issue("a", 2, "req-1")).error().kind, Refusal::Kind::Conflict);
    service_.reset();
    make(8, 2);
  }
  EXPECT_EQ(executor_.started_ids().size(), 6u);  // one card for the keyed request, never a second
}

// On the service's own clock: a key answers for key_hours after its job was
// made, Retry-After counts down to the oldest key's end, and then the key is
// forgotten. The clock stands still unless the test moves it.
TEST_F(JobServiceTest, AnIdempotencyKeyEndsKeyHoursAfterItsJobOnTheServicesClock) {
  executor_.open();
  service_.reset();
  util::SetClock clock(util::TimeZone::utc(), util::CalendarTime{2027, 3, 28, 0, 30, 0});
  JobServiceOptions o{{{"a", EncoderKind::D12}}, 8, 1, 24, 1};
  service_ = std::make_unique<JobService>(o, executor_, *journal_, events_, nullptr, clock);
  service_->start();
  const auto first = service_->submit(issue("a", 1, "k1")).value();
  EXPECT_EQ(first.job.created, "2027-03-28T00:30:00.000Z");
  finished_job(first.job.id);
  finished_job(service_->submit(issue("a", 2)).value().job.id);  // the first is no longer among keep_jobs

  clock.advance(20h);
  const auto full = service_->submit(issue("a", 3, "k2"));
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().retry_after_seconds, 4 * 3600) << "k1 ends 24 h after its job was made";
  EXPECT_TRUE(service_->submit(issue("a", 1, "k1")).value().repeated);

  clock.advance(4h);
  const auto after = service_->submit(issue("a", 1, "k1")).value();
  EXPECT_FALSE(after.repeated) << "24 h on, the key is forgotten: the request is a new job";
  EXPECT_EQ(after.job.created, "2027-03-29T00:30:00.000Z");
  finished_job(after.job.id);
  service_.reset();
}

// Past key_limit a new keyed request is refused, never an old key forgotten;
// keyless jobs are not held back.
TEST_F(JobServiceTest, PastTheKeyLimitANewKeyIsRefusedAndOldKeysStillAnswer) {
  executor_.open();
  service_.reset();
  // One job kept and two keys allowed. The limit on keys is thus reached by k1 and k2 although job
  // 1 is no longer among the held jobs.
  make(8, 1, 2);
  finished_job(service_->submit(issue("a", 1, "k1")).value().job.id);
  finished_job(service_->submit(issue("a", 2, "k2")).value().job.id);
  const auto refused = service_->submit(issue("a", 3, "k3"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, Refusal::Kind::Unavailable);
  EXPECT_EQ(refused.error().error.field, "idempotency_key");
  // Both keys were made moments ago, so the wait until one of them frees its place is nearly the
  // whole holding time.
  EXPECT_GT(refused.error().retry_after_seconds, 3600);  // the oldest key is held for about 24 h
  finished_job(service_->submit(issue("a", 4)).value().job.id);
  EXPECT_TRUE(service_->submit(issue("a", 1, "k1")).value().repeated);
  EXPECT_EQ(executor_.started_ids().size(), 3u);
}

TEST_F(JobServiceTest, PastTheBoundARequestIsRefusedWithRetryAfterAndNothingQueued) {
  service_.reset();
  make(2);
  service_->submit(issue("a", 1)).value();
  // The first job must have left the queue before more are sent. Once it is running, jobs 2 and 3
  // fill the bound of two and the fourth request is refused; while it still waited, the third
  // could be refused already.
  ASSERT_TRUE(executor_.started(1));
  service_->submit(issue("a", 2)).value();
  service_->submit(issue("a", 3)).value();
  const auto refused = service_->submit(issue("a", 4));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, Refusal::Kind::QueueFull);
  EXPECT_GE(refused.error().retry_after_seconds, 1);
  // The other encoder has its own queue.
  EXPECT_TRUE(service_->submit(issue("b", 5)).has_value());
  // The running job and the two waiting ones. The refused request left no job, and the job for b
  // is filtered out.
  EXPECT_EQ(service_->list({"a", std::nullopt, 100}).size(), 3u);
}

TEST_F(JobServiceTest, ADriverFailureEndsTheJobInErrorAndTheNextRuns) {
  executor_.open();
  const auto bad = service_->submit(issue("a", 13)).value().job.id;
  // Queued behind the failing job on the same encoder, so it finishes only if the worker carries
  // on after an error.
  const auto good = service_->submit(issue("a", 14)).value().job.id;
  const JobSnapshot b = finished_job(bad);
  EXPECT_EQ(b.state, JobState::Error);
  ASSERT_TRUE(b.error.has_value());
  EXPECT_EQ(b.error->code, 1003);
  EXPECT_EQ(b.error->message, "The encoder did not answer; check its cable.");
  EXPECT_EQ(finished_job(good).state, JobState::Done);
}

TEST_F(JobServiceTest, ARefusedFieldQueuesNothing) {
  const struct {
    const char* name;
    JobRequest request;
    const char* field;
  } cases[] = {
      {"unknown encoder", issue("c", 1), "encoder"},
      {"unknown operation", {"a", "shred", Json::object(), "", "pms", ""}, "operation"},
      {"card number out of range", issue("a", 256), "params.card.card_no"},
      {"unknown field", {"a", "read_card", {{"fast", true}}, "", "pms", ""}, "params.fast"},
  };
  // The field names the path to the offending value inside the request: card_no within card within
  // params gives "params.card.card_no". Front ends can point to it without reading the message.
  for (const auto& c : cases) {
    const auto r = service_->submit(c.request);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, Refusal::Kind::BadRequest) << c.name;
    EXPECT_EQ(r.error().error.field, c.field) << c.name;
  }
  EXPECT_TRUE(service_->list({}).empty());
  // A request refused by submit() leaves no trace in the journal, unlike one passed to
  // record_refused().
  EXPECT_EQ(journal_->query({}).total, 0u);
}

TEST_F(JobServiceTest, StoppingFinishesTheRunningJobCancelsThePendingAndRefusesNew) {
  const auto running = service_->submit(issue("a", 1)).value().job.id;
  const auto pending = service_->submit(issue("a", 2)).value().job.id;
  ASSERT_TRUE(executor_.started(1));
  // stop() blocks until the running job ends, and that job ends only when this thread releases it,
  // so the stop needs a thread of its own.
  auto stopped = std::async(std::launch::async, [&] { service_->stop(); });
  // The stop waits for the running job.
  EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout);
  // A single permit, enough for the running job only. If the stop let the pending job run as well,
  // that job would wait for a second permit and the stop would time out below.
  executor_.release();
  ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(service_->get(running)->state, JobState::Done);
  EXPECT_EQ(service_->get(pending)->state, JobState::Cancelled);
  EXPECT_EQ(service_->submit(issue("a", 3)).error().kind, Refusal::Kind::Unavailable);
}

TEST_F(JobServiceTest, AJobThatWasProcessingWhenTheServiceStoppedIsReportedInterruptedNeverRerun) {
  // As a crash leaves the journal: job 1 processing, job 2 pending.
  service_.reset();
  journal_.reset();
  database_.reset();
  std::filesystem::remove_all(dir_);
  {
    Database d(dir_ / "journal.sqlite");
    DatabaseJournal& j = *d.jobs;
    JobSnapshot s{1, issue("a", 1), JobState::Pending, "2026-01-01T00:00:00.000Z", "", "", nullptr, std::nullopt};
    ASSERT_TRUE(j.record(s));
    s.state = JobState::Processing;
    ASSERT_TRUE(j.record(s));
    JobSnapshot p{2, issue("a", 2), JobState::Pending, "2026-01-01T00:00:00.000Z", "", "", nullptr, std::nullopt};
    ASSERT_TRUE(j.record(p));
  }
  open_journal();
  std::vector<std::string> seen;
  auto sub = events_.subscribe([&](const Event& e) { seen.push_back(e.data["job"]["state"].get<std::string>()); });
  make();
  executor_.open();
  EXPECT_EQ(service_->get(1)->state, JobState::Interrupted);
  EXPECT_NE(service_->get(1)->error->message.find("check the card"), std::string::npos);
  EXPECT_EQ(service_->get(2)->state, JobState::Cancelled);
  EXPECT_EQ(seen, (std::vector<std::string>{"interrupted", "cancelled"}));
  // Nothing ran, and the journal holds the outcome.
  const auto id = service_->submit(issue("a", 3)).value().job.id;
  EXPECT_EQ(id, 3u);
  finished_job(id);
  EXPECT_EQ(executor_.started_ids(), std::vector<std::uint64_t>{3});
  JournalQuery q;
  q.state = "interrupted";
  EXPECT_EQ(journal_->query(q).total, 1u);
}

// A desk stopped with a keyed job still queued: the PMS's re-send after the
// restart runs it under the key it sent (no derived key), a further repeat
// gets that job, and another request whose key merely looks derived ("X~2")
// is a request of its own.
TEST_F(JobServiceTest, AKeyWhoseJobTheServiceCancelledBeforeItStartedRunsAgainUnderTheSameKey) {
  const auto running = service_->submit(issue("a", 1)).value().job.id;
  ASSERT_TRUE(executor_.started(1));
  const auto queued = service_->submit(issue("a", 2, "X")).value().job.id;
  std::thread stopper([this] { service_->stop(); });
  for (int i = 0; i < 500 && service_->get(queued)->state != JobState::Cancelled; ++i)
    std::this_thread::sleep_for(10ms);
  executor_.open();
  stopper.join();
  ASSERT_EQ(service_->get(queued)->state, JobState::Cancelled);
  ASSERT_EQ(service_->get(running)->state, JobState::Done);

  service_.reset();
  open_journal();
  make();
  const auto again = service_->submit(issue("a", 2, "X")).value();
  EXPECT_FALSE(again.repeated);
  EXPECT_NE(again.job.id, queued);
  EXPECT_EQ(again.job.request.idempotency_key, "X");
  EXPECT_EQ(finished_job(again.job.id).state, JobState::Done);
  const auto repeat = service_->submit(issue("a", 2, "X")).value();
  EXPECT_TRUE(repeat.repeated);
  EXPECT_EQ(repeat.job.id, again.job.id);
  const auto other = service_->submit(issue("a", 3, "X~2"));
  ASSERT_TRUE(other.has_value()) << other.error().error.message;
  EXPECT_FALSE(other->repeated);
  EXPECT_EQ(finished_job(other->job.id).state, JobState::Done);

  // The key's history holds both of its jobs; a start after it answers the last.
  std::set<std::uint64_t> under_x;
  for (const Json& e : all_entries(*journal_))
    if (e["job"]["idempotency_key"] == "X") under_x.insert(e["job"]["id"].get<std::uint64_t>());
  EXPECT_EQ(under_x, (std::set<std::uint64_t>{queued, again.job.id}));
  service_.reset();
  open_journal();
  make();
  const auto after = service_->submit(issue("a", 2, "X")).value();
  EXPECT_TRUE(after.repeated);
  EXPECT_EQ(after.job.id, again.job.id);
}

// Requests from many threads at once, some repeating another's key, some
// cancelling their job at once: each gets its own job (a repeat the first),
// answered once, none runs twice, and the journal holds every change of
// every job in its order.
TEST_F(JobServiceTest, ManyRequestsAtOnceAreEachAnsweredOnceAndJournalledInOrder) {
  service_.reset();
  executor_.open();
  make(1000, 1000);
  constexpr int kThreads = 8, kEach = 40;
  std::mutex mutex;
  std::condition_variable answered_cv;
  std::map<std::uint64_t, int> answers;  // job -> answers its waiters had
  int waiters = 0;
  std::map<std::string, std::set<std::uint64_t>> by_key;
  std::set<std::uint64_t> cancelled;
  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; ++t)
    clients.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Threads t and t^1 send the same keyed requests.
        const std::string key = i % 4 == 0 ? "k" + std::to_string(t / 2) + "-" + std::to_string(i) : "";
        const int number = 100 + (key.empty() ? t * kEach + i : i) % 150;  // 13 fails by script
        auto s = service_->submit(issue(i % 2 ? "a" : "b", number, key), [&](const JobSnapshot& j) {
          const std::lock_guard lock(mutex);
          ++answers[j.id];
          answered_cv.notify_all();
        });
        ASSERT_TRUE(s.has_value());
        // A cancel answers the job's waiters at once: not under this lock.
        const bool withdrawn = i % 7 == 3 && service_->cancel(s->job.id, "test").has_value();
        const std::lock_guard lock(mutex);
        ++waiters;
        if (!key.empty()) by_key[key].insert(s->job.id);
        if (withdrawn) cancelled.insert(s->job.id);
      }
    });
  for (auto& c : clients) c.join();
  std::unique_lock lock(mutex);
  ASSERT_TRUE(answered_cv.wait_for(lock, 10s, [&] {
    int n = 0;
    for (const auto& [id, count] : answers) n += count;
    return n == waiters;
  }));
  for (const auto& [key, ids] : by_key) EXPECT_EQ(ids.size(), 1u) << key;
  const std::size_t jobs = static_cast<std::size_t>(kThreads * kEach) - by_key.size();
  EXPECT_EQ(answers.size(), jobs);
  for (const auto& [id, count] : answers) EXPECT_EQ(count, by_key_count(by_key, id)) << id;
  auto started = executor_.started_ids();
  EXPECT_EQ(std::set<std::uint64_t>(started.begin(), started.end()).size(), started.size());
  EXPECT_EQ(started.size() + cancelled.size(), jobs);
  lock.unlock();

  service_.reset();  // every outcome written
  std::map<std::uint64_t, std::vector<std::string>> states;
  for (const Json& entry : all_entries(*journal_)) states[entry["job"]["id"]].push_back(entry["job"]["state"]);
  EXPECT_EQ(states.size(), jobs);
  const std::vector<std::string> ran = {"pending", "processing", "done"}, withdrawn = {"pending", "cancelled"};
  for (const auto& [id, seen] : states) EXPECT_EQ(seen, cancelled.contains(id) ? withdrawn : ran) << id;
}

// One encoder's answers and done events leave in the order its jobs ran,
// though the first ones go through the completer and the last is answered by
// its worker: the first answer is held up until a later one would overtake it.
TEST_F(JobServiceTest, OneEncodersAnswersAndDoneEventsFollowItsJobsOrder) {
  constexpr int kJobs = 8;  // the queue's bound
  std::mutex m;
  std::condition_variable later_answered;
  std::vector<std::uint64_t> answered, done_events;
  auto sub = events_.subscribe([&](const Event& e) {
    if (e.type != "job" || e.data["job"]["state"] != "done") return;
    const std::lock_guard lock(m);
    done_events.push_back(e.data["job"]["id"].get<std::uint64_t>());
  });
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < kJobs; ++i) {
    const bool first = i == 0;
    ids.push_back(service_
                      ->submit(issue("a", 200 + i),
                               [&, first](const JobSnapshot& j) {
                                 std::unique_lock lock(m);
                                 if (first)  // an overtaking answer would come now
                                   later_answered.wait_for(lock, 200ms, [&] { return !answered.empty(); });
                                 answered.push_back(j.id);
                                 later_answered.notify_all();
                               })
                      .value()
                      .job.id);
  }
  executor_.open();
  for (auto id : ids) finished_job(id);
  std::unique_lock lock(m);
  ASSERT_TRUE(later_answered.wait_for(lock, 5s, [&] { return answered.size() == ids.size(); }));
  EXPECT_EQ(answered, ids);
  EXPECT_EQ(done_events, ids);
}

// Counts the journal's dispatches, its outcome commits and its waits for the disk.
class CountingJournal : public JobJournal {
 public:
  explicit CountingJournal(JobJournal& inner) : inner_(inner) {}
  bool write(const Lines& lines) override {
    {
      const std::lock_guard lock(mutex);
      if (!lines.dispatched.empty()) batches.push_back(lines.dispatched);
      if (!lines.jobs.empty() && std::ranges::all_of(lines.jobs, &desk::JobRow::finished)) ++outcomes;
    }
    return inner_.write(lines);
  }
  bool sync() override {
    ++syncs;
    if (executor) flushed_before_each_sync = flushed_before_each_sync && executor->flushes.load() == syncs.load();
    return inner_.sync();
  }
  JournalStart start(std::size_t recent, const std::string& since) override { return inner_.start(recent, since); }
  JournalPage query(const JournalQuery& q) override { return inner_.query(q); }
  ScriptedExecutor* executor = nullptr;
  bool flushed_before_each_sync = true;  // the executor's own journal goes first
  std::mutex mutex;
  std::vector<std::vector<std::uint64_t>> batches;
  int outcomes = 0;  // commits of finished jobs
  std::atomic<int> syncs{0};

 private:
  JobJournal& inner_;
};

// A job's intent is on the disk before its encoder is touched (one wait for a
// whole queue), and each commit of outcomes before they are answered.
TEST_F(JobServiceTest, AQueueWaitsForTheDiskOnceForTheJobsWaitingInItNotOnceAJob) {
  service_.reset();
  auto counting = std::make_unique<CountingJournal>(*database_->jobs);
  CountingJournal& journal = *counting;
  journal.executor = &executor_;
  journal_ = std::move(counting);
  make();
  const auto first = service_->submit(issue("a", 1)).value().job.id;
  ASSERT_TRUE(executor_.started(1));
  std::vector<std::uint64_t> waiting;
  for (int i = 2; i <= 5; ++i) waiting.push_back(service_->submit(issue("a", i)).value().job.id);
  executor_.open();
  for (const auto id : waiting) EXPECT_EQ(finished_job(id).state, JobState::Done);
  EXPECT_EQ(finished_job(first).state, JobState::Done);
  service_.reset();  // every outcome answered
  const std::lock_guard lock(journal.mutex);
  EXPECT_EQ(journal.batches, (std::vector<std::vector<std::uint64_t>>{{first}, waiting}));
  EXPECT_GE(journal.outcomes, 1);
  EXPECT_LE(journal.outcomes, 5);
  EXPECT_EQ(journal.syncs.load(), 2 + journal.outcomes);
  EXPECT_TRUE(journal.flushed_before_each_sync);
}

// A job dispatched but never seen processing: the same boot keeps every entry
// written, so it never started; after a restart of the computer its later
// entries may have been lost with the power.
TEST(DatabaseJournalTest, ADispatchedJobNeverSeenProcessingIsCancelledOrInterruptedByTheBoot) {
  struct Case {
    const char* name;
    std::optional<std::string> boot;  // nothing: dispatched in this boot
    JobState found;
  };
  const Case cases[] = {
      {"this boot", std::nullopt, JobState::Pending},
      {"another boot", "00000000-0000-0000-0000-000000000000", JobState::Processing},
      {"boot unknown", "", JobState::Processing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = std::filesystem::temp_directory_path() / ("kelbra-dispatch-" + std::to_string(::getpid()));
    std::filesystem::remove(file);
    {
      Database d(file);
      for (std::uint64_t id : {1u, 2u})
        ASSERT_TRUE(d.jobs->record({id, issue("a", 1), JobState::Pending, "", "", "", nullptr, std::nullopt}));
      const std::uint64_t ids[] = {1, 2};
      if (!c.boot)
        ASSERT_TRUE(d.jobs->write({{}, {1, 2}}));
      else
        ASSERT_TRUE(d.desk->write_jobs({}, ids, *c.boot));
      ASSERT_TRUE(d.jobs->record({1, issue("a", 1), JobState::Done, "", "", "", nullptr, std::nullopt}));
    }
    Database d(file);
    const JournalStart s = d.jobs->start(10, "");
    ASSERT_EQ(s.unfinished.size(), 1u);
    EXPECT_EQ(s.unfinished[0].id, 2u);
    EXPECT_EQ(s.unfinished[0].state, c.found);
    EXPECT_EQ(d.jobs->query({}).total, 3u);  // dispatches are no job entries
    d.jobs.reset();
    d.desk.reset();
    for (const char* end : {"", "-wal", "-shm"}) std::filesystem::remove(file.string() + end);
  }
}

TEST(JobTextTest, IsTheJobsJsonWrittenOut) {
  JobSnapshot plain{1, issue("a", 1), JobState::Pending, "2026-12-23T10:00:00.000Z", "", "", nullptr, std::nullopt};
  JobSnapshot odd = plain;
  odd.request.actor = "web:Zo\u00eb \"front\"\n";
  // The length is given so that the string is exactly three bytes, among them a control character
  // that JSON must escape and 0x7f, which it may leave as it is. job_text() has to make the same
  // choice as dump().
  odd.request.reference = std::string("R\x01\x7f", 3);
  odd.request.idempotency_key = "k\\1";
  odd.state = JobState::Error;
  odd.result = Json{{"card", {{"image", "C9"}, {"fields", Json::array({1, 2.5, nullptr, true})}}}};
  odd.error = JobError{-1000, "The encoder answered another command; try again."};
  JobSnapshot done = plain;
  done.state = JobState::Done;
  // An empty object is not the same as the null result in plain, and the text must keep them
  // apart.
  done.result = Json::object();
  for (const JobSnapshot& j : {plain, odd, done}) EXPECT_EQ(job_text(j), to_json(j).dump());
}

TEST(JobTextTest, TimesAreWrittenToTheMillisecondAndReadBack) {
  using namespace std::chrono;
  // The start of the epoch, the last millisecond of a leap day, and a time whose every part needs
  // leading zeros: 9 h 5 min 7 s 40 ms becomes 09:05:07.040.
  const struct {
    sys_days day;
    milliseconds time;
    const char* text;
  } cases[] = {
      {sys_days{1970y / 1 / 1}, 0ms, "1970-01-01T00:00:00.000Z"},
      {sys_days{2024y / 2 / 29}, 23h + 59min + 59s + 999ms, "2024-02-29T23:59:59.999Z"},
      {sys_days{2026y / 12 / 23}, 9h + 5min + 7s + 40ms, "2026-12-23T09:05:07.040Z"},
  };
  for (const auto& c : cases) {
    const system_clock::time_point t = c.day + c.time;
    EXPECT_EQ(utc_text(t), c.text);
    EXPECT_EQ(parse_utc(c.text), t) << c.text;
  }
}

TEST_F(JobServiceTest, EveryStateChangeIsJournalledAndPublishedInOrder) {
  std::vector<std::string> seen;
  std::mutex m;
  auto sub = events_.subscribe([&](const Event& e) {
    const std::lock_guard lock(m);
    if (e.type == "job") seen.push_back(e.data["job"]["state"].get<std::string>());
  });
  executor_.open();
  const auto id = service_->submit(issue("a", 1)).value().job.id;
  // Once the waiter has been answered, all three states must already be published and in the
  // journal. The checks below do not wait any further.
  finished_job(id);
  {
    const std::lock_guard lock(m);
    EXPECT_EQ(seen, (std::vector<std::string>{"pending", "processing", "done"}));
  }
  JournalQuery q;
  q.job = id;
  const JournalPage page = journal_->query(q);
  ASSERT_EQ(page.total, 3u);
  // Newest first.
  EXPECT_EQ(page.entries[0]["job"]["state"], "done");
  EXPECT_EQ(page.entries[0]["job"]["actor"], "pms");
  EXPECT_EQ(page.entries[2]["job"]["state"], "pending");
}

TEST_F(JobServiceTest, ARequestRefusedByAFrontEndIsJournalledOnceAndNeverRun) {
  std::vector<std::string> seen;
  auto sub = events_.subscribe([&](const Event& e) { seen.push_back(e.data["job"]["state"].get<std::string>()); });
  JobRequest r = issue("a", 1);
  r.actor = "mqtt:pms";
  const JobSnapshot j = service_->record_refused(r, {0, "The request's signature does not match; check the key."});
  EXPECT_EQ(j.state, JobState::Error);
  EXPECT_EQ(service_->get(j.id)->error->message, "The request's signature does not match; check the key.");
  EXPECT_EQ(seen, std::vector<std::string>{"error"});
  JournalQuery q;
  q.job = j.id;
  EXPECT_EQ(journal_->query(q).total, 1u);
  executor_.open();
  const auto next = service_->submit(issue("a", 2)).value().job.id;
  // The refused request took a job number of its own, unlike one that submit() refuses.
  EXPECT_EQ(next, j.id + 1);
  finished_job(next);
  EXPECT_EQ(executor_.started_ids(), std::vector<std::uint64_t>{next});
}

class DatabaseJournalQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("kelbra-journal-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
            std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    db_ = std::make_unique<Database>(dir_ / "journal.sqlite");
  }
  void TearDown() override {
    db_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
  std::unique_ptr<Database> db_;
};

TEST_F(DatabaseJournalQueryTest, FiltersByRoomAndFinishedJobs) {
  DatabaseJournal& j = *db_->jobs;
  const JobRequest key{"a", "room_key", {{"room", "0305"}, {"action", "new"}}, "", "web:clerk", ""};
  for (const JobState s : {JobState::Pending, JobState::Processing, JobState::Done})
    ASSERT_TRUE(j.record({1, key, s, "", "", "", nullptr, std::nullopt}));
  ASSERT_TRUE(j.record({2, issue("a", 1), JobState::Done, "", "", "", nullptr, std::nullopt}));
  // A card read names its room in the result.
  JobSnapshot read{3,           {"b", "read_card", Json::object(), "", "pms", ""}, JobState::Done, "", "", "", nullptr,
                   std::nullopt};
  read.result = Json{{"room", "0305"}};
  ASSERT_TRUE(j.record(read));
  JournalQuery q;
  q.room = "0305";
  EXPECT_EQ(j.query(q).total, 4u);
  q.finished_only = true;
  const JournalPage page = j.query(q);
  ASSERT_EQ(page.total, 2u);
  EXPECT_EQ(page.entries[0]["job"]["id"], 3);
  EXPECT_EQ(page.entries[1]["job"]["state"], "done");
  q.room = "0306";
  EXPECT_EQ(j.query(q).total, 0u);
}

TEST_F(DatabaseJournalQueryTest, PagesNewestFirstWithFiltersByOffsetOrCursor) {
  DatabaseJournal& j = *db_->jobs;
  for (std::uint64_t id = 1; id <= 7; ++id)
    ASSERT_TRUE(j.record({id, issue(id % 2 ? "a" : "b", 1), JobState::Done, "", "", "", nullptr, std::nullopt}));
  JournalQuery q;
  q.encoder = "a";
  q.limit = 2;
  q.offset = 1;
  const JournalPage page = j.query(q);
  EXPECT_EQ(page.total, 4u);  // jobs 1, 3, 5, 7
  ASSERT_EQ(page.entries.size(), 2u);
  EXPECT_EQ(page.entries[0]["job"]["id"], 5);
  EXPECT_EQ(page.entries[1]["job"]["id"], 3);
  q.offset = 4;
  EXPECT_TRUE(j.query(q).entries.empty());
  // The cursor reads on from the last entry of a page, whatever came meanwhile.
  q.offset = 0;
  std::vector<int> ids;
  for (int pages = 0; pages < 10; ++pages) {
    const JournalPage p = j.query(q);
    for (const Json& e : p.entries) ids.push_back(e["job"]["id"].get<int>());
    if (p.next == 0) break;
    if (pages == 0) {
      ASSERT_TRUE(j.record({9, issue("a", 1), JobState::Done, "", "", "", nullptr, std::nullopt}));
    }
    q.before = p.next;
  }
  EXPECT_EQ(ids, (std::vector<int>{7, 5, 3, 1}));
}

// Start reads the unfinished jobs, the last finished ones and the keys
// still held, each job as it last stood.
TEST_F(DatabaseJournalQueryTest, StartFindsEachJobAsItLastStood) {
  DatabaseJournal& j = *db_->jobs;
  const auto job = [](std::uint64_t id, JobState s, std::string key, std::string created) {
    JobSnapshot snap{
        id, issue("a", static_cast<int>(id), std::move(key)), s, std::move(created), "", "", nullptr, std::nullopt};
    return snap;
  };
  // 1: an old keyed job; 2: a keyed job inside the window; 3, 4: finished; 5: processing; 6: pending.
  for (const JobState s : {JobState::Pending, JobState::Done}) {
    ASSERT_TRUE(j.record(job(1, s, "old", "2026-01-01T00:00:00.000Z")));
    ASSERT_TRUE(j.record(job(2, s, "kept", "2026-06-01T00:00:00.000Z")));
  }
  ASSERT_TRUE(j.record(job(3, JobState::Error, "", "2026-06-02T00:00:00.000Z")));
  ASSERT_TRUE(j.record(job(4, JobState::Done, "", "2026-06-02T00:00:00.000Z")));
  ASSERT_TRUE(j.record(job(5, JobState::Pending, "", "2026-06-02T00:00:00.000Z")));
  ASSERT_TRUE(j.record(job(5, JobState::Processing, "", "2026-06-02T00:00:00.000Z")));
  ASSERT_TRUE(j.record(job(6, JobState::Pending, "k6", "2026-06-02T00:00:00.000Z")));
  const JournalStart s = j.start(2, "2026-05-01T00:00:00.000Z");
  EXPECT_EQ(s.last_id, 6u);
  const auto ids = [](const std::vector<JobSnapshot>& jobs) {
    std::vector<std::uint64_t> out;
    for (const JobSnapshot& job : jobs) out.push_back(job.id);
    return out;
  };
  EXPECT_EQ(ids(s.unfinished), (std::vector<std::uint64_t>{5, 6}));
  EXPECT_EQ(s.unfinished[0].state, JobState::Processing);
  EXPECT_EQ(ids(s.recent), (std::vector<std::uint64_t>{3, 4}));
  EXPECT_EQ(ids(s.keyed), std::vector<std::uint64_t>{2});
  EXPECT_EQ(s.keyed[0].state, JobState::Done);
}

// An earlier version's job file and the archives it was rolled into: every
// line once (a roll's carried copies of lines an archive holds left out, but
// kept when that archive was deleted), a torn line passed over, the files
// renamed aside so that a second import finds nothing.
TEST_F(DatabaseJournalQueryTest, AnEarlierVersionsJobFileIsImportedOnce) {
  const auto line = [](const char* at, std::uint64_t id, const char* state, bool carried = false) {
    JobSnapshot j{id,
                  issue("a", static_cast<int>(id), "K" + std::to_string(id)),
                  *parse_job_state(state),
                  "2026-12-23T10:00:00.000Z",
                  "",
                  "",
                  nullptr,
                  std::nullopt};
    return std::string(carried ? R"({"carried":true,"at":")" : R"({"at":")") + at + R"(","job":)" + job_text(j) + "}\n";
  };
  std::filesystem::create_directories(dir_ / "state");
  const auto file = dir_ / "state" / "jobs.jsonl";
  // Job 1 ended in a deleted archive: only the carried copy in the kept one is left.
  std::ofstream(dir_ / "state" / "jobs-20261223T110000.000Z.jsonl")
      << line("2026-12-23T10:00:01.000Z", 1, "done", true) << line("2026-12-23T10:30:00.000Z", 2, "pending")
      << line("2026-12-23T10:30:00.000Z", 2, "processing")
      << R"({"at":"2026-12-23T10:30:00.000Z","dispatched":[2],"boot":"another"})"
         "\n"
      << line("2026-12-23T10:30:01.000Z", 2, "done");
  std::ofstream(file) << line("2026-12-23T10:00:01.000Z", 1, "done", true)
                      << line("2026-12-23T10:30:01.000Z", 2, "done", true)
                      << line("2026-12-23T11:00:00.000Z", 3, "pending")
                      << R"({"at":"2026-12-23T11:00:00.000Z","dispatched":[3],"boot":"another"})"
                         "\n"
                      << R"({"at":"2026-12-23T11:00:01.0)"
                         "\n"
                      << line("2026-12-23T11:00:02.000Z", 4, "pending");
  const auto imported = import_job_file(file, *db_->desk);
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ(*imported, 6u);
  const auto entries = all_entries(*db_->jobs);
  std::vector<std::pair<std::string, std::uint64_t>> seen;
  for (const Json& e : entries) seen.emplace_back(e["at"], e["job"]["id"]);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::uint64_t>>{{"2026-12-23T10:00:01.000Z", 1},
                                                                      {"2026-12-23T10:30:00.000Z", 2},
                                                                      {"2026-12-23T10:30:00.000Z", 2},
                                                                      {"2026-12-23T10:30:01.000Z", 2},
                                                                      {"2026-12-23T11:00:00.000Z", 3},
                                                                      {"2026-12-23T11:00:02.000Z", 4}}));
  // Job 3 was dispatched in another boot: it may have been writing; 4 never was.
  const JournalStart start = db_->jobs->start(10, "");
  EXPECT_EQ(start.last_id, 4u);
  ASSERT_EQ(start.unfinished.size(), 2u);
  EXPECT_EQ(start.unfinished[0].state, JobState::Processing);
  EXPECT_EQ(start.unfinished[1].state, JobState::Pending);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "state" / "jobs.jsonl.imported"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "state" / "jobs-20261223T110000.000Z.jsonl.imported"));
  EXPECT_EQ(import_job_file(file, *db_->desk), 0u);
  EXPECT_EQ(all_entries(*db_->jobs).size(), 6u);
}

// The journal is one: a card written at a desk's command line (no job) pages
// beside the service's jobs, newest first, each in the same words, and the
// cursor neither skips nor repeats while both go on writing.
TEST_F(DatabaseJournalQueryTest, DeskEntriesWithoutAJobPageBesideTheJobsInTheSameWords) {
  util::SetClock clock(util::TimeZone::utc(), util::CalendarTime{2027, 3, 28, 9, 0, 0});
  auto desk = desk::Journal::open((dir_ / "one.sqlite").string(), clock).value();
  DatabaseJournal jobs(*desk, clock);
  const auto cli_key = [&](const std::string& room, bool ok) {
    desk::Intent i;
    i.workstation = "front";
    i.operation = "key-new";
    i.room = room;
    i.kind = "guest";
    const auto id = desk->begin(i).value();
    desk::Completion c;
    c.ok = ok;
    if (!ok) c.failure = desk::Failure::NoCard;
    ASSERT_TRUE(desk->complete(id, c));
  };
  const JobRequest key{"a", "room_key", {{"room", "0305"}, {"action", "new"}}, "", "web:clerk", ""};
  // Oldest first: job 1 failed, a CLI key, job 2 done, a CLI key that failed.
  ASSERT_TRUE(jobs.record({1, key, JobState::Error, "", "", "", nullptr, std::nullopt}));
  clock.advance(std::chrono::seconds(1));
  cli_key("0305", true);
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(jobs.record({2, key, JobState::Done, "", "", "", nullptr, std::nullopt}));
  clock.advance(std::chrono::seconds(1));
  cli_key("0306", false);
  clock.advance(std::chrono::seconds(1));

  JournalQuery q;
  const JournalPage all = jobs.query(q);
  ASSERT_EQ(all.total, 4u);
  const auto words = [](const JournalPage& p) {
    std::vector<std::string> out;
    for (const Json& e : p.entries)
      out.push_back((e.contains("entry") ? "cli " : "job ") + e["operation"].get<std::string>() + " " +
                    e["state"].get<std::string>());
    return out;
  };
  EXPECT_EQ(words(all), (std::vector<std::string>{"cli key-new failed", "job key-new done", "cli key-new done",
                                                  "job key-new failed"}));
  EXPECT_EQ(all.entries[2]["entry"]["room"], "0305");
  // A filter in the journal's words, or in the service's older ones, finds both parts alike.
  for (const char* state : {"failed", "error"}) {
    q.state = state;
    EXPECT_EQ(jobs.query(q).total, 2u) << state;
  }
  q.state.reset();
  for (const char* operation : {"key-new", "room_key"}) {
    q.operation = operation;
    EXPECT_EQ(jobs.query(q).total, 4u) << operation;
  }
  q.operation.reset();
  q.room = "0306";
  EXPECT_EQ(words(jobs.query(q)), std::vector<std::string>{"cli key-new failed"});
  q.room.reset();
  q.encoder = "a";  // a desk entry has no encoder of the service's
  EXPECT_EQ(jobs.query(q).total, 2u);
  q.encoder.reset();

  // A page at a time, while both parts are written meanwhile.
  q.limit = 1;
  std::vector<std::string> paged;
  for (int pages = 0; pages < 10; ++pages) {
    const JournalPage p = jobs.query(q);
    for (const auto& w : words(p)) paged.push_back(w);
    if (p.next == 0) break;
    if (pages == 0) {
      ASSERT_TRUE(jobs.record({3, key, JobState::Done, "", "", "", nullptr, std::nullopt}));
      cli_key("0307", true);
    }
    q.before = p.next;
  }
  EXPECT_EQ(paged, words(all));
}

// A job's operation and state in the journal's words, as its desk entry has them.
TEST(JournalVocabulary, AJobIsNamedAsTheDeskNamesIt) {
  struct Case {
    const char* operation;
    Json params;
    const char* word;
  };
  const Case cases[] = {
      {"room_key", {{"action", "new"}}, "key-new"},
      {"room_key", {{"action", "checkout"}}, "key-checkout"},
      {"issue", {{"card", {{"kind", "guest"}}}}, "issue"},
      {"issue", {{"card", {{"kind", "erase"}}}}, "erase"},
      {"read_card", Json::object(), "read"},
      {"init_card", Json::object(), "init"},
      {"download_records", Json::object(), "records"},
  };
  for (const Case& c : cases) {
    const std::string word = desk::journal_operation(c.operation, c.params);
    EXPECT_EQ(word, c.word) << c.operation;
    EXPECT_NE(std::ranges::find(desk::journal_operations(), word), desk::journal_operations().end()) << word;
    EXPECT_FALSE(desk::stored_operations(c.operation).empty()) << c.operation;
  }
  for (const JobState s : {JobState::Pending, JobState::Processing, JobState::Done, JobState::Error,
                           JobState::Cancelled, JobState::Interrupted})
    EXPECT_EQ(desk::stored_state(name_of(s)), desk::journal_state(name_of(s))) << name_of(s);
  EXPECT_EQ(desk::journal_state("error"), "failed");
  EXPECT_FALSE(desk::stored_state("new key"));
}

}  // namespace
}  // namespace kelbra::service
