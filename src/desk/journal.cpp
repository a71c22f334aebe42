#include "desk/journal.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <utility>

#include "desk/clock.hpp"
#include "desk/vocabulary.hpp"
#include "util/platform.hpp"
#include "util/utf8.hpp"

namespace kelbra::desk {

namespace {

// Schema migrations: entry n takes a database from version n to n + 1.
constexpr const char* kMigrations[] = {
    R"sql(
CREATE TABLE rooms(
  number TEXT PRIMARY KEY,
  lock TEXT NOT NULL UNIQUE,
  building TEXT NOT NULL DEFAULT '',
  floor TEXT NOT NULL DEFAULT '');
CREATE TABLE entries(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  time TEXT NOT NULL,
  completed TEXT NOT NULL DEFAULT '',
  workstation TEXT NOT NULL,
  encoder TEXT NOT NULL,
  operation TEXT NOT NULL,
  room TEXT NOT NULL DEFAULT '',
  kind TEXT NOT NULL DEFAULT '',
  lock TEXT NOT NULL DEFAULT '',
  begin TEXT NOT NULL DEFAULT '',
  end TEXT NOT NULL DEFAULT '',
  serial TEXT NOT NULL DEFAULT '',
  image TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL CHECK (status IN ('pending', 'unconfirmed', 'done', 'failed')),
  failure TEXT NOT NULL DEFAULT '',
  driver_result INTEGER NOT NULL DEFAULT 0,
  message TEXT NOT NULL DEFAULT '',
  verified INTEGER NOT NULL DEFAULT 0,
  actor TEXT NOT NULL DEFAULT '',
  reference TEXT NOT NULL DEFAULT '',
  job TEXT NOT NULL DEFAULT '',
  answer TEXT NOT NULL DEFAULT '',
  pid INTEGER NOT NULL DEFAULT 0);
CREATE INDEX entries_by_room ON entries(room, id);
CREATE INDEX entries_by_status ON entries(status);
CREATE TABLE records(
  id INTEGER PRIMARY KEY,
  entry INTEGER NOT NULL REFERENCES entries(id),
  idx INTEGER NOT NULL,
  time TEXT NOT NULL DEFAULT '',
  seconds INTEGER NOT NULL DEFAULT 0,
  record TEXT NOT NULL);
CREATE INDEX records_by_entry ON records(entry);
)sql",
    // The guest's name a PMS sent with a key, so a key read can name the guest;
    // NULL where none was sent (and for every entry before this version).
    "ALTER TABLE entries ADD COLUMN guest TEXT;",
    // Stamps in UTC from here on. Earlier ones were this machine's local time
    // without an offset: SQLite's 'utc' turns them with the machine's own
    // zone rules (a repeated fall-back hour is ambiguous; a stamp that does
    // not parse is kept as it was).
    R"sql(
UPDATE entries SET
  time = COALESCE(strftime('%Y-%m-%dT%H:%M:%SZ', time, 'utc'), time),
  completed = CASE completed WHEN '' THEN '' ELSE COALESCE(strftime('%Y-%m-%dT%H:%M:%SZ', completed, 'utc'), completed) END;
)sql",
    // The key service's jobs join the record: every state change (job_history)
    // and where each job stands (jobs, pointing at its last change), so that a
    // start reads only the unfinished jobs and the keys still held.
    R"sql(
CREATE TABLE job_history(
  seq INTEGER PRIMARY KEY,
  at TEXT NOT NULL,
  job INTEGER NOT NULL,
  state TEXT NOT NULL,
  finished INTEGER NOT NULL,
  encoder TEXT NOT NULL DEFAULT '',
  operation TEXT NOT NULL DEFAULT '',
  actor TEXT NOT NULL DEFAULT '',
  reference TEXT NOT NULL DEFAULT '',
  room TEXT NOT NULL DEFAULT '',
  entry TEXT NOT NULL);
CREATE INDEX job_history_by_job ON job_history(job, seq);
CREATE INDEX job_history_by_room ON job_history(room, seq);
CREATE INDEX job_history_by_reference ON job_history(reference, seq);
CREATE INDEX job_history_by_actor ON job_history(actor, seq);
CREATE INDEX job_history_by_state ON job_history(state, seq);
CREATE INDEX job_history_by_operation ON job_history(operation, seq);
CREATE INDEX job_history_by_encoder ON job_history(encoder, seq);
CREATE INDEX job_history_by_at ON job_history(at);
CREATE INDEX job_history_finished ON job_history(finished, seq);
CREATE TABLE jobs(
  id INTEGER PRIMARY KEY,
  finished INTEGER NOT NULL,
  created TEXT NOT NULL,
  keyed INTEGER NOT NULL,
  last INTEGER NOT NULL REFERENCES job_history(seq),
  dispatched TEXT);
CREATE INDEX jobs_unfinished ON jobs(id) WHERE finished = 0;
CREATE INDEX jobs_keyed ON jobs(created) WHERE keyed = 1 AND finished = 1;
CREATE INDEX jobs_finished ON jobs(id) WHERE finished = 1;
CREATE INDEX entries_by_time ON entries(time);
CREATE INDEX entries_by_reference ON entries(reference, id);
)sql",
    // The jobs' rows in the journal's words, as the desk's entries have them
    // (desk/vocabulary.hpp): a job's state "error" is "failed", room_key with
    // its action key-new, ...; the job's own text keeps the service's words.
    // The cards written without the service (job '') get an index of their own.
    R"sql(
UPDATE job_history SET state = 'failed' WHERE state = 'error';
UPDATE job_history SET operation = CASE operation
  WHEN 'room_key' THEN 'key-' || COALESCE(json_extract(entry, '$.params.action'), '')
  WHEN 'issue' THEN CASE json_extract(entry, '$.params.card.kind') WHEN 'erase' THEN 'erase' ELSE 'issue' END
  WHEN 'read_card' THEN 'read'
  WHEN 'init_card' THEN 'init'
  WHEN 'download_records' THEN 'records'
  ELSE operation END
WHERE operation IN ('room_key', 'issue', 'read_card', 'init_card', 'download_records');
CREATE INDEX entries_without_job ON entries(id) WHERE job = '';
)sql",
    // Fewer index entries a job: the rows that end a job are a third of the
    // history, so only they are in its index of finished rows; the start
    // reads the last finished jobs newest first by the table's own order
    // (the unfinished ones between are few), so that index goes.
    R"sql(
DROP INDEX job_history_finished;
CREATE INDEX job_history_finished ON job_history(seq) WHERE finished = 1;
DROP INDEX jobs_finished;
)sql",
    // Who has the file open: each open adds a row, its clean close removes
    // it. A row whose process is gone is a run that ended without closing
    // (a crash, a power cut), after which damage is likeliest.
    "CREATE TABLE openers(id INTEGER PRIMARY KEY, pid INTEGER NOT NULL, boot TEXT NOT NULL, process TEXT NOT NULL);",
};
static_assert(std::size(kMigrations) == kJournalSchemaVersion);
constexpr int kOpenersSchema = 7;  // the first with openers

// Limits both SQLite's own wait for a lock and the retries in exec_when_free().
constexpr int kBusyTimeoutMs = 10000;

// The order is a contract with entry_of(), which reads these columns by position, 0 (id) to 22
// (guest). recover() appends pid as column 23, so a column added here moves that index too.
constexpr const char* kEntryColumns =
    "id, time, completed, workstation, encoder, operation, room, kind, lock, begin, end, serial, image, status, "
    "failure, driver_result, message, verified, actor, reference, job, answer, guest";

std::string text_of(const std::optional<DateTime>& t) { return t ? t->iso() : ""; }

// A stored UTC stamp as the hotel's wall time with its offset.
std::string shown(const std::string& stored, const util::TimeZone& zone) {
  const auto t = util::parse_utc_iso(stored);
  return t ? zone.iso(*t) : stored;
}

// The UTC stamp where a filter's wall time YYYY-MM-DD[Thh[:mm[:ss]]] starts
// (or, for an end, where the day, hour, minute or second it names is over).
std::string stored_bound(const std::string& wall, bool end, const util::TimeZone& zone) {
  util::CalendarTime t{0, 0, 0, 0, 0, 0};
  const int fields =
      std::sscanf(wall.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &t.year, &t.month, &t.day, &t.hour, &t.minute, &t.second);
  if (fields < 3) return wall;
  util::Instant at = zone.instant(t);
  if (end) {
    // The next day at the same wall time, not 24 hours: a day may have 23 or 25.
    if (fields == 3) {
      const std::chrono::year_month_day next{
          std::chrono::sys_days{std::chrono::year_month_day{std::chrono::year{t.year},
                                                            std::chrono::month{static_cast<unsigned>(t.month)},
                                                            std::chrono::day{static_cast<unsigned>(t.day)}}} +
          std::chrono::days{1}};
      at = zone.instant({static_cast<int>(next.year()), static_cast<int>(static_cast<unsigned>(next.month())),
                         static_cast<int>(static_cast<unsigned>(next.day())), 0, 0, 0});
    } else {
      at += fields == 4 ? std::chrono::seconds{3600} : fields == 5 ? std::chrono::seconds{60} : std::chrono::seconds{1};
    }
  }
  return util::utc_iso(at);
}
}  // namespace

std::string history_bound(const std::string& wall, bool until, const util::TimeZone& zone) {
  if (wall.empty()) return "";
  std::string bound = stored_bound(wall, until, zone);
  // Without its "Z" a second is a prefix of its milliseconds; until's bound
  // is the first second after the period, so the one before it.
  if (const auto at = util::parse_utc_iso(bound); until && at) bound = util::utc_iso(*at - std::chrono::seconds{1});
  if (bound.ends_with('Z')) bound.pop_back();
  return bound;
}

namespace {

std::string text_of(const std::optional<LockNumber>& l) { return l ? l->text() : ""; }

// Tells this process's opens from those of an earlier process that had the
// same id.
const std::string& process_token() {
  static const std::string token = [] {
    std::random_device random;
    const std::uint64_t n = (std::uint64_t{random()} << 32) | random();
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(n));
    return std::string(text);
  }();
  return token;
}

// Whether the open an openers row records may still be under way.
bool opener_alive(std::int64_t pid, const std::string& boot, const std::string& process) {
  static const std::string this_boot = util::boot_identity();
  const bool this_pid = pid == util::current_process_id();
  if (this_pid && process == process_token()) return true;  // a fork keeps the token, not the id
  if (!util::same_boot(boot, this_boot)) return false;      // the computer was restarted since
  return !this_pid && util::process_alive(pid);
}

// One prepared statement; binds by position from 1.
class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql) {
    rc_ = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr);
  }
  // One of the connection's kept statements (Journal::Impl::kept): reset for
  // its next use, not finalized.
  explicit Statement(sqlite3_stmt* kept) : stmt_(kept), rc_(kept ? SQLITE_OK : SQLITE_ERROR), kept_(true) {}
  ~Statement() {
    if (!kept_) {
      sqlite3_finalize(stmt_);
    } else if (stmt_) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return rc_ == SQLITE_OK || rc_ == SQLITE_ROW || rc_ == SQLITE_DONE; }
  Statement& bind(const std::string& v) {
    if (ok()) rc_ = sqlite3_bind_text(stmt_, ++n_, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& bind(std::int64_t v) {
    if (ok()) rc_ = sqlite3_bind_int64(stmt_, ++n_, v);
    return *this;
  }
  // SQLITE_ROW or SQLITE_DONE; anything else is an error.
  int step() {
    if (!ok()) return rc_;
    rc_ = sqlite3_step(stmt_);
    return rc_;
  }
  // Entries from before texts were checked may hold other bytes: they read
  // as U+FFFD.
  std::string text(int col) const {
    const auto* p = sqlite3_column_text(stmt_, col);
    if (!p) return {};
    const std::string_view t(reinterpret_cast<const char*>(p),
                             static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
    return util::is_utf8(t) ? std::string(t) : util::utf8_replacing(t);
  }
  std::int64_t integer(int col) const { return sqlite3_column_int64(stmt_, col); }
  // For the next row of the same statement.
  void reset() {
    if (!ok()) return;
    sqlite3_reset(stmt_);
    rc_ = SQLITE_OK;
    n_ = 0;
  }
  int rc() const { return rc_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_OK;
  int n_ = 0;
  bool kept_ = false;
};

Entry entry_of(const Statement& s, const util::TimeZone& zone) {
  Entry e;
  e.id = s.integer(0);
  e.time = shown(s.text(1), zone);
  e.completed = shown(s.text(2), zone);
  e.workstation = s.text(3);
  e.encoder = s.text(4);
  e.operation = s.text(5);
  e.room = s.text(6);
  e.kind = s.text(7);
  if (auto l = LockNumber::parse(s.text(8))) e.lock = *l;
  if (auto b = DateTime::parse(s.text(9))) e.begin = *b;
  if (auto t = DateTime::parse(s.text(10))) e.end = *t;
  e.serial = s.text(11);
  e.image = s.text(12);
  e.status = s.text(13);
  e.failure = s.text(14);
  e.driver_result = static_cast<std::int32_t>(s.integer(15));
  e.message = s.text(16);
  e.verified = s.integer(17) != 0;
  e.actor = s.text(18);
  e.reference = s.text(19);
  e.job = s.text(20);
  e.answer = s.text(21);
  e.guest = s.text(22);
  return e;
}

}  // namespace

// synchronous=NORMAL for one commit, FULL again after it.
class Relaxed {
 public:
  // The setting belongs to the whole connection, so an object of this class must live inside the
  // mutex: otherwise another thread's begin() could commit without its sync. SQLite refuses to
  // change it within a transaction, so it also has to be created outside one.
  explicit Relaxed(sqlite3* db) : db_(db) { sqlite3_exec(db_, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr); }
  ~Relaxed() { sqlite3_exec(db_, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr); }
  Relaxed(const Relaxed&) = delete;
  Relaxed& operator=(const Relaxed&) = delete;

 private:
  sqlite3* db_;
};

// Copies the write-ahead log into the database on a thread and connection of
// its own, so that no commit waits for a checkpoint's writes and syncs (SQLite
// runs one inside the commit that fills the log). A passive checkpoint takes
// no lock a writer needs; the next commit after a complete one starts the log
// over, so it stays small.
class Checkpointer {
 public:
  // Checkpoints run once the log holds this many pages (SQLite's default).
  static constexpr int kLogPages = 1000;
  static constexpr int kBehindPages = 8 * kLogPages;

  Checkpointer(sqlite3* writer, const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
      sqlite3_close_v2(db_);
      db_ = nullptr;
      return;  // the writer's own checkpoints go on
    }
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    sqlite3_exec(db_, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
    thread_ = std::thread([this] { run(); });
    writer_ = writer;
    sqlite3_wal_hook(writer_, &Checkpointer::committed, this);
  }
  ~Checkpointer() {
    if (writer_) sqlite3_wal_hook(writer_, nullptr, nullptr);
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
    sqlite3_close_v2(db_);
  }
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

 private:
  static int committed(void* self, sqlite3* writer, const char*, int pages) {
    auto* c = static_cast<Checkpointer*>(self);
    // Writes without a pause leave the thread's checkpoints behind, and the
    // log starts over only once one has caught up: past this, the writer
    // waits for the thread's checkpoint and makes one itself that starts the
    // log over (waiting for readers, the busy timeout), so the log stays
    // bounded however busy the machine is.
    if (pages >= kBehindPages) {
      const std::lock_guard checkpointing(c->checkpointing_);
      sqlite3_wal_checkpoint_v2(writer, "main", SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
      return SQLITE_OK;
    }
    if (pages >= kLogPages) {
      {
        const std::lock_guard lock(c->mutex_);
        c->due_ = true;
      }
      c->wake_.notify_one();
    }
    return SQLITE_OK;
  }
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || due_; });
      if (stopping_) return;
      due_ = false;
      lock.unlock();
      // A failed one (busy, a full disk) is tried again at the next commit.
      {
        const std::lock_guard checkpointing(checkpointing_);
        sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      }
      lock.lock();
    }
  }

  sqlite3* writer_ = nullptr;
  sqlite3* db_ = nullptr;
  std::mutex mutex_;
  std::mutex checkpointing_;  // held by whichever connection checkpoints
  std::condition_variable wake_;
  bool due_ = false, stopping_ = false;
  std::thread thread_;
};

struct Journal::Impl {
  explicit Impl(const util::Clock& c) : clock(c) {}
  const util::Clock& clock;
  sqlite3* db = nullptr;
  std::unique_ptr<Checkpointer> checkpointer;
  std::mutex mutex;
  std::int64_t pid = util::current_process_id();
  std::int64_t flushed_changes = -1;  // sqlite3_total_changes64 at the last flush
  util::FlushHandle log;              // the write-ahead log, for flush()
  // The statements of every job's writes, prepared once: parsing them again
  // for each commit was a good part of its time.
  // Keyed by the text's address: only for SQL of static storage.
  std::map<const char*, sqlite3_stmt*> kept_statements;
  sqlite3_stmt* kept(const char* sql) {
    if (const auto it = kept_statements.find(sql); it != kept_statements.end()) return it->second;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return nullptr;  // prepared again the next time
    }
    kept_statements.emplace(sql, stmt);
    return stmt;
  }

  // Rows of service jobs waiting for their job's intent (hold_jobs).
  struct HeldJobs {
    std::vector<JobRow> rows;
    std::vector<std::uint64_t> dispatched;
    std::string boot;
    bool sync = false;
  };
  std::map<std::string, HeldJobs> held_jobs;
  // Outcomes of entries begun for dispatched service jobs: they go with the
  // next commit, which is the job's own outcome unless another comes first.
  struct HeldOutcome {
    std::int64_t id = 0;
    Completion completion;
    std::string at;
  };
  std::vector<HeldOutcome> held_outcomes;
  std::set<std::int64_t> outcome_with_job;

  std::int64_t opener = 0;  // this open's row of openers
  // Rows of openers whose runs ended without closing the file, found at open.
  std::vector<std::int64_t> unclean_openers;

  bool write_held_jobs(const HeldJobs& held);
  bool write_outcome(const HeldOutcome& outcome);
  bool write_held_outcomes() {
    for (const HeldOutcome& h : held_outcomes)
      if (!write_outcome(h)) return false;
    return true;
  }
  // body in one commit with the outcomes held; alone (its statement commits
  // itself) when none are.
  template <typename F>
  auto with_held(std::string_view doing, F&& body) -> decltype(body()) {
    if (held_outcomes.empty()) return body();
    auto result = transaction(doing, [&]() -> decltype(body()) {
      if (!write_held_outcomes()) return error(doing);
      return body();
    });
    if (result) held_outcomes.clear();
    return result;
  }
  // A reader sees the outcomes held so far (a job of several keys reads the
  // room's current key after each); when they cannot be written, as before.
  void settle() {
    if (held_outcomes.empty()) return;
    const Relaxed relaxed(db);
    (void)with_held("record the outcome of the operation", [] { return DeskResult<void>{}; });
  }

  ~Impl() {
    settle();
    if (opener != 0) {
      // Not synced: should a power cut keep the row, the next start only checks the file first.
      const Relaxed relaxed(db);
      Statement closed(db, "DELETE FROM openers WHERE id = ?");
      (void)closed.bind(opener).step();
    }
    for (const auto& [sql, stmt] : kept_statements) sqlite3_finalize(stmt);
    checkpointer.reset();
    log.close();  // before SQLite, which removes the log as its last connection ends
    sqlite3_close_v2(db);
  }

  DeskResult<std::int64_t> insert(const Intent& i, const char* status, const std::string& message);

  // No driver answered: driver_result stays 0, SQLite's own code goes in the sentence.
  std::unexpected<DeskError> error(std::string_view doing) const {
    return fail(Failure::Journal,
                "the journal could not " + std::string(doing) + " (" + sqlite3_errmsg(db) + ", SQLite code " +
                    std::to_string(sqlite3_extended_errcode(db)) +
                    "); check that its file is on a local disk with space left and that no other program holds it");
  }

  // One string may hold several statements, as the first migration does; they run in order up to
  // the first failure.
  DeskResult<void> exec(const char* sql, std::string_view doing) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return error(doing);
    return {};
  }

  // Switching a new file to WAL needs it to itself for a moment, and SQLite
  // does not wait for that (no busy handler): another process opening it at
  // the same time makes it retry, for as long as the busy timeout.
  DeskResult<void> exec_when_free(const char* sql, std::string_view doing) {
    // A steady clock keeps the limit right when the wall clock is adjusted.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
    while (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
      // Only a lock held elsewhere is worth another try; other errors are returned at once.
      if ((sqlite3_errcode(db) != SQLITE_BUSY && sqlite3_errcode(db) != SQLITE_LOCKED) ||
          std::chrono::steady_clock::now() > deadline)
        return error(doing);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return {};
  }

  // Runs body inside BEGIN IMMEDIATE ... COMMIT, so writers of other
  // processes wait for each other instead of failing halfway.
  template <typename F>
  auto transaction(std::string_view doing, F&& body) -> decltype(body()) {
    if (auto b = exec("BEGIN IMMEDIATE", doing); !b) return std::unexpected(b.error());
    // The body reports failure through its result, and a failed result undoes everything it wrote.
    // It must run its statements on this connection and must not take the mutex again.
    auto result = body();
    if (!result) {
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      return result;
    }
    if (auto c = exec("COMMIT", doing); !c) {
      // A failed COMMIT can leave the transaction open, and the next BEGIN would then be refused.
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      return std::unexpected(c.error());
    }
    return result;
  }

  DeskResult<std::vector<Entry>> entries(Statement& s, std::string_view doing) {
    std::vector<Entry> out;
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) out.push_back(entry_of(s, clock.zone()));
    if (rc != SQLITE_DONE) return error(doing);
    return out;
  }
};

Journal::Journal(std::unique_ptr<Impl> impl, std::string path, const util::Clock& clock)
    : impl_(std::move(impl)), path_(std::move(path)), clock_(clock) {}
Journal::~Journal() = default;

DeskResult<std::unique_ptr<Journal>> Journal::open(const std::string& path, const util::Clock& clock) {
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  util::make_private_folder(folder, ec);
  // Guest names and card images: the owner's alone. SQLite gives the -wal and
  // -shm files the mode of the database.
  util::create_private(path);
  auto impl = std::make_unique<Impl>(clock);
  if (sqlite3_open_v2(path.c_str(), &impl->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    const std::string why = impl->db ? sqlite3_errmsg(impl->db) : "out of memory";
    return fail(Failure::Journal, "the journal " + path + " could not be opened (" + why +
                                      "); check the [journal] path of the configuration and the folder's permissions");
  }
  sqlite3_busy_timeout(impl->db, kBusyTimeoutMs);
  sqlite3_extended_result_codes(impl->db, 1);
  // WAL lets readers and one writer of several processes work at once;
  // synchronous=FULL syncs every commit, so a journalled intent survives a
  // power cut as well as a crash.
  for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL", "PRAGMA foreign_keys=ON"})
    if (auto r = impl->exec_when_free(pragma, "be set up"); !r) return std::unexpected(r.error());

  auto version = [&]() -> DeskResult<int> {
    Statement s(impl->db, "PRAGMA user_version");
    if (s.step() != SQLITE_ROW) return impl->error("read its schema version");
    return static_cast<int>(s.integer(0));
  };
  // This open's row need not wait for the disk: it is there before anything
  // else this run writes is, as a later synced commit or checkpoint takes it.
  std::optional<Relaxed> relaxed(std::in_place, impl->db);
  auto migrated = impl->transaction("migrate its schema", [&]() -> DeskResult<void> {
    auto v = version();
    if (!v) return std::unexpected(v.error());
    if (*v > kJournalSchemaVersion)
      return fail(Failure::Journal, "the journal " + path + " has schema version " + std::to_string(*v) +
                                        ", written by a newer kelbra; this one knows up to " +
                                        std::to_string(kJournalSchemaVersion) + ": update kelbra on this workstation");
    for (int n = *v; n < kJournalSchemaVersion; ++n) {
      if (auto r = impl->exec(kMigrations[n], "migrate its schema"); !r) return r;
      const std::string set = "PRAGMA user_version=" + std::to_string(n + 1);
      if (auto r = impl->exec(set.c_str(), "migrate its schema"); !r) return r;
    }
    // The runs of a build before openers left no trace: they count as one
    // that ended without closing, until a check.
    if (*v > 0 && *v < kOpenersSchema &&
        !impl->exec("INSERT INTO openers(pid, boot, process) VALUES (0, '', 'an older build')", "migrate its schema"))
      return impl->error("migrate its schema");
    Statement openers(impl->db, "SELECT id, pid, boot, process FROM openers");
    int rc;
    while ((rc = openers.step()) == SQLITE_ROW)
      if (!opener_alive(openers.integer(1), openers.text(2), openers.text(3)))
        impl->unclean_openers.push_back(openers.integer(0));
    if (rc != SQLITE_DONE) return impl->error("read who has it open");
    Statement opened(impl->db, "INSERT INTO openers(pid, boot, process) VALUES (?, ?, ?)");
    if (opened.bind(util::current_process_id()).bind(util::boot_identity()).bind(process_token()).step() != SQLITE_DONE)
      return impl->error("record that it is open");
    impl->opener = sqlite3_last_insert_rowid(impl->db);
    return {};
  });
  relaxed.reset();
  if (!migrated) return std::unexpected(migrated.error());
  impl->checkpointer = std::make_unique<Checkpointer>(impl->db, path);
  return std::unique_ptr<Journal>(new Journal(std::move(impl), path, clock));
}

// Returns -1 when the version cannot be read.
int Journal::schema_version() {
  std::lock_guard lock(impl_->mutex);
  Statement s(impl_->db, "PRAGMA user_version");
  return s.step() == SQLITE_ROW ? static_cast<int>(s.integer(0)) : -1;
}

DeskResult<std::vector<Entry>> Journal::recover(const std::string& workstation) {
  std::lock_guard lock(impl_->mutex);
  return impl_->transaction("look for interrupted operations", [&]() -> DeskResult<std::vector<Entry>> {
    Statement s(impl_->db, std::string("SELECT ") + kEntryColumns +
                               ", pid FROM entries WHERE status = 'pending' AND workstation = ? ORDER BY id");
    s.bind(workstation);
    std::vector<Entry> found;
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) {
      if (util::process_alive(s.integer(23))) continue;  // still running: its own outcome will come
      Entry e = entry_of(s, impl_->clock.zone());
      e.status = "unconfirmed";
      found.push_back(std::move(e));
    }
    if (rc != SQLITE_DONE) return impl_->error("look for interrupted operations");
    for (const Entry& e : found) {
      Statement u(impl_->db, "UPDATE entries SET status = 'unconfirmed' WHERE id = ?");
      if (u.bind(e.id).step() != SQLITE_DONE) return impl_->error("mark an interrupted operation");
    }
    return found;
  });
}

DeskResult<std::int64_t> Journal::begin(const Intent& i) {
  std::lock_guard lock(impl_->mutex);
  const auto held = i.job.id.empty() ? impl_->held_jobs.end() : impl_->held_jobs.find(i.job.id);
  const bool holding = held != impl_->held_jobs.end();
  const bool sync = !i.job.dispatched || (holding && held->second.sync);
  std::optional<Relaxed> relaxed;
  if (!sync) relaxed.emplace(impl_->db);
  constexpr std::string_view kDoing = "record the operation before it starts";
  auto id = !holding ? impl_->with_held(kDoing, [&] { return impl_->insert(i, "pending", ""); })
                     : impl_->transaction(kDoing, [&]() -> DeskResult<std::int64_t> {
                         if (!impl_->write_held_outcomes() || !impl_->write_held_jobs(held->second))
                           return impl_->error(kDoing);
                         return impl_->insert(i, "pending", "");
                       });
  if (!id) return id;
  if (holding) {
    impl_->held_outcomes.clear();
    impl_->held_jobs.erase(held);
  }
  // A synced commit puts every one before it on the disk too.
  if (sync) impl_->flushed_changes = sqlite3_total_changes64(impl_->db);
  if (i.job.dispatched) impl_->outcome_with_job.insert(*id);
  return id;
}

void Journal::hold_jobs(const std::string& job, std::vector<JobRow> rows, std::vector<std::uint64_t> dispatched,
                        std::string boot, bool sync) {
  std::lock_guard lock(impl_->mutex);
  impl_->held_jobs[job] = {std::move(rows), std::move(dispatched), std::move(boot), sync};
}

bool Journal::committed_with_intent(const std::string& job) {
  std::lock_guard lock(impl_->mutex);
  return impl_->held_jobs.erase(job) == 0;
}

DeskResult<std::int64_t> Journal::record_unconfirmed(const Intent& i, const std::string& message) {
  std::lock_guard lock(impl_->mutex);
  return impl_->with_held("record the operation", [&] { return impl_->insert(i, "unconfirmed", message); });
}

DeskResult<void> Journal::flush() {
  std::int64_t changes = 0;
  bool opened = false;
  {
    std::lock_guard lock(impl_->mutex);
    // Nothing changed on this connection since the last flush: nothing to wait for.
    changes = sqlite3_total_changes64(impl_->db);
    if (changes == impl_->flushed_changes) return {};
    sqlite3_file* wal = nullptr;
    if (sqlite3_file_control(impl_->db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &wal) != SQLITE_OK)
      return impl_->error("reach its write-ahead log");
    // No log open yet: nothing was committed since it was opened.
    if (!wal || !wal->pMethods) return {};
    // A handle of our own on the same log: the wait for the disk below
    // holds no lock, so commits go on meanwhile (the next flush covers them).
    opened = impl_->log.open(path_ + "-wal");
  }
  if (!opened || !impl_->log.flush()) {
    std::lock_guard lock(impl_->mutex);
    return impl_->error("write its log to the disk");
  }
  std::lock_guard lock(impl_->mutex);
  impl_->flushed_changes = std::max(impl_->flushed_changes, changes);
  return {};
}

DeskResult<std::int64_t> Journal::Impl::insert(const Intent& i, const char* status, const std::string& message) {
  // Whoever reads the journal (the tool, the service's JSON) gets UTF-8:
  // other text is refused before the encoder is touched.
  const std::pair<const char*, const std::string*> texts[] = {{"workstation name", &i.workstation},
                                                              {"room", &i.room},
                                                              {"actor", &i.job.actor},
                                                              {"reference", &i.job.reference},
                                                              {"guest's name", &i.job.guest},
                                                              {"message", &message}};
  for (const auto& [what, text] : texts)
    if (!util::is_utf8(*text))
      return fail(Failure::Refused, std::string("the ") + what +
                                        " is not UTF-8 text; give it as UTF-8 (a PMS or spreadsheet may need to be "
                                        "set to send UTF-8)");
  static constexpr const char* kInsert =
      "INSERT INTO entries(time, workstation, encoder, operation, room, kind, lock, begin, end, image, status, "
      "actor, reference, job, pid, guest, message) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
      "NULLIF(?, ''), ?)";
  Statement s(kept(kInsert));
  s.bind(util::utc_iso(clock.now()))
      .bind(i.workstation)
      .bind(std::string(name_of(i.encoder)))
      .bind(i.operation)
      .bind(i.room)
      .bind(i.kind)
      .bind(text_of(i.lock))
      .bind(text_of(i.begin))
      .bind(text_of(i.end))
      .bind(i.image)
      .bind(std::string(status))
      .bind(i.job.actor)
      .bind(i.job.reference)
      .bind(i.job.id)
      .bind(pid)
      .bind(i.job.guest)
      .bind(message);
  if (s.step() != SQLITE_DONE) return error("record the operation before it starts");
  return sqlite3_last_insert_rowid(db);
}

DeskResult<void> Journal::complete(std::int64_t id, const Completion& c) {
  std::lock_guard lock(impl_->mutex);
  Impl::HeldOutcome outcome{id, c, util::utc_iso(impl_->clock.now())};
  // A service job's outcome goes with the job's own outcome, which the
  // service syncs before it answers: one commit for both.
  if (impl_->outcome_with_job.erase(id) > 0) {
    impl_->held_outcomes.push_back(std::move(outcome));
    return {};
  }
  // The intent was synced before the write; the outcome is not waited for:
  // a crash keeps it (WAL), and a power cut at worst leaves the entry pending,
  // which the next start reports as unconfirmed. The next synced commit syncs
  // it too. So a verified key costs one fsync, not two.
  const Relaxed relaxed(impl_->db);
  return impl_->with_held("record the outcome of the operation", [&]() -> DeskResult<void> {
    if (!impl_->write_outcome(outcome)) return impl_->error("record the outcome of the operation");
    return {};
  });
}

bool Journal::Impl::write_outcome(const HeldOutcome& outcome) {
  static constexpr const char* kComplete =
      "UPDATE entries SET completed = ?, status = ?, verified = ?, image = CASE WHEN ? = '' THEN image ELSE ? "
      "END, serial = ?, kind = CASE WHEN ? = '' THEN kind ELSE ? END, failure = ?, driver_result = ?, "
      "message = ? WHERE id = ?";
  const Completion& c = outcome.completion;
  Statement s(kept(kComplete));
  s.bind(outcome.at)
      .bind(std::string(c.ok            ? "done"
                        : c.unconfirmed ? "unconfirmed"
                                        : "failed"))
      .bind(std::int64_t{c.verified})
      .bind(c.image)
      .bind(c.image)
      .bind(c.serial)
      .bind(c.kind)
      .bind(c.kind)
      .bind(c.failure ? std::string(key_of(*c.failure)) : std::string())
      .bind(std::int64_t{c.driver_result})
      .bind(c.message)
      .bind(outcome.id);
  return s.step() == SQLITE_DONE;
}

DeskResult<void> Journal::set_answer(std::int64_t id, const std::string& answer) {
  std::lock_guard lock(impl_->mutex);
  const Relaxed relaxed(impl_->db);
  static constexpr const char* kSetAnswer = "UPDATE entries SET answer = ? WHERE id = ?";
  return impl_->with_held("record the answer sent", [&]() -> DeskResult<void> {
    Statement s(impl_->kept(kSetAnswer));
    if (s.bind(answer).bind(id).step() != SQLITE_DONE) return impl_->error("record the answer sent");
    return {};
  });
}

DeskResult<std::optional<Entry>> Journal::entry(std::int64_t id) {
  std::lock_guard lock(impl_->mutex);
  impl_->settle();
  Statement s(impl_->db, std::string("SELECT ") + kEntryColumns + " FROM entries WHERE id = ?");
  s.bind(id);
  auto found = impl_->entries(s, "read an entry");
  if (!found) return std::unexpected(found.error());
  if (found->empty()) return std::optional<Entry>{};
  return std::optional<Entry>{std::move(found->front())};
}

namespace {

// The conditions of a query, each with its own numbered parameter ("?#" in a
// condition stands for it, so one value may be compared twice).
struct Conditions {
  std::string sql;
  std::vector<std::string> values;
  void add(const std::string& value, std::string condition) {
    if (value.empty()) return;
    values.push_back(value);
    const std::string p = "?" + std::to_string(values.size());
    for (std::size_t pos; (pos = condition.find("?#")) != std::string::npos;) condition.replace(pos, 2, p);
    sql += " AND " + condition;
  }
  // The filter's wall times as UTC stamps, which sort as text.
  void period(const JournalFilter& f, const std::string& column, const util::TimeZone& zone) {
    if (!f.since.empty()) add(stored_bound(f.since, false, zone), column + " >= ?#");
    if (!f.until.empty()) add(stored_bound(f.until, true, zone), column + " < ?#");
  }
  void bind(Statement& s) const {
    for (const auto& v : values) s.bind(v);
  }
};

}  // namespace

DeskResult<std::vector<Entry>> Journal::query(const JournalFilter& f) {
  std::lock_guard lock(impl_->mutex);
  impl_->settle();
  Conditions c;
  c.add(f.room, "room = ?#");
  c.period(f, "time", impl_->clock.zone());
  c.add(f.operation, "operation = ?#");
  c.add(f.status, "status = ?#");
  c.add(f.actor, "actor = ?#");
  c.add(f.reference, "reference = ?#");
  c.add(f.job, "job = ?#");
  c.add(f.workstation, "workstation = ?#");
  Statement s(impl_->db, std::string("SELECT ") + kEntryColumns + " FROM entries WHERE id > " +
                             std::to_string(f.after_id) + c.sql +
                             (f.newest_first ? " ORDER BY id DESC" : " ORDER BY id") + " LIMIT " +
                             std::to_string(f.limit));
  c.bind(s);
  return impl_->entries(s, "read its entries");
}

DeskResult<std::optional<Entry>> Journal::current_key(const std::string& room) {
  std::lock_guard lock(impl_->mutex);
  impl_->settle();
  Statement s(impl_->db, std::string("SELECT ") + kEntryColumns +
                             " FROM entries WHERE room = ? AND operation IN ('key-new', 'key-duplicate', "
                             "'key-extend', 'key-checkout') AND status IN ('done', 'unconfirmed') ORDER BY id DESC "
                             "LIMIT 1");
  s.bind(room);
  auto found = impl_->entries(s, "look up the room's current key");
  if (!found) return std::unexpected(found.error());
  if (found->empty() || found->front().operation == "key-checkout") return std::optional<Entry>{};
  return std::optional<Entry>{std::move(found->front())};
}

DeskResult<std::size_t> Journal::import_rooms(std::span<const Room> rooms, bool replace_all) {
  std::lock_guard lock(impl_->mutex);
  return impl_->transaction("import the rooms", [&]() -> DeskResult<std::size_t> {
    // Inside the transaction, so a refused import brings the old rooms back.
    if (replace_all)
      if (auto r = impl_->exec("DELETE FROM rooms", "import the rooms"); !r) return std::unexpected(r.error());
    for (const Room& room : rooms) {
      // A lock number moves with its room: another room that had it loses it.
      Statement clash(impl_->db, "SELECT number FROM rooms WHERE lock = ? AND number <> ?");
      clash.bind(room.lock.text()).bind(room.number);
      // Any other room holding the lock refuses the whole import, including one written earlier in
      // this call. The order of the list matters: a lock can pass from room 101 to 102 if 101 gets
      // its new lock first. Testing here allows a message that names both rooms, which the table's
      // UNIQUE rule could not give.
      if (clash.step() == SQLITE_ROW)
        return fail(Failure::Refused, "lock " + room.lock.text() + " of room " + room.number +
                                          " already belongs to room " + clash.text(0) +
                                          "; nothing was imported: correct the file, or import with --replace");
      // A known number is updated in place, so for a number listed twice the later line wins.
      Statement s(impl_->db,
                  "INSERT INTO rooms(number, lock, building, floor) VALUES (?, ?, ?, ?) ON CONFLICT(number) DO UPDATE "
                  "SET lock = excluded.lock, building = excluded.building, floor = excluded.floor");
      s.bind(room.number).bind(room.lock.text()).bind(room.building).bind(room.floor);
      if (s.step() != SQLITE_DONE) return impl_->error("import the rooms");
    }
    // Counts the rooms passed in, so a number listed twice counts twice.
    return rooms.size();
  });
}

namespace {
// The error comes in as a callback because Journal::Impl is private and cannot be named here. It
// is called only after a failed step, while SQLite still holds the message.
DeskResult<std::vector<Room>> rooms_of(Statement& s, const std::function<std::unexpected<DeskError>()>& error) {
  std::vector<Room> out;
  int rc;
  while ((rc = s.step()) == SQLITE_ROW) {
    Room r;
    r.number = s.text(0);
    if (auto l = LockNumber::parse(s.text(1))) r.lock = *l;
    r.building = s.text(2);
    r.floor = s.text(3);
    out.push_back(std::move(r));
  }
  if (rc != SQLITE_DONE) return error();
  return out;
}
}  // namespace

DeskResult<std::vector<Room>> Journal::rooms() {
  std::lock_guard lock(impl_->mutex);
  // Numbers are text and sort as such: "10" comes before "9".
  Statement s(impl_->db, "SELECT number, lock, building, floor FROM rooms ORDER BY number");
  return rooms_of(s, [&] { return impl_->error("read the rooms"); });
}

DeskResult<std::optional<Room>> Journal::room(const std::string& number) {
  std::lock_guard lock(impl_->mutex);
  Statement s(impl_->db, "SELECT number, lock, building, floor FROM rooms WHERE number = ?");
  s.bind(number);
  auto found = rooms_of(s, [&] { return impl_->error("look up the room"); });
  if (!found) return std::unexpected(found.error());
  // An unknown room is not an error here; the caller decides what it means.
  if (found->empty()) return std::optional<Room>{};
  return std::optional<Room>{found->front()};
}

// Stores all the records or none. Foreign keys are enforced, so the entry must already exist.
DeskResult<void> Journal::store_records(std::int64_t entry, std::span<const OpeningRecord> records) {
  std::lock_guard lock(impl_->mutex);
  return impl_->transaction("store the opening records", [&]() -> DeskResult<void> {
    for (const OpeningRecord& r : records) {
      Statement s(impl_->db, "INSERT INTO records(entry, idx, time, seconds, record) VALUES (?, ?, ?, ?, ?)");
      s.bind(entry)
          .bind(static_cast<std::int64_t>(r.index))
          .bind(text_of(r.time))
          .bind(std::int64_t{r.seconds})
          .bind(r.hex());
      if (s.step() != SQLITE_DONE) return impl_->error("store the opening records");
    }
    return {};
  });
}

DeskResult<std::vector<StoredRecord>> Journal::records(const JournalFilter& f) {
  std::lock_guard lock(impl_->mutex);
  Conditions c;
  c.add(f.room, "e.room = ?#");
  c.period(f, "e.time", impl_->clock.zone());
  Statement s(impl_->db,
              "SELECT r.entry, e.room, e.time, r.idx, r.time, r.seconds, r.record FROM records r JOIN entries e ON "
              "e.id = r.entry WHERE r.id > " +
                  std::to_string(f.after_id) + c.sql + " ORDER BY r.id LIMIT " + std::to_string(f.limit));
  c.bind(s);
  std::vector<StoredRecord> out;
  int rc;
  while ((rc = s.step()) == SQLITE_ROW) {
    StoredRecord r;
    r.entry = s.integer(0);
    r.room = s.text(1);
    r.downloaded = shown(s.text(2), impl_->clock.zone());
    r.index = static_cast<std::size_t>(s.integer(3));
    if (auto t = DateTime::parse(s.text(4))) r.time = *t;
    r.seconds = static_cast<int>(s.integer(5));
    r.record = s.text(6);
    out.push_back(std::move(r));
  }
  if (rc != SQLITE_DONE) return impl_->error("read the stored records");
  return out;
}

namespace {

// Writes job rows and dispatches; inside a transaction.
class JobWriter {
 public:
  static constexpr const char* kHistory =
      "INSERT INTO job_history(at, job, state, finished, encoder, operation, actor, reference, room, entry) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
  static constexpr const char* kJob =
      "INSERT INTO jobs(id, finished, created, keyed, last) VALUES (?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
      "finished = excluded.finished, last = excluded.last";
  static constexpr const char* kDispatch = "UPDATE jobs SET dispatched = ? WHERE id = ?";

  // kept(sql): the connection's kept statement of that text.
  JobWriter(sqlite3* db, const auto& kept)
      : db_(db), history_(kept(kHistory)), job_(kept(kJob)), dispatch_(kept(kDispatch)) {}

  bool row(const JobRow& r) {
    const auto id = static_cast<std::int64_t>(r.id);
    history_.bind(r.at)
        .bind(id)
        .bind(r.state)
        .bind(std::int64_t{r.finished})
        .bind(r.encoder)
        .bind(r.operation)
        .bind(r.actor)
        .bind(r.reference)
        .bind(r.room)
        .bind(r.job);
    if (history_.step() != SQLITE_DONE) return false;
    history_.reset();
    job_.bind(id)
        .bind(std::int64_t{r.finished})
        .bind(r.created)
        .bind(std::int64_t{!r.idempotency_key.empty()})
        .bind(sqlite3_last_insert_rowid(db_));
    if (job_.step() != SQLITE_DONE) return false;
    job_.reset();
    return true;
  }
  bool dispatched(std::uint64_t id, const std::string& boot) {
    dispatch_.bind(boot).bind(static_cast<std::int64_t>(id));
    if (dispatch_.step() != SQLITE_DONE) return false;
    dispatch_.reset();
    return true;
  }

 private:
  sqlite3* db_;
  Statement history_, job_, dispatch_;
};

}  // namespace

DeskResult<void> Journal::write_jobs(std::span<const JobRow> rows, std::span<const std::uint64_t> dispatched,
                                     const std::string& boot) {
  std::lock_guard lock(impl_->mutex);
  const Relaxed relaxed(impl_->db);
  auto written = impl_->transaction("record the service's jobs", [&]() -> DeskResult<void> {
    if (!impl_->write_held_outcomes()) return impl_->error("record the service's jobs");
    JobWriter w(impl_->db, [this](const char* sql) { return impl_->kept(sql); });
    for (const JobRow& r : rows)
      if (!w.row(r)) return impl_->error("record the service's jobs");
    for (const std::uint64_t id : dispatched)
      if (!w.dispatched(id, boot)) return impl_->error("record the service's jobs");
    return {};
  });
  if (written) impl_->held_outcomes.clear();
  return written;
}

bool Journal::Impl::write_held_jobs(const HeldJobs& held) {
  JobWriter w(db, [this](const char* sql) { return kept(sql); });
  for (const JobRow& r : held.rows)
    if (!w.row(r)) return false;
  for (const std::uint64_t id : held.dispatched)
    if (!w.dispatched(id, held.boot)) return false;
  return true;
}

DeskResult<std::size_t> Journal::import_jobs(FunctionRef<bool(JobRow&)> next,
                                             const std::map<std::uint64_t, std::string>& dispatched) {
  std::lock_guard lock(impl_->mutex);
  return impl_->transaction("import the service's jobs", [&]() -> DeskResult<std::size_t> {
    JobWriter w(impl_->db, [this](const char* sql) { return impl_->kept(sql); });
    std::size_t n = 0;
    for (JobRow r; next(r); ++n)
      if (!w.row(r)) return impl_->error("import the service's jobs");
    for (const auto& [id, boot] : dispatched)
      if (!w.dispatched(id, boot)) return impl_->error("import the service's jobs");
    return n;
  });
}

DeskResult<JobsAtStart> Journal::jobs_at_start(std::size_t recent, const std::string& keyed_since) {
  std::lock_guard lock(impl_->mutex);
  JobsAtStart out;
  const auto failed = [this] { return impl_->error("read the service's jobs"); };
  {
    Statement s(impl_->db, "SELECT COALESCE(MAX(id), 0) FROM jobs");
    if (s.step() != SQLITE_ROW) return failed();
    out.last_id = static_cast<std::uint64_t>(s.integer(0));
  }
  int rc;
  {
    Statement s(impl_->db,
                "SELECT h.entry, j.dispatched IS NOT NULL, COALESCE(j.dispatched, '') FROM jobs j INDEXED BY "
                "jobs_unfinished JOIN job_history h ON h.seq = j.last WHERE j.finished = 0 ORDER BY j.id");
    while ((rc = s.step()) == SQLITE_ROW) out.unfinished.push_back({s.text(0), s.text(2), s.integer(1) != 0});
    if (rc != SQLITE_DONE) return failed();
  }
  std::int64_t oldest_recent = std::numeric_limits<std::int64_t>::max();
  {
    Statement s(impl_->db,
                "SELECT h.entry, j.id FROM jobs j NOT INDEXED JOIN job_history h ON h.seq = j.last WHERE "
                "j.finished = 1 ORDER BY j.id DESC LIMIT ?");
    s.bind(static_cast<std::int64_t>(recent));
    while ((rc = s.step()) == SQLITE_ROW) {
      out.recent.push_back(s.text(0));
      oldest_recent = s.integer(1);
    }
    if (rc != SQLITE_DONE) return failed();
    std::ranges::reverse(out.recent);
  }
  {
    Statement s(impl_->db,
                "SELECT h.entry FROM jobs j INDEXED BY jobs_keyed JOIN job_history h ON h.seq = j.last WHERE "
                "j.keyed = 1 AND j.finished = 1 AND j.created >= ? AND j.id < ? ORDER BY j.id");
    s.bind(keyed_since).bind(oldest_recent);
    while ((rc = s.step()) == SQLITE_ROW) out.keyed.push_back(s.text(0));
    if (rc != SQLITE_DONE) return failed();
  }
  return out;
}

namespace {

// A cursor holds where both parts of the journal stand: the job rows' seq in
// its upper half, the desk entries' id in its lower, each the first not yet
// given. Earlier versions' cursors are a seq alone.
constexpr int kCursorShift = 32;
constexpr std::int64_t kCursorLow = (std::int64_t{1} << kCursorShift) - 1;

// A period's rows as a range of their table's ids, found by its time index,
// so that a page of an early period reads neither the history after it nor
// the history before it. A row's time follows its id except where the clock
// stepped back (a PC whose clock kept local time, corrected at start), so
// each end is widened by a day of rows: a step of up to a day loses nothing.
struct PeriodIds {
  std::optional<std::int64_t> above, below;  // ids > above, ids < below
};

struct TimeIndex {
  const char* table;
  const char* id;
  const char* time;
  const char* stamp;  // strftime's form of the column
};
constexpr TimeIndex kJobTimes{"job_history", "seq", "at", "%Y-%m-%dT%H:%M:%fZ"};
constexpr TimeIndex kCardTimes{"entries", "id", "time", "%Y-%m-%dT%H:%M:%SZ"};

std::optional<std::int64_t> id_beyond(sqlite3* db, const TimeIndex& t, const std::string& stamp, bool later) {
  const std::string table(t.table), id(t.id), time(t.time), form(t.stamp);
  const std::string nearest =
      later ? "SELECT " + time + " FROM " + table + " WHERE " + time + " >= ?1 ORDER BY " + time + " LIMIT 1"
            : "SELECT " + time + " FROM " + table + " WHERE " + time + " < ?1 ORDER BY " + time + " DESC LIMIT 1";
  const std::string sql = "SELECT " + id + " FROM " + table + " WHERE " + time + (later ? " >= " : " < ") +
                          "strftime('" + form + "', (" + nearest + "), '" + (later ? "+" : "-") + "1 day') ORDER BY " +
                          time + (later ? "" : " DESC") + " LIMIT 1";
  Statement s(db, sql);
  s.bind(stamp);
  if (s.step() != SQLITE_ROW) return std::nullopt;
  return s.integer(0);
}

PeriodIds period_ids(sqlite3* db, const TimeIndex& t, const std::string& since, const std::string& until_end) {
  PeriodIds p;
  if (!since.empty()) p.above = id_beyond(db, t, since, false);
  if (!until_end.empty()) p.below = id_beyond(db, t, until_end, true);
  return p;
}

// Stamps sort as text once both have milliseconds: the desk's are to the second.
std::string to_millis(const std::string& utc) {
  return utc.size() == 20 && utc.back() == 'Z' ? utc.substr(0, 19) + ".000Z" : utc;
}

}  // namespace

DeskResult<JobHistoryPage> Journal::job_history(const JournalQuery& f) {
  std::lock_guard lock(impl_->mutex);
  // Conditions on both parts, in their own columns; an empty value is a
  // filter too ("no reference"), unlike the desk's.
  Conditions jobs, cards;
  const bool with_cards = !f.encoder && !f.job;  // a desk entry has no service encoder and no job
  const auto add = [](Conditions& c, const std::string& v, const std::string& condition) {
    c.values.push_back(v);
    std::string cond = condition;
    cond.replace(cond.find("?#"), 2, "?" + std::to_string(c.values.size()));
    c.sql += " AND " + cond;
  };
  const auto both = [&](const std::optional<std::string>& v, const char* job_column, const char* card_column) {
    if (!v) return;
    add(jobs, *v, std::string(job_column) + " = ?#");
    add(cards, *v, std::string(card_column) + " = ?#");
  };
  if (f.encoder) add(jobs, *f.encoder, "encoder = ?#");
  if (f.operation) {
    const auto words = stored_operations(*f.operation);
    if (words.empty()) return JobHistoryPage{};
    for (Conditions* c : {&jobs, &cards}) {
      std::string in;
      for (const auto& w : words) {
        c->values.push_back(w);
        in += (in.empty() ? "?" : ", ?") + std::to_string(c->values.size());
      }
      c->sql += " AND operation IN (" + in + ")";
    }
  }
  if (f.state) {
    const auto state = stored_state(*f.state);
    if (!state) return JobHistoryPage{};
    both(state, "state", "status");
  }
  both(f.actor, "actor", "actor");
  both(f.reference, "reference", "reference");
  both(f.room, "room", "room");
  if (f.job) add(jobs, std::to_string(*f.job), "job = CAST(?# AS INTEGER)");
  if (!f.since.empty()) {
    add(jobs, f.since, "at >= ?#");
    add(cards, f.since, "time >= ?#");
  }
  // A prefix takes in everything it begins: until 2026-12-23 the whole day.
  if (!f.until.empty()) {
    add(jobs, f.until + "\x7f", "at < ?#");
    add(cards, f.until + "\x7f", "time < ?#");
  }
  const std::string until_end = f.until.empty() ? "" : f.until + "\x7f";
  const PeriodIds job_ids = period_ids(impl_->db, kJobTimes, f.since, until_end),
                  card_ids = period_ids(impl_->db, kCardTimes, f.since, until_end);
  if (f.finished_only) {
    jobs.sql += " AND finished = 1";
    cards.sql += " AND status <> 'pending'";
  }
  cards.sql += " AND job = ''";

  // Where this page starts in each part; a first page fixes both ends, so
  // that what is journalled while a reader pages is neither skipped nor repeated.
  // Oldest first, the bounds are the last given instead: new entries come after.
  const bool forward = f.oldest_first;
  std::int64_t seq_bound = 0, id_bound = 0;
  if (forward && f.after > kCursorLow) {
    seq_bound = f.after >> kCursorShift;
    id_bound = f.after & kCursorLow;
  } else if (forward) {
    // A desk entry's id: the job rows that the merge below puts after it come with it.
    id_bound = f.after;
    Statement s(impl_->db,
                "SELECT COALESCE((SELECT seq FROM job_history WHERE at < (SELECT CASE WHEN length(time) = 20 THEN "
                "substr(time, 1, 19) || '.000Z' ELSE time END FROM entries WHERE id = ?1) ORDER BY at DESC, seq DESC "
                "LIMIT 1), 0)");
    s.bind(f.after);
    if (s.step() != SQLITE_ROW) return impl_->error("read the journal");
    seq_bound = s.integer(0);
  } else if (f.before > kCursorLow) {
    seq_bound = f.before >> kCursorShift;
    id_bound = f.before & kCursorLow;
  } else {
    Statement s(impl_->db,
                "SELECT COALESCE((SELECT MAX(seq) FROM job_history), 0) + 1, "
                "COALESCE((SELECT MAX(id) FROM entries), 0) + 1");
    if (s.step() != SQLITE_ROW) return impl_->error("read the journal");
    seq_bound = f.before > 0 ? f.before : s.integer(0);
    id_bound = s.integer(1);
  }
  // The period's ends narrow the scan; the start is the cursor's or the
  // period's, whichever comes first, for SQLite ranges an id by one bound a side.
  const auto narrow = [&](std::int64_t& start, const PeriodIds& ids, Conditions& part, const char* id) {
    const auto& near = forward ? ids.above : ids.below;
    const auto& far = forward ? ids.below : ids.above;
    if (near) start = forward ? std::max(start, *near) : std::min(start, *near);
    if (far) part.sql += std::string(" AND ") + id + (forward ? " < " : " > ") + std::to_string(*far);
  };
  narrow(seq_bound, job_ids, jobs, "seq");
  narrow(id_bound, card_ids, cards, "id");
  const std::string beyond = forward ? " > " : " < ", order = forward ? "" : " DESC";
  Statement js(impl_->db, "SELECT seq, at, operation, state, entry FROM job_history WHERE seq" + beyond +
                              std::to_string(seq_bound) + jobs.sql + " ORDER BY seq" + order);
  jobs.bind(js);
  Statement cs(impl_->db, std::string("SELECT ") + kEntryColumns + " FROM entries WHERE " +
                              (with_cards ? "id" + beyond + std::to_string(id_bound) : std::string("0")) + cards.sql +
                              " ORDER BY id" + order);
  cards.bind(cs);
  // The two parts merged in time order, a row at a time from each.
  JobHistoryPage page;
  int job_rc = js.step(), card_rc = cs.step();
  for (std::size_t skipped = 0; page.entries.size() < f.limit;) {
    const bool job_row = job_rc == SQLITE_ROW, card_row = card_rc == SQLITE_ROW;
    if (!job_row && !card_row) break;
    const bool take_job =
        job_row && (!card_row || (forward ? js.text(1) < to_millis(cs.text(1)) : js.text(1) >= to_millis(cs.text(1))));
    if (take_job)
      seq_bound = js.integer(0);
    else
      id_bound = cs.integer(0);
    if (skipped < f.offset)
      ++skipped;
    else if (take_job)
      page.entries.push_back(
          {.cursor = 0, .at = js.text(1), .operation = js.text(2), .state = js.text(3), .job = js.text(4)});
    else {
      Entry e = entry_of(cs, impl_->clock.zone());
      page.entries.push_back({.cursor = 0,
                              .at = to_millis(cs.text(1)),
                              .operation = e.operation,
                              .state = e.status,
                              .job = "",
                              .card = std::move(e)});
    }
    if (!page.entries.empty() && skipped == f.offset)
      page.entries.back().cursor = (seq_bound << kCursorShift) | id_bound;
    (take_job ? job_rc : card_rc) = (take_job ? js : cs).step();
  }
  if ((job_rc != SQLITE_ROW && job_rc != SQLITE_DONE) || (card_rc != SQLITE_ROW && card_rc != SQLITE_DONE))
    return impl_->error("read the journal");
  if (f.count) {
    Statement jc(impl_->db, "SELECT COUNT(*) FROM job_history WHERE 1" + jobs.sql);
    jobs.bind(jc);
    Statement cc(impl_->db, std::string("SELECT COUNT(*) FROM entries WHERE ") + (with_cards ? "1" : "0") + cards.sql);
    cards.bind(cc);
    if (jc.step() != SQLITE_ROW || cc.step() != SQLITE_ROW) return impl_->error("read the journal");
    page.total = static_cast<std::size_t>(jc.integer(0) + cc.integer(0));
  }
  return page;
}

DeskResult<void> Journal::each_entry(FunctionRef<void(const Entry&)> f) {
  std::lock_guard lock(impl_->mutex);
  impl_->settle();
  Statement s(impl_->db, std::string("SELECT ") + kEntryColumns + " FROM entries ORDER BY id");
  int rc;
  while ((rc = s.step()) == SQLITE_ROW) f(entry_of(s, impl_->clock.zone()));
  if (rc != SQLITE_DONE) return impl_->error("read its entries");
  return {};
}

DeskResult<void> Journal::each_job_entry(FunctionRef<void(const JobHistoryEntry&)> f) {
  std::lock_guard lock(impl_->mutex);
  Statement s(impl_->db, "SELECT seq, at, operation, state, entry FROM job_history ORDER BY seq");
  int rc;
  while ((rc = s.step()) == SQLITE_ROW)
    f({.cursor = s.integer(0), .at = s.text(1), .operation = s.text(2), .state = s.text(3), .job = s.text(4)});
  if (rc != SQLITE_DONE) return impl_->error("read the service's jobs");
  return {};
}

bool Journal::last_stop_clean() const { return impl_->unclean_openers.empty(); }

DeskResult<void> Journal::check(std::stop_token stop) {
  // A read-only connection of its own: the journal's other calls go on meanwhile.
  sqlite3* db = nullptr;
  const int opened = sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  const auto closing = [](sqlite3* d) { sqlite3_close_v2(d); };
  const std::unique_ptr<sqlite3, decltype(closing)> connection(db, closing);
  const auto failed = [&] {
    return fail(Failure::Journal, "the journal " + path_ + " could not be checked (" +
                                      (db ? sqlite3_errmsg(db) : "out of memory") + ", SQLite code " +
                                      std::to_string(db ? sqlite3_extended_errcode(db) : SQLITE_NOMEM) +
                                      "); check that its file is on a local disk and that no other program holds it");
  };
  if (opened != SQLITE_OK) return failed();
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  sqlite3_extended_result_codes(db, 1);
  if (stop.stop_possible())
    sqlite3_progress_handler(
        db, 10000, [](void* token) { return static_cast<std::stop_token*>(token)->stop_requested() ? 1 : 0; }, &stop);
  Statement s(db, "PRAGMA quick_check");
  std::string found;
  int rc;
  while ((rc = s.step()) == SQLITE_ROW) {
    std::string line = s.text(0);
    std::replace(line.begin(), line.end(), '\n', ' ');  // one sentence, one log line
    if (line != "ok" && found.size() < 400) found += (found.empty() ? "" : "; ") + line;
  }
  if (rc == SQLITE_INTERRUPT) return fail(Failure::Cancelled, "the journal's check was stopped before its end");
  // A page too damaged to read ends the check itself.
  if ((rc & 0xff) == SQLITE_CORRUPT || (rc & 0xff) == SQLITE_NOTADB)
    found = sqlite3_errmsg(db);
  else if (rc != SQLITE_DONE)
    return failed();
  if (!found.empty())
    return fail(Failure::Journal, "the journal " + path_ + " is damaged (" + found +
                                      "), so no new job is taken: stop every kelbra using it, move the file aside "
                                      "(with its -wal and -shm), and put the last backup in its place (see "
                                      "docs/journal.md, Restoring a backup)");
  // Sound: the runs that ended without closing it are accounted for.
  std::lock_guard lock(impl_->mutex);
  for (const std::int64_t id : impl_->unclean_openers) {
    Statement forget(impl_->db, "DELETE FROM openers WHERE id = ?");
    if (forget.bind(id).step() != SQLITE_DONE) return impl_->error("note that it was checked");
  }
  impl_->unclean_openers.clear();
  return {};
}

DeskResult<void> Journal::backup(const std::string& file) {
  std::error_code ec;
  if (std::filesystem::exists(file, ec))
    return fail(Failure::Refused, "the backup file " + file + " already exists; give the name of a new file");
  // The copy holds guest names and card images: private from the start.
  util::create_private(file);
  std::lock_guard lock(impl_->mutex);
  Statement s(impl_->db, "VACUUM INTO ?");
  if (s.bind(file).step() != SQLITE_DONE) {
    const auto failed = impl_->error("copy itself to " + file);
    std::filesystem::remove(file, ec);
    return failed;
  }
  return {};
}

DeskResult<Journal::Removed> Journal::apply_retention(int guest_name_days, int keep_days) {
  std::lock_guard lock(impl_->mutex);
  const auto before = [this](int days) { return util::utc_iso(impl_->clock.now() - std::chrono::days{days}); };
  return impl_->transaction("remove what is past its retention", [&]() -> DeskResult<Removed> {
    Removed removed;
    const auto run = [this](const std::string& sql, const std::string& cutoff) -> std::optional<std::size_t> {
      Statement s(impl_->db, sql);
      if (s.bind(cutoff).step() != SQLITE_DONE) return std::nullopt;
      return static_cast<std::size_t>(sqlite3_changes64(impl_->db));
    };
    const auto failed = [this] { return impl_->error("remove what is past its retention"); };
    if (guest_name_days > 0) {
      const auto n =
          run("UPDATE entries SET guest = NULL WHERE guest IS NOT NULL AND time < ?", before(guest_name_days));
      if (!n) return failed();
      removed.guest_names = *n;
    }
    if (keep_days > 0) {
      const std::string cutoff = before(keep_days);
      // Times of the jobs are to the millisecond: the same cutoff, as text, compares the same.
      if (!run("DELETE FROM records WHERE entry IN (SELECT id FROM entries WHERE time < ?1 AND status <> 'pending')",
               cutoff))
        return failed();
      const auto entries = run("DELETE FROM entries WHERE time < ? AND status <> 'pending'", cutoff);
      if (!entries) return failed();
      removed.entries = *entries;
      if (!run("DELETE FROM jobs WHERE finished = 1 AND (SELECT at FROM job_history WHERE seq = jobs.last) < ?",
               cutoff))
        return failed();
      const auto jobs = run("DELETE FROM job_history WHERE at < ?1 AND seq NOT IN (SELECT last FROM jobs)", cutoff);
      if (!jobs) return failed();
      removed.job_entries = *jobs;
    }
    return removed;
  });
}

}  // namespace kelbra::desk
