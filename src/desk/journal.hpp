// The journal: every card written or erased, every card read and every
// opening-record download, in one SQLite database (WAL) that also keeps the
// rooms, the downloaded records and the key service's jobs (their states and
// idempotency keys): the system's one record.
//
// A write is journalled twice: its intent before anything reaches the encoder
// (status "pending", synced to disk) and its outcome after ("done",
// "failed", or "unconfirmed" when the card may hold it but its read-back
// failed or differed; synced with the next intent, or for a job of the key
// service in the commit of the job's outcome). An entry a
// crash left pending is turned "unconfirmed" by the next start (recover()), so
// a card that may exist is never missing from the journal.
//
// One Journal may be shared by threads (its calls are serialised); several
// processes may open the same file at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "desk/error.hpp"
#include "desk/journal_query.hpp"
#include "desk/rooms.hpp"
#include "util/clock.hpp"
#include "util/function_ref.hpp"
#include "kelbra/kelbra.hpp"

struct sqlite3;

namespace kelbra::desk {

// The schema version this build writes; older databases are migrated on open.
inline constexpr int kJournalSchemaVersion = 7;

// Who asked for an operation, for the journal.
struct Job {
  std::string actor = "cli";  // a token's name, "fias", "cli"
  std::string reference;      // an outside reference, e.g. the PMS reservation number
  std::string id;             // the service's job id
  std::string guest{};        // the guest's name a PMS sent (personal data: kept in the journal only, never logged)
  // The key service has put on the disk, in its own journal, that this job
  // may reach the encoder (and flushed this journal before that), so its
  // intent here need not wait for the disk again. Its outcome here goes with
  // the service's next commit, the job's outcome (the service syncs that
  // before it answers).
  bool dispatched = false;
};

// What is about to happen; recorded before the encoder is touched.
struct Intent {
  std::string workstation;
  EncoderKind encoder = EncoderKind::D12;
  std::string operation;  // "key-new", "key-duplicate", "key-extend", "key-checkout", "issue", "erase", "read", ...
  std::string room;
  std::string kind;  // card kind key: "guest", "check-out", ...
  std::optional<LockNumber> lock;
  std::optional<DateTime> begin, end;
  std::string image;  // hex of the image to be written
  Job job;
};

// How it ended.
struct Completion {
  bool ok = false;
  // Not ok, yet the card may hold what was written (its read-back failed or
  // differed): "unconfirmed", and a room key still counts as the room's.
  bool unconfirmed = false;
  bool verified = false;
  std::string image;   // hex; for a read, the image read
  std::string serial;  // hex of the card's serial, when read
  std::string kind;    // for a read: the kind found
  std::optional<Failure> failure;
  std::int32_t driver_result = 0;
  std::string message;
};

struct Entry {
  std::int64_t id = 0;
  // Stored in UTC; read in the hotel's zone with its offset,
  // "2026-12-23T12:30:05+01:00".
  std::string time;       // when the intent was recorded
  std::string completed;  // when the outcome was; empty while pending, or unconfirmed by an interruption
  std::string workstation;
  std::string encoder;  // "d12", "d12c"
  std::string operation;
  std::string room, kind;
  std::optional<LockNumber> lock;
  std::optional<DateTime> begin, end;
  std::string serial, image;
  std::string status;   // "pending", "unconfirmed", "done", "failed"
  std::string failure;  // key_of(Failure) when failed
  std::int32_t driver_result = 0;
  std::string message;
  bool verified = false;
  std::string actor, reference, job, answer;
  std::string guest;  // empty when none was sent
};

struct JournalFilter {
  std::string room{}, operation{}, status{}, actor{}, reference{}, job{}, workstation{};
  // The hotel's wall times, YYYY-MM-DD[Thh:mm[:ss]]; "until 2026-12-23" takes in the whole day.
  std::string since{}, until{};
  std::int64_t after_id = 0;  // paging: entries with a larger id
  std::size_t limit = 1000;
  bool newest_first = false;
};

struct StoredRecord {
  std::int64_t entry = 0;  // the download's journal entry
  std::string room;
  std::string downloaded;  // when, in the hotel's zone with its offset
  std::size_t index = 0;
  std::optional<DateTime> time;
  int seconds = 0;
  std::string record;  // 74 hex digits
};

// One state change of one of the key service's jobs, as it is journalled.
struct JobRow {
  std::uint64_t id = 0;
  std::string at;  // when the change was journalled, UTC text as the service writes it
  std::string state;
  bool finished = false;
  std::string created;  // the job's, UTC text
  std::string encoder, operation, actor, reference, room, idempotency_key;
  std::string job;  // the job as JSON text
};

// A wall time of the hotel, YYYY-MM-DD[Thh[:mm[:ss]]], as a UTC prefix that
// JournalQuery takes: the first second it names, or with until its last
// (until 2026-12-23 takes in the whole day).
std::string history_bound(const std::string& wall, bool until, const util::TimeZone& zone);

struct JobHistoryEntry {
  std::int64_t cursor = 0;  // give it as before (or, paging oldest first, as after) to read on from here
  std::string at;           // UTC text, to the millisecond
  std::string operation, state;
  std::string job;              // the job as JSON text; empty for a desk entry
  std::optional<Entry> card{};  // the desk entry, when no job made it
};

struct JobHistoryPage {
  std::vector<JobHistoryEntry> entries;
  std::size_t total = 0;
};

// Where the jobs stood when the journal was opened, each as its last row's job text.
struct JobsAtStart {
  std::uint64_t last_id = 0;
  struct Unfinished {
    std::string job;
    std::string dispatched_boot;  // the boot it was last dispatched in; "" when never
    bool dispatched = false;
  };
  std::vector<Unfinished> unfinished;
  std::vector<std::string> recent;  // the last finished jobs, oldest first
  std::vector<std::string> keyed;   // finished, keyed, created at or after the cutoff, not in recent, oldest first
};

class Journal {
 public:
  // Creates the file (and its folder's last level) if needed, migrates an
  // older schema; refuses a database written by a newer schema. clock stamps
  // the entries and shows them in its zone; it outlives the journal.
  static DeskResult<std::unique_ptr<Journal>> open(const std::string& path, const util::Clock& clock);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  const std::string& path() const { return path_; }
  const util::Clock& clock() const { return clock_; }
  int schema_version();

  // Pending entries of this workstation whose process is gone become
  // "unconfirmed"; returns them (the caller reports them).
  DeskResult<std::vector<Entry>> recover(const std::string& workstation);

  DeskResult<std::int64_t> begin(const Intent& intent);
  // What was committed without waiting for the disk is on it now.
  DeskResult<void> flush();
  // An operation another journal knew was under way, with no entry here (a
  // power cut took it): recorded as unconfirmed, with the message.
  DeskResult<std::int64_t> record_unconfirmed(const Intent& intent, const std::string& message);
  DeskResult<void> complete(std::int64_t id, const Completion& c);
  // The answer the service sent for the entry's job (JSON text).
  DeskResult<void> set_answer(std::int64_t id, const std::string& answer);
  DeskResult<std::optional<Entry>> entry(std::int64_t id);
  DeskResult<std::vector<Entry>> query(const JournalFilter& filter);

  // The room's current key: its newest guest key written (done or
  // unconfirmed) by key-new, key-duplicate or key-extend, unless a check-out
  // came after it.
  DeskResult<std::optional<Entry>> current_key(const std::string& room);

  // Rooms: an import adds the rooms or replaces the ones of the same number,
  // all in one transaction; replace_all first removes every room.
  DeskResult<std::size_t> import_rooms(std::span<const Room> rooms, bool replace_all);
  DeskResult<std::vector<Room>> rooms();
  DeskResult<std::optional<Room>> room(const std::string& number);

  DeskResult<void> store_records(std::int64_t entry, std::span<const OpeningRecord> records);

  // The key service's jobs. Rows and dispatches (these jobs may reach their
  // encoder from now on, in the boot named) in one commit that does not wait
  // for the disk: flush() does, once for every commit before it.
  DeskResult<void> write_jobs(std::span<const JobRow> rows, std::span<const std::uint64_t> dispatched,
                              const std::string& boot);
  // Rows and dispatches of a service job (Job::id) that go in the commit of
  // its next intent (begin()), one commit for both; synced when sync, else
  // as the intent would be. They wait for it: committed_with_intent says
  // whether they went in, and hands back to the caller what did not.
  void hold_jobs(const std::string& job, std::vector<JobRow> rows, std::vector<std::uint64_t> dispatched,
                 std::string boot, bool sync);
  bool committed_with_intent(const std::string& job);
  // Rows of an earlier version's job file, in their order, and the boot each
  // job was last dispatched in: one transaction, all or nothing. next fills
  // the row and says whether there was one; dispatched is read after the last.
  DeskResult<std::size_t> import_jobs(FunctionRef<bool(JobRow&)> next,
                                      const std::map<std::uint64_t, std::string>& dispatched);
  // Every entry, oldest first, one at a time (no list of them all is held).
  DeskResult<void> each_entry(FunctionRef<void(const Entry&)> f);
  DeskResult<void> each_job_entry(FunctionRef<void(const JobHistoryEntry&)> f);

  // Whether every run that had the file open before this one closed it
  // (the runs of a build before schema 7 count as one that did not): when
  // not, a crash or a power cut ended one, and the file is best checked
  // before anything is written to it.
  bool last_stop_clean() const;
  // SQLite's quick_check on a read-only connection of its own, so the other
  // calls go on meanwhile: a refusal saying what to do when the file is
  // damaged, Failure::Cancelled once stop is requested. A check that passes
  // makes the unclean stops found at open clean ones.
  DeskResult<void> check(std::stop_token stop = {});
  // A consistent copy in a new file (VACUUM INTO), while others go on writing.
  DeskResult<void> backup(const std::string& file);
  struct Removed {
    std::size_t guest_names = 0, entries = 0, job_entries = 0;
  };
  // Guest names older than guest_name_days go, entries older than keep_days
  // (and their records, and the service's finished jobs); 0 keeps them. An
  // entry still pending is never removed.
  DeskResult<Removed> apply_retention(int guest_name_days, int keep_days);
  // recent: how many of the last finished jobs; keyed_since: the creation
  // time (UTC text) from which finished keyed jobs are returned too.
  DeskResult<JobsAtStart> jobs_at_start(std::size_t recent, const std::string& keyed_since);
  DeskResult<JobHistoryPage> job_history(const JournalQuery& query);
  DeskResult<std::vector<StoredRecord>> records(const JournalFilter& filter);

 private:
  struct Impl;
  Journal(std::unique_ptr<Impl> impl, std::string path, const util::Clock& clock);
  std::unique_ptr<Impl> impl_;
  std::string path_;
  const util::Clock& clock_;
};

}  // namespace kelbra::desk
