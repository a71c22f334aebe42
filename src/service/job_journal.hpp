// Where every state change of every job is written before it is reported, so
// that the service finds at start what it was doing when it stopped.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desk/journal.hpp"
#include "service/job.hpp"
#include "util/clock.hpp"

namespace kelbra::service {

// The journal's one query, the desk's and the HTTP journal's alike.
using desk::JournalQuery;

struct JournalPage {
  std::vector<Json> entries;  // newest first: {"at": ..., "job": {...}}
  std::size_t total = 0;      // entries matching the filters; 0 when the query did not count them
  std::int64_t next = 0;      // give as before (or after) for the page after this one; 0 when this is the last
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

// A job's state change as the journal keeps it: the job's text and the
// fields its history is searched by.
desk::JobRow journal_row(const JobSnapshot& job);

class JobJournal {
 public:
  virtual ~JobJournal() = default;
  // Entries written together in one commit: job rows (as journal_row makes
  // them) and a dispatch of dispatched (none when empty). A commit survives
  // a crash of the service; sync() makes it survive a power cut.
  // A dispatch says that these jobs of one encoder's queue (the next to run,
  // in order) may reach their encoder from now on, so that one wait for the
  // disk covers a whole queue rather than each job. A job dispatched but
  // never seen processing is found cancelled at start, unless the computer
  // was restarted since (a power cut may have lost its later entries): then
  // it is reported interrupted.
  struct Lines {
    std::vector<desk::JobRow> jobs;
    std::vector<std::uint64_t> dispatched;
  };
  // false: it could not be written (the caller refuses or reports the job).
  virtual bool write(const Lines& lines) = 0;
  bool record(const JobSnapshot& job) { return write({{journal_row(job)}, {}}); }
  // Lines to go in the commit of the job's next intent, which its executor
  // writes to intents before it touches a card (Executor::intent_journal): a
  // commit fewer. sync: that commit is on the disk before the card is
  // touched. false: not held (intents is not this journal's database), the
  // caller writes them.
  virtual bool hold(std::uint64_t /*job*/, const Lines& /*lines*/, bool /*sync*/, const desk::Journal* /*intents*/) {
    return false;
  }
  // Whether what was held for the job went in with an intent; what did not
  // is let go, for the caller to write.
  virtual bool committed_with_intent(std::uint64_t /*job*/) { return false; }
  // Waits until every commit so far is on the disk itself; callers at the
  // same time share one flush.
  virtual bool sync() = 0;
  // recent: how many of the last finished jobs to return; keyed_since: the
  // creation time (utc_text) from which keyed jobs are returned as well.
  virtual JournalStart start(std::size_t recent, const std::string& keyed_since) = 0;
  virtual JournalPage query(const JournalQuery& q) = 0;
};

// The jobs in the system's one database, beside the desk's entries. One
// writer at a time: the first caller to find none writes, and what the
// encoders' workers and the requests hand over meanwhile is committed
// together by the next of them. A flush covers every commit before it and
// holds up none meanwhile, so concurrent jobs share their waits for the disk.
class DatabaseJournal : public JobJournal {
 public:
  // clock stamps the entries; both outlive the journal.
  DatabaseJournal(desk::Journal& database, const util::Clock& clock);
  ~DatabaseJournal() override;
  DatabaseJournal(const DatabaseJournal&) = delete;
  DatabaseJournal& operator=(const DatabaseJournal&) = delete;

  bool write(const Lines& lines) override;
  bool sync() override;
  bool hold(std::uint64_t job, const Lines& lines, bool sync, const desk::Journal* intents) override;
  bool committed_with_intent(std::uint64_t job) override;
  JournalStart start(std::size_t recent, const std::string& keyed_since) override;
  JournalPage query(const JournalQuery& q) override;
  desk::Journal& database() { return database_; }

 private:
  struct Ticket;
  bool handed(Ticket& ticket);
  bool commit(const std::vector<Ticket*>& batch);

  desk::Journal& database_;
  const util::Clock& clock_;
  std::mutex mutex_;
  std::condition_variable done_;
  std::vector<Ticket*> queue_;
  bool writing_ = false;
};

// Imports the job file of an earlier version (jobs.jsonl and the archives it
// was rolled into) into the database, all in one commit, and renames each
// file aside (FILE.imported) once it is in, so that it is read once. Nothing
// to do when there is no such file: 0. The error says what to do.
std::expected<std::size_t, std::string> import_job_file(const std::filesystem::path& file, desk::Journal& database);

}  // namespace kelbra::service
