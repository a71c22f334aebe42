// Where every state change of every job is written before it is reported, so
// that the service finds at start what it was doing when it stopped.
#pragma once

#include "util/clock.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "service/job.hpp"

namespace kelbra::service {

struct JournalQuery {
  std::optional<std::string> encoder, operation, state, actor, reference;
  std::optional<std::string> room;  // params.room of desk operations, result.room of the cards read
  bool finished_only = false;       // one entry per finished job: its last
  std::optional<std::uint64_t> job;
  std::string since, until;  // ISO 8601 UTC prefixes compared as text; "" for no bound
  std::size_t offset = 0;
  std::size_t limit = 50;
};

struct JournalPage {
  std::vector<Json> entries;  // newest first: {"at": ..., "job": {...}}
  std::size_t total = 0;      // entries matching the filters
};

// What the journal held at start.
struct JournalStart {
  std::uint64_t last_id = 0;
  std::vector<JobSnapshot> unfinished;  // last written as pending or processing
  std::vector<JobSnapshot> recent;      // the last finished jobs as they ended, oldest first
  // Finished jobs with an idempotency key created at or after the cutoff
  // start was given, not already in recent, oldest first: their keys must
  // still be answered.
  std::vector<JobSnapshot> keyed;
};

class JobJournal {
 public:
  virtual ~JobJournal() = default;
  // Hands the entry to the system (a killed process loses none); false: it
  // could not be written (the caller refuses or reports the job).
  bool record(const JobSnapshot& job) { return record_text(job_text(job)); }
  virtual bool record_text(const std::string& job) = 0;  // as job_text writes it
  // Entries written together, with one call of the system: job entries (as
  // job_text writes them) and a dispatch of dispatched (none when empty).
  // A dispatch says that these jobs of one encoder's queue (the next to run,
  // in order) may reach their encoder from now on, so that one wait for the
  // disk covers a whole queue rather than each job. A job dispatched but
  // never seen processing is found cancelled at start, unless the computer
  // was restarted since (a power cut may have lost its later entries): then
  // it is reported interrupted. A journal that keeps no dispatches (none is
  // waited for) writes the job entries only.
  struct Lines {
    std::vector<std::string> jobs;
    std::vector<std::uint64_t> dispatched;
  };
  virtual bool write(const Lines& lines);
  // Waits until what was recorded is on the disk itself (a power cut loses
  // none); the service's flusher calls it after a dispatch, and the first of
  // those jobs touches its encoder only once it returned. Callers at the same
  // time share one flush.
  virtual bool sync() { return true; }
  // recent: how many of the last finished jobs to return; keyed_since: the
  // creation time (utc_text) from which keyed jobs are returned as well.
  virtual JournalStart start(std::size_t recent, const std::string& keyed_since) = 0;
  virtual JournalPage query(const JournalQuery& q) = 0;
};

// When the file journal is rolled, and what it keeps.
struct JournalRotation {
  std::uint64_t max_bytes = 64ull << 20;  // the current file is rolled past this; 0: never
  std::size_t keep = 10;                  // archives kept; the oldest beyond are deleted
  // What a rolled file must still give start(): as the service's keep_jobs and key_hours.
  std::size_t keep_jobs = 1000;
  std::chrono::seconds key_window = std::chrono::hours{24};
};

// One JSON line per state change, appended and handed to the system before
// the change is reported. Past rotation.max_bytes the file is rolled: a new
// file starts with copies ("carried") of what start() needs, replaces the
// current one, and the old one is kept beside it as an archive named by the
// time of the roll (jobs-20261223T173000.000Z.jsonl).
class FileJournal : public JobJournal {
 public:
  // clock stamps the entries and names the archives.
  explicit FileJournal(std::filesystem::path file, JournalRotation rotation = {},
                       const util::Clock& clock = util::machine_clock());
  ~FileJournal() override;
  bool record_text(const std::string& job) override;
  // A dispatch line alone.
  bool dispatch(std::span<const std::uint64_t> jobs) { return write({{}, {jobs.begin(), jobs.end()}}); }
  bool write(const Lines& lines) override;
  bool sync() override;
  JournalStart start(std::size_t recent, const std::string& keyed_since) override;
  // Across the archives kept (oldest first) and the current file.
  JournalPage query(const JournalQuery& q) override;
  const std::filesystem::path& file() const { return file_; }
  // Rolls the current file now, whatever its size; false: it could not be
  // (the current file stays and is appended to). A roll past the limit runs
  // by itself on a thread of the journal's own while appending goes on.
  bool roll();
  // The archives kept, oldest first.
  std::vector<std::filesystem::path> archives() const;

 private:
  bool append(const std::string& lines);
  bool roll_locked(std::size_t keep_jobs, const std::string& keyed_since);
  std::uint64_t current_size();
  void roller();

  const util::Clock& clock_;
  std::filesystem::path file_;
  JournalRotation rotation_;
  // One roll (or read of the whole journal) at a time; taken before the others.
  std::mutex roll_mutex_;
  std::size_t carry_jobs_;           // finished jobs a roll carries: the most start() was asked for
  std::chrono::seconds carry_keys_;  // and the longest key window
  std::mutex mutex_;  // appending; never held while waiting for the disk
  std::FILE* out_ = nullptr;
  std::uint64_t size_ = 0;       // of the current file, while out_ is open
  std::uint64_t roll_at_ = 0;    // size past which a roll is asked for
  bool roll_wanted_ = false;
  bool stopping_ = false;
  std::condition_variable roll_asked_;
  std::thread roller_;  // started at the first roll asked for
  std::uint64_t appended_ = 0;  // writes handed to the system
  std::mutex sync_mutex_;       // one flush at a time; the others wait for it
  std::uint64_t synced_ = 0;    // writes known to be on the disk
};

// What tells this boot of the computer from the next: on Linux the kernel's
// boot id, on Windows the time it started (to the second).
std::string boot_identity();
// Whether two boot_identity() texts name the same boot.
bool same_boot(const std::string& a, const std::string& b);

// Whether an entry {"at", "job"} matches the filters of q.
bool matches(const JournalQuery& q, const Json& entry);

}  // namespace kelbra::service
