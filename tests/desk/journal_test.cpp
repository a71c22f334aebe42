// The journal on a real database file: schema, interrupted writes, queries,
// rooms, records, and several threads and processes at once.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <ctime>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "desk_fixture.hpp"
#include "util/platform.hpp"

namespace kelbra::desk::test {
namespace {

using namespace std::chrono_literals;

// Drives the journal through its public calls on SQLite files in temporary folders and checks the
// outcome both through those calls and through separate raw connections. A write is journalled in
// two steps: begin stores an intent and returns its id, then complete stores the outcome under
// that id. Tests that stop between the two steps fork a child that exits early, and the parent
// then opens the same file and calls recover. Many results nest two levels: the outer one tells
// whether the call worked, the inner one whether something was found.
Intent intent(const std::string& room, const std::string& operation = "key-new") {
  Intent i;
  i.workstation = "FRONT1";
  i.encoder = EncoderKind::D12C;
  i.operation = operation;
  i.room = room;
  i.kind = "guest";
  i.image = "C9341678048382017765067B9E1CFDFBCCCCCCCC";
  return i;
}

// The hotel's clock of the tests that need no desk: Europe/Berlin, 2026-12-23 12:30:05.
util::SetClock& hotel_clock() {
  static util::SetClock clock(hotel_zone(), util::CalendarTime{2026, 12, 23, 12, 30, 5});
  return clock;
}

// TZ for the span of a test: the machine's zone SQLite converts old stamps with.
class MachineZone {
 public:
  explicit MachineZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~MachineZone() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// The outcome of a write that was also read back. The remaining fields keep their defaults, so an
// entry completed with it counts as done and carries no failure.
Completion done() {
  Completion c;
  c.ok = true;
  c.verified = true;
  return c;
}

// Runs statements on a connection of its own, past the journal, to prepare states that the journal
// itself would not write. sqlite3_exec takes several statements separated by semicolons, so a
// whole schema goes in with one call. A failed ASSERT leaves this helper but not the calling test.
void sql(const std::string& path, const std::string& statement) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// Reads the first column of the first row as text, or gives an empty string when there is no row.
// The column must not be NULL, since SQLite then returns a null pointer; queries on a nullable
// column therefore wrap it in quote(), which turns NULL into the word NULL.
std::string one(const std::string& path, const std::string& query) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, query.c_str(), -1, &s, nullptr);
  std::string out;
  // The text belongs to the statement and is gone after sqlite3_finalize, so it is copied into out
  // first.
  if (sqlite3_step(s) == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
  sqlite3_finalize(s);
  sqlite3_close(db);
  return out;
}

TEST(Journal, ANewDatabaseHasTheCurrentSchemaInWalMode) {
  TempFolder t;
  const std::string path = (t.path() / "sub" / "journal.sqlite").string();
  auto j = Journal::open(path, hotel_clock());
  ASSERT_TRUE(j.has_value()) << j.error().message;
  EXPECT_EQ((*j)->schema_version(), kJournalSchemaVersion);
  EXPECT_EQ(one(path, "PRAGMA journal_mode"), "wal");
}

// A text that is not UTF-8 never reaches the journal (nor the encoder after
// it); rows an older version wrote with such bytes read as U+FFFD.
TEST(Journal, TextsAreUtf8InAndOut) {
  TempFolder t;
  const std::string path = (t.path() / "journal.sqlite").string();
  auto j = Journal::open(path, hotel_clock());
  ASSERT_TRUE(j.has_value()) << j.error().message;
  for (auto bad : {&Job::reference, &Job::guest, &Job::actor}) {
    Intent i = intent("0305");
    i.job.*bad = "R\xE9s";
    const auto refused = (*j)->begin(i);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().failure, Failure::Refused);
    EXPECT_NE(refused.error().message.find("is not UTF-8 text"), std::string::npos) << refused.error().message;
  }
  EXPECT_TRUE((*j)->query({})->empty());

  Intent good = intent("0305");
  good.job.reference = "Rés";
  ASSERT_TRUE((*j)->begin(good).has_value());
  sql(path,
      "INSERT INTO entries(time, workstation, encoder, operation, room, kind, status, actor, reference, guest) "
      "VALUES ('2026-03-10T09:00:00', 'FRONT1', 'd12c', 'key-new', '0305', 'guest', 'done', 'cli', "
      "CAST(X'52E973' AS TEXT), CAST(X'4DFC6C6C6572' AS TEXT))");
  const auto entries = (*j)->query({});
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].reference, "Rés");
  EXPECT_EQ((*entries)[1].reference, "R\uFFFDs");
  EXPECT_EQ((*entries)[1].guest, "M\uFFFDller");
  const auto current = (*j)->current_key("0305");
  ASSERT_TRUE(current.has_value());
}

// A journal that cannot be written refuses with no driver's result: no driver
// answered (SQLite's code is in the sentence).
TEST(Journal, AFailureToWriteCarriesNoDriversResult) {
  TempFolder t;
  const std::string path = (t.path() / "journal.sqlite").string();
  auto j = Journal::open(path, hotel_clock());
  ASSERT_TRUE(j.has_value()) << j.error().message;
  sql(path, "CREATE TRIGGER full BEFORE INSERT ON entries BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  const auto refused = (*j)->begin(intent("0305"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().failure, Failure::Journal);
  EXPECT_EQ(refused.error().driver_result, 0);
  EXPECT_NE(refused.error().message.find("(disk full, SQLite code "), std::string::npos) << refused.error().message;
}

// Guest names and card images: under the usual umask 022 the database, its
// -wal and -shm and the folder made for it are still the owner's alone.
TEST(Journal, TheDatabaseAndItsWalAreTheOwnersAlone) {
  TempFolder t;
  const mode_t before = ::umask(022);
  const std::filesystem::path path = t.path() / "state" / "journal.sqlite";
  {
    auto j = Journal::open(path.string(), hotel_clock());
    ASSERT_TRUE(j.has_value()) << j.error().message;
    ASSERT_TRUE((*j)->begin(intent("0305")).has_value());
    const auto mode = [](const std::filesystem::path& p) {
      struct stat st{};
      EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
      return st.st_mode & 0777;
    };
    EXPECT_EQ(mode(path.parent_path()), 0700u);
    for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(mode(path.string() + suffix), 0600u) << suffix;
  }
  ::umask(before);
}

// A journal as version 1 wrote it, before the guest's name was kept.
constexpr const char* kVersion1 = R"sql(
CREATE TABLE rooms(number TEXT PRIMARY KEY, lock TEXT NOT NULL UNIQUE, building TEXT NOT NULL DEFAULT '',
  floor TEXT NOT NULL DEFAULT '');
CREATE TABLE entries(id INTEGER PRIMARY KEY AUTOINCREMENT, time TEXT NOT NULL, completed TEXT NOT NULL DEFAULT '',
  workstation TEXT NOT NULL, encoder TEXT NOT NULL, operation TEXT NOT NULL, room TEXT NOT NULL DEFAULT '',
  kind TEXT NOT NULL DEFAULT '', lock TEXT NOT NULL DEFAULT '', begin TEXT NOT NULL DEFAULT '',
  end TEXT NOT NULL DEFAULT '', serial TEXT NOT NULL DEFAULT '', image TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL CHECK (status IN ('pending', 'unconfirmed', 'done', 'failed')),
  failure TEXT NOT NULL DEFAULT '', driver_result INTEGER NOT NULL DEFAULT 0, message TEXT NOT NULL DEFAULT '',
  verified INTEGER NOT NULL DEFAULT 0, actor TEXT NOT NULL DEFAULT '', reference TEXT NOT NULL DEFAULT '',
  job TEXT NOT NULL DEFAULT '', answer TEXT NOT NULL DEFAULT '', pid INTEGER NOT NULL DEFAULT 0);
CREATE INDEX entries_by_room ON entries(room, id);
CREATE INDEX entries_by_status ON entries(status);
CREATE TABLE records(id INTEGER PRIMARY KEY, entry INTEGER NOT NULL REFERENCES entries(id), idx INTEGER NOT NULL,
  time TEXT NOT NULL DEFAULT '', seconds INTEGER NOT NULL DEFAULT 0, record TEXT NOT NULL);
CREATE INDEX records_by_entry ON records(entry);
INSERT INTO rooms(number, lock) VALUES ('0305', '0102-0304');
INSERT INTO entries(time, completed, workstation, encoder, operation, room, kind, lock, image, status, actor,
  reference, job) VALUES ('2026-12-20T10:00:00', '2026-12-20T10:00:01', 'FRONT1', 'd12c', 'key-new', '0305', 'guest',
  '0102-0304', 'C9341678048382017765067B9E1CFDFBCCCCCCCC', 'done', 'fias', 'R100', '7');
PRAGMA user_version=1;
)sql";

TEST(Journal, AVersion1JournalMigratesAndKeepsItsEntries) {
  const MachineZone zone("Europe/Berlin");  // where the old stamps were written
  TempFolder t;
  const std::string path = (t.path() / "journal.sqlite").string();
  sql(path, kVersion1);
  auto j = Journal::open(path, hotel_clock());
  ASSERT_TRUE(j.has_value()) << j.error().message;
  EXPECT_EQ((*j)->schema_version(), kJournalSchemaVersion);

  const auto old = (*j)->current_key("0305");
  ASSERT_TRUE(old.has_value() && old->has_value());
  EXPECT_EQ((*old)->reference, "R100");
  EXPECT_EQ((*old)->job, "7");
  EXPECT_EQ((*old)->image, "C9341678048382017765067B9E1CFDFBCCCCCCCC");
  EXPECT_EQ((*old)->guest, "");
  // The machine's local stamps of old are UTC now, and shown on the hotel's clock.
  EXPECT_EQ(one(path, "SELECT time || ' ' || completed FROM entries WHERE id = 1"),
            "2026-12-20T09:00:00Z 2026-12-20T09:00:01Z");
  EXPECT_EQ((*old)->time, "2026-12-20T10:00:00+01:00");
  EXPECT_EQ((*old)->completed, "2026-12-20T10:00:01+01:00");
  EXPECT_EQ(one(path, "SELECT quote(guest) FROM entries WHERE id = 1"), "NULL");
  EXPECT_EQ((*j)->room("0305")->value().lock.text(), "0102-0304");

  // New entries keep the guest's name; none sent stays NULL.
  Intent named = intent("0305");
  named.job.guest = "Miller";
  const auto id = (*j)->begin(named);
  ASSERT_TRUE(id.has_value()) << id.error().message;
  EXPECT_EQ((*j)->entry(*id)->value().guest, "Miller");
  const auto unnamed = (*j)->begin(intent("0305"));
  EXPECT_EQ(one(path, "SELECT quote(guest) FROM entries WHERE id = " + std::to_string(*unnamed)), "NULL");
  EXPECT_EQ((*j)->query({.room = "0305"})->size(), 3u);
}

TEST(Journal, ADatabaseOfANewerSchemaIsRefused) {
  TempFolder t;
  const std::string path = (t.path() / "journal.sqlite").string();
  ASSERT_TRUE(Journal::open(path, hotel_clock()).has_value());
  sql(path, "PRAGMA user_version=" + std::to_string(kJournalSchemaVersion + 1));
  const auto j = Journal::open(path, hotel_clock());
  ASSERT_FALSE(j.has_value());
  EXPECT_EQ(j.error().failure, Failure::Journal);
  EXPECT_NE(j.error().message.find("written by a newer kelbra"), std::string::npos) << j.error().message;
}

TEST(Journal, AnIntentWhoseProcessDiedBecomesUnconfirmedAtTheNextStart) {
  TempFolder t;
  const std::string path = (t.path() / "journal.sqlite").string();
  ASSERT_TRUE(Journal::open(path, hotel_clock()).has_value());
  const pid_t child = fork();
  if (child == 0) {
    auto j = Journal::open(path, hotel_clock());
    const bool ok = j && (*j)->begin(intent("0305"));
    _exit(ok ? 0 : 1);  // as if killed between the intent and the write's outcome
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(WEXITSTATUS(status), 0);

  auto j = Journal::open(path, hotel_clock()).value();
  const auto live = j->begin(intent("0101"));  // this process's own, still running
  ASSERT_TRUE(live.has_value());
  const auto other_desk = j->recover("BACK");
  EXPECT_TRUE(other_desk->empty());
  const auto found = j->recover("FRONT1");
  ASSERT_TRUE(found.has_value()) << found.error().message;
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].room, "0305");
  EXPECT_EQ((*found)[0].status, "unconfirmed");
  EXPECT_EQ(j->query({.status = "unconfirmed"})->size(), 1u);
  EXPECT_EQ(j->query({.status = "pending"})->size(), 1u);
  // An unconfirmed key may exist on a card: it counts as the room's current key.
  EXPECT_TRUE(j->current_key("0305")->has_value());
  EXPECT_TRUE(j->recover("FRONT1")->empty()) << "reported once";
}

// Under the key service the service's own journal holds each job on the disk
// before it runs, so the desk's intent is committed without waiting: a crash
// must still keep it, and a flush puts it on the disk.
TEST(Journal, ADispatchedIntentOutlivesItsProcessAndIsFlushed) {
  TempFolder t;
  const std::string path = (t.path() / "journal.sqlite").string();
  {
    auto fresh = Journal::open(path, hotel_clock()).value();
    EXPECT_TRUE(fresh->flush().has_value()) << "nothing to flush yet";
  }
  const pid_t child = fork();
  if (child == 0) {
    auto j = Journal::open(path, hotel_clock());
    Intent i = intent("0305");
    i.job = {"pms", "R1", "7", "", true};
    const bool ok = j && (*j)->begin(i) && (*j)->flush();
    _exit(ok ? 0 : 1);  // killed before the outcome
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  auto j = Journal::open(path, hotel_clock()).value();
  const auto found = j->recover("FRONT1");
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].job, "7");
}

TEST(Journal, AnOperationKnownOnlyToAnotherJournalIsRecordedUnconfirmed) {
  TempFolder t;
  auto j = Journal::open((t.path() / "journal.sqlite").string(), hotel_clock()).value();
  Intent i = intent("0305");
  i.job = {"pms", "R1", "9"};
  const auto id = j->record_unconfirmed(i, "lost with the power; read the card");
  ASSERT_TRUE(id.has_value()) << id.error().message;
  const auto e = j->entry(*id).value();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->status, "unconfirmed");
  EXPECT_EQ(e->message, "lost with the power; read the card");
  EXPECT_EQ(j->query({.job = "9"})->size(), 1u);
  EXPECT_TRUE(j->recover("FRONT1")->empty()) << "already unconfirmed: not reported again";
}

// The journal ends up with five entries: four finished keys and one failed read. The counts below
// depend on exactly this set, so an entry added here changes several of them.
TEST(Journal, QueriesFilterAndPage) {
  DeskFixture f;
  Journal& j = *f.journal;
  for (const char* room : {"0101", "0305", "0305", "1204"}) {
    const auto id = j.begin(intent(room));
    ASSERT_TRUE(j.complete(*id, done()).has_value());
  }
  const auto id = j.begin(intent("0305", "read"));
  Completion failed;
  failed.failure = Failure::NoCard;
  failed.message = "No card";
  ASSERT_TRUE(j.complete(*id, failed).has_value());

  // Two keys and the failed read belong to room 0305. Adding the operation to the filter leaves
  // the read alone, so filters combine with and.
  EXPECT_EQ(j.query({.room = "0305"})->size(), 3u);
  EXPECT_EQ(j.query({.room = "0305", .operation = "read"})->size(), 1u);
  EXPECT_EQ(j.query({.status = "failed"})->front().failure, "no-card");
  const auto first = j.query({.limit = 2}).value();
  ASSERT_EQ(first.size(), 2u);
  // Paging passes the last id seen, and that id itself is left out. With two per page, ids 1 and 2
  // are followed by 3 and 4, with no entry repeated or skipped.
  const auto next = j.query({.after_id = first.back().id, .limit = 2}).value();
  ASSERT_EQ(next.size(), 2u);
  EXPECT_EQ(next.front().id, first.back().id + 1);
  EXPECT_EQ(j.query({.limit = 1, .newest_first = true})->front().operation, "read");
  // The date is taken from an entry rather than from a clock, so the checks hold whichever day the
  // test runs.
  const std::string today = j.query({})->front().time.substr(0, 10);
  // As text, a bare date sorts before every time on that date: 2026-03-10 comes before
  // 2026-03-10T09:15. A plain comparison would lose the whole last day, so the query has to widen
  // it.
  EXPECT_EQ(j.query({.until = today})->size(), 5u) << "until a date takes in the whole day";
  // T99 sorts after any hour of the day, so a since bound with it leaves out today's entries.
  EXPECT_EQ(j.query({.since = today + "T99"})->size(), 0u);
}

TEST(Journal, StampsAreStoredInUtcAndShownOnTheHotelsClockWithTheOffset) {
  TempFolder t;
  const std::string path = (t.path() / "journal.sqlite").string();
  // 01:30 on the night Berlin's clocks skip from 02:00 to 03:00, then an hour later.
  util::SetClock clock(hotel_zone(), util::CalendarTime{2027, 3, 28, 1, 30, 0});
  auto j = Journal::open(path, clock).value();
  const auto before = j->begin(intent("0305")).value();
  clock.advance(std::chrono::hours{1});
  ASSERT_TRUE(j->complete(before, done()).has_value());
  EXPECT_EQ(one(path, "SELECT time || ' ' || completed FROM entries"), "2027-03-28T00:30:00Z 2027-03-28T01:30:00Z");
  const Entry e = j->entry(before).value().value();
  EXPECT_EQ(e.time, "2027-03-28T01:30:00+01:00");
  EXPECT_EQ(e.completed, "2027-03-28T03:30:00+02:00");

  // The same file read by a hotel in New York: the same moments, its wall clock.
  util::SetClock new_york(util::TimeZone::named("America/New_York").value(), clock.now());
  auto elsewhere = Journal::open(path, new_york).value();
  EXPECT_EQ(elsewhere->entry(before).value()->time, "2027-03-27T20:30:00-04:00");
}

TEST(Journal, FiltersNameTheHotelsDaysHoursAndMinutes) {
  TempFolder t;
  util::SetClock clock(hotel_zone(), util::CalendarTime{2027, 10, 30, 23, 59, 0});
  auto j = Journal::open((t.path() / "journal.sqlite").string(), clock).value();
  // 23:59 on the 30th, then 00:01, 02:30 (the first, summer) and 02:30 (the second,
  // winter) on the 31st, when Berlin's clocks go back from 03:00 to 02:00.
  for (const auto step : {0min, 2min, 149min, 60min}) {
    clock.advance(step);
    ASSERT_TRUE(j->begin(intent("0305")).has_value());
  }
  EXPECT_EQ(j->query({.since = "2027-10-31"})->size(), 3u);
  EXPECT_EQ(j->query({.until = "2027-10-30"})->size(), 1u);
  EXPECT_EQ(j->query({.since = "2027-10-31T02:30"})->size(), 2u) << "both 02:30s: the repeated hour from its first";
  EXPECT_EQ(j->query({.until = "2027-10-31T00:01"})->size(), 2u) << "until a minute takes in that minute";
  const auto all = j->query({}).value();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[2].time, "2027-10-31T02:30:00+02:00");
  EXPECT_EQ(all[3].time, "2027-10-31T02:30:00+01:00");
}

// The first room is acceptable and the second is not. If rooms were stored one by one without a
// common transaction, 2001 would remain after the refusal.
TEST(Journal, ARoomImportIsAllOrNothing) {
  DeskFixture f;
  const std::vector<Room> clash = {{"2001", LockNumber::parse("0120-0001").value(), "", ""},
                                   {"2002", LockNumber::parse("0103-0005").value(), "", ""}};  // 0305's lock
  const auto r = f.journal->import_rooms(clash, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("already belongs to room 0305"), std::string::npos) << r.error().message;
  EXPECT_EQ(f.journal->rooms()->size(), 3u);
  EXPECT_FALSE(f.journal->room("2001")->has_value());
  // With true the import replaces the room list instead of adding to it. Room 0305 goes away, its
  // lock becomes free, and the same two rooms are now accepted and are the whole list.
  ASSERT_TRUE(f.journal->import_rooms(clash, true).has_value());
  EXPECT_EQ(f.journal->rooms()->size(), 2u);
}

TEST(Journal, EveryDownloadsRecordsAreKept) {
  DeskFixture f;
  std::array<std::uint8_t, kRecordSize> bytes{0x55, 1, 2, 3, 0x06, 0x7B, 0x9E, 0x17};
  // Both downloads store the same bytes under the same indexes 0 and 1, so they differ just in
  // their entry. Treating equal records as duplicates would lose two of the four.
  for (const char* room : {"0305", "0101"}) {
    const auto id = f.journal->begin(intent(room, "records"));
    const std::vector<OpeningRecord> records = {decode_record(0, bytes), decode_record(1, bytes)};
    ASSERT_TRUE(f.journal->store_records(*id, records).has_value());
  }
  EXPECT_EQ(f.journal->records({})->size(), 4u);
  // The room is a property of the entry and not of the record, so this filter has to go through
  // the entry that the records were stored under.
  const auto mine = f.journal->records({.room = "0305"}).value();
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[1].index, 1u);
  EXPECT_EQ(mine[1].time->iso(), "2025-06-15T14:30");
  EXPECT_EQ(mine[1].seconds, 46);
}

// The threads share one journal object and take no lock of their own, so the journal must order
// their calls itself. Failures inside the threads are not asserted there; they show up as missing
// entries in the counts.
TEST(Threads, SharingOneJournalLoseNothing) {
  DeskFixture f;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&f, t] {
      for (int n = 0; n < 25; ++n) {
        // begin must return the id of this thread's own entry. If two threads received the same
        // id, one entry would stay pending and the total of done entries would fall below 4 x 25 =
        // 100.
        const auto id = f.journal->begin(intent("T" + std::to_string(t)));
        if (id) (void)f.journal->complete(*id, done());
      }
    });
  // Every thread has to be joined before the counts, both to see finished work and because the
  // threads use f by reference.
  for (auto& th : threads) th.join();
  EXPECT_EQ(f.journal->query({.status = "done"})->size(), 100u);
  for (int t = 0; t < 4; ++t) EXPECT_EQ(f.journal->query({.room = "T" + std::to_string(t)})->size(), 25u);
}

TEST(Journal, TwoProcessesWritingAtOnceAreBothRecorded) {
  TempFolder t;
  const std::string path = (t.path() / "journal.sqlite").string();
  std::vector<pid_t> children;
  for (const char* room : {"0101", "0305"}) {
    const pid_t child = fork();
    if (child == 0) {
      auto j = Journal::open(path, hotel_clock());
      if (!j) std::fprintf(stderr, "%s\n", j.error().message.c_str());
      int ok = 0;
      for (int n = 0; j && n < 50; ++n) {
        const auto id = (*j)->begin(intent(room));
        ok += id && (*j)->complete(*id, done());
      }
      _exit(ok == 50 ? 0 : 1);
    }
    children.push_back(child);
  }
  for (const pid_t c : children) {
    int status = 0;
    ASSERT_EQ(waitpid(c, &status, 0), c);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  auto j = Journal::open(path, hotel_clock()).value();
  EXPECT_EQ(j->query({.room = "0101", .status = "done"})->size(), 50u);
  EXPECT_EQ(j->query({.room = "0305", .status = "done"})->size(), 50u);
  EXPECT_EQ(one(path, "PRAGMA integrity_check"), "ok");
}

JobRow job_row(std::uint64_t id, const char* state, bool finished, const char* at) {
  JobRow r;
  r.id = id;
  r.at = at;
  r.state = state;
  r.finished = finished;
  r.created = at;
  r.encoder = "a";
  r.operation = "issue";
  r.job = R"({"id":)" + std::to_string(id) + "}";
  return r;
}

// Past guest_name_days the guest's name goes and the card's facts stay; past
// keep_days the entry, its records and the service's finished jobs go; what
// is still under way stays whatever its age.
TEST(Journal, RetentionRemovesGuestNamesThenWholeEntriesButNothingUnderWay) {
  TempFolder t;
  const std::string path = (t.path() / "journal.sqlite").string();
  util::SetClock clock(hotel_zone(), util::CalendarTime{2026, 1, 1, 12, 0, 0});
  auto j = Journal::open(path, clock).value();
  Intent named = intent("0305");
  named.job.guest = "Zoë Example";
  const auto old_done = j->begin(named).value();
  ASSERT_TRUE(j->complete(old_done, done()).has_value());
  const auto old_pending = j->begin(named).value();
  const JobRow old_jobs[] = {job_row(1, "done", true, "2026-01-01T11:00:00.000Z"),
                             job_row(2, "processing", false, "2026-01-01T11:00:00.000Z")};
  ASSERT_TRUE(j->write_jobs(old_jobs, {}, "").has_value());
  clock.advance(std::chrono::days{20});
  const auto recent = j->begin(named).value();
  ASSERT_TRUE(j->complete(recent, done()).has_value());
  const JobRow recent_job[] = {job_row(3, "done", true, "2026-01-21T11:00:00.000Z")};
  ASSERT_TRUE(j->write_jobs(recent_job, {}, "").has_value());

  const auto names = j->apply_retention(10, 0).value();
  EXPECT_EQ(names.guest_names, 2u);
  EXPECT_EQ(j->entry(old_done).value()->guest, "");
  EXPECT_EQ(j->entry(old_done).value()->image, intent("0305").image);
  EXPECT_EQ(j->entry(recent).value()->guest, "Zoë Example");

  const auto removed = j->apply_retention(10, 15).value();
  EXPECT_EQ(removed.entries, 1u);
  EXPECT_EQ(removed.job_entries, 1u);
  EXPECT_FALSE(j->entry(old_done).value().has_value());
  EXPECT_TRUE(j->entry(old_pending).value().has_value());
  EXPECT_TRUE(j->entry(recent).value().has_value());
  const JobsAtStart s = j->jobs_at_start(10, "").value();
  ASSERT_EQ(s.unfinished.size(), 1u);
  EXPECT_EQ(s.unfinished[0].job, R"({"id":2})");
  EXPECT_EQ(s.recent, std::vector<std::string>{R"({"id":3})"});
  // Nothing is older now: a second pass removes nothing.
  const auto again = j->apply_retention(10, 15).value();
  EXPECT_EQ(again.guest_names + again.entries + again.job_entries, 0u);
}

// A backup is a whole database of its own, made while the journal is open
// and written to; an existing file is never overwritten.
TEST(Journal, ABackupIsAConsistentCopyInANewFile) {
  TempFolder t;
  const std::string path = (t.path() / "journal.sqlite").string(), copy = (t.path() / "copy.sqlite").string();
  auto j = Journal::open(path, hotel_clock()).value();
  for (const char* room : {"0101", "0102", "0103"}) ASSERT_TRUE(j->begin(intent(room)).has_value());
  const JobRow rows[] = {job_row(7, "done", true, "2026-12-23T11:00:00.000Z")};
  ASSERT_TRUE(j->write_jobs(rows, {}, "").has_value());
  ASSERT_TRUE(j->backup(copy).has_value());
  ASSERT_TRUE(j->begin(intent("0104")).has_value());  // after the copy: not in it
  struct stat st{};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto c = Journal::open(copy, hotel_clock()).value();
  EXPECT_TRUE(c->check().has_value());
  EXPECT_EQ(c->query({}).value().size(), 3u);
  EXPECT_EQ(c->jobs_at_start(10, "").value().last_id, 7u);
  const auto refused = j->backup(copy);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message.find("already exists"), std::string::npos);
}

// Commits without a pause never give the log a moment to start over: it still
// stays bounded (a few thousand pages, not everything written), and nothing
// written is lost in the checkpoints.
TEST(Journal, TheLogStaysBoundedUnderWritesWithoutAPause) {
  TempFolder t;
  const std::string path = (t.path() / "journal.sqlite").string();
  auto j = Journal::open(path, hotel_clock()).value();
  const std::string big(3000, 'x');  // about a page a row
  constexpr std::uint64_t kBatches = 270, kRows = 100;
  std::uintmax_t largest = 0;
  for (std::uint64_t b = 0; b < kBatches; ++b) {
    std::vector<JobRow> rows;
    for (std::uint64_t r = 0; r < kRows; ++r) {
      rows.push_back(job_row(b * kRows + r + 1, "done", true, "2026-12-23T11:00:00.000Z"));
      rows.back().job = R"({"id":)" + std::to_string(rows.back().id) + R"(,"pad":")" + big + "\"}";
    }
    ASSERT_TRUE(j->write_jobs(rows, {}, "").has_value());
    std::error_code ec;
    largest = std::max(largest, std::filesystem::file_size(path + "-wal", ec));
  }
  const auto page = static_cast<std::uintmax_t>(std::stol(one(path, "PRAGMA page_size")));
  // The database's pages, the log's not yet copied included: what the log
  // would hold, never started over.
  const auto written = static_cast<std::uintmax_t>(std::stol(one(path, "PRAGMA page_count")));
  EXPECT_GT(written, 25'000u);
  EXPECT_LT(largest / page, 10'000u);
  EXPECT_EQ(j->jobs_at_start(0, "").value().last_id, kBatches * kRows);
  EXPECT_EQ(one(path, "SELECT COUNT(*) FROM job_history"), std::to_string(kBatches * kRows));
}

// A damaged file is refused at the check, saying what to do.
TEST(Journal, ADamagedDatabaseFailsTheCheckWithTheWayOut) {
  TempFolder t;
  const std::string path = (t.path() / "journal.sqlite").string();
  {
    auto j = Journal::open(path, hotel_clock()).value();
    EXPECT_TRUE(j->check().has_value());
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(j->begin(intent("0" + std::to_string(100 + i))).has_value());
  }
  // The root page of an index overwritten: no b-tree page any more.
  const auto root = std::stoi(one(path, "SELECT rootpage FROM sqlite_schema WHERE name = 'entries_by_room'"));
  {
    std::FILE* f = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    const std::string junk(4096, '\x5a');
    const long page = std::stol(one(path, "PRAGMA page_size"));
    std::fseek(f, (root - 1) * page, SEEK_SET);
    std::fwrite(junk.data(), 1, 64, f);
    std::fclose(f);
  }
  auto j = Journal::open(path, hotel_clock());
  ASSERT_TRUE(j.has_value()) << j.error().message;
  const auto checked = (*j)->check();
  ASSERT_FALSE(checked.has_value());
  EXPECT_NE(checked.error().message.find("damaged"), std::string::npos) << checked.error().message;
  EXPECT_NE(checked.error().message.find("backup"), std::string::npos);
}

// Whether the runs before closed the file is known at open, from what each
// open left behind; an unclean stop stays one until a check passes.
TEST(Journal, AStopWithoutClosingIsKnownAtTheNextOpenUntilACheckPasses) {
  const std::string this_boot = util::boot_identity(), pid = std::to_string(util::current_process_id());
  struct Case {
    const char* name;
    std::string left_behind;  // SQL run on the closed file before it is opened again
    bool clean;
  };
  const std::vector<Case> cases = {
      {"every run closed it", "", true},
      {"a run of an earlier boot (a power cut)",
       "INSERT INTO openers(pid, boot, process) VALUES (" + pid + ", 'an earlier boot', 'p')", false},
      {"a run whose process is gone (a crash)",
       "INSERT INTO openers(pid, boot, process) VALUES (2147483600, '" + this_boot + "', 'p')", false},
      {"an earlier process of this one's id",
       "INSERT INTO openers(pid, boot, process) VALUES (" + pid + ", '" + this_boot + "', 'another')", false},
      {"an older schema, whose runs left no trace", "DROP TABLE openers; PRAGMA user_version=6", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder t;
    const std::string path = (t.path() / "journal.sqlite").string();
    {
      auto j = Journal::open(path, hotel_clock()).value();
      EXPECT_TRUE(j->last_stop_clean()) << "a new file";
      ASSERT_TRUE(j->begin(intent("0305")).has_value());
    }
    if (!c.left_behind.empty()) sql(path, c.left_behind);
    {
      auto j = Journal::open(path, hotel_clock()).value();
      EXPECT_EQ(j->last_stop_clean(), c.clean);
      auto again = Journal::open(path, hotel_clock()).value();
      EXPECT_EQ(again->last_stop_clean(), c.clean) << "an open meanwhile forgets nothing";
      ASSERT_TRUE(j->check().has_value());
      EXPECT_TRUE(j->last_stop_clean());
    }
    EXPECT_TRUE(Journal::open(path, hotel_clock()).value()->last_stop_clean()) << "the check put it right";
    EXPECT_EQ(one(path, "SELECT COUNT(*) FROM openers"), "0") << "each clean close removes its row";
  }
}

// A forked process that opens the file is a run of its own: it keeps its
// parent's token, not its id, and ending without closing is an unclean stop.
TEST(Journal, AForkThatEndsWithoutClosingIsAnUncleanStop) {
  TempFolder t;
  const std::string path = (t.path() / "journal.sqlite").string();
  Journal::open(path, hotel_clock()).value().reset();
  const pid_t child = fork();
  if (child == 0) std::_Exit(Journal::open(path, hotel_clock()) ? 0 : 1);
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(status, 0);
  EXPECT_FALSE(Journal::open(path, hotel_clock()).value()->last_stop_clean());
}

// A run still open is no unclean stop, in this process or another.
TEST(Journal, AnotherRunStillOpenIsNoUncleanStop) {
  TempFolder t;
  const std::string path = (t.path() / "journal.sqlite").string();
  auto first = Journal::open(path, hotel_clock()).value();
  sql(path, "INSERT INTO openers(pid, boot, process) VALUES (" + std::to_string(getppid()) + ", '" +
                util::boot_identity() + "', 'the parent')");
  EXPECT_TRUE(Journal::open(path, hotel_clock()).value()->last_stop_clean());
}

constexpr const char* kAt = "2026-12-23T11:30:05.000Z";

// A job's processing mark and its dispatches wait for its intent and go in
// with it; without an intent they are the caller's again, never written late.
TEST(Journal, HeldJobRowsGoInWithTheJobsIntentOrNotAtAll) {
  TempFolder t;
  const std::string path = (t.path() / "journal.sqlite").string();
  auto j = Journal::open(path, hotel_clock()).value();
  ASSERT_TRUE(
      j->write_jobs(std::vector{job_row(7, "pending", false, kAt), job_row(8, "pending", false, kAt)}, {}, "boot")
          .has_value());
  j->hold_jobs("7", {job_row(7, "processing", false, kAt)}, {7, 8}, "boot-1", true);
  EXPECT_EQ(one(path, "SELECT COUNT(*) FROM job_history WHERE state = 'processing'"), "0") << "held, not written";
  Intent i = intent("0305");
  i.job = {"pms", "R1", "7", "", true};
  const auto id = j->begin(i);
  ASSERT_TRUE(id.has_value()) << id.error().message;
  EXPECT_TRUE(j->committed_with_intent("7"));
  EXPECT_EQ(one(path, "SELECT state FROM job_history WHERE seq = (SELECT last FROM jobs WHERE id = 7)"), "processing");
  EXPECT_EQ(one(path, "SELECT COUNT(*) FROM jobs WHERE dispatched = 'boot-1'"), "2");
  EXPECT_EQ(one(path, "SELECT status FROM entries WHERE id = " + std::to_string(*id)), "pending");

  j->hold_jobs("8", {job_row(8, "processing", false, kAt)}, {}, "boot-1", false);
  EXPECT_FALSE(j->committed_with_intent("8")) << "no intent came";
  Intent other = intent("0306");
  other.job = {"pms", "R2", "8", "", true};
  ASSERT_TRUE(j->begin(other).has_value());
  EXPECT_EQ(one(path, "SELECT state FROM job_history WHERE seq = (SELECT last FROM jobs WHERE id = 8)"), "pending")
      << "let go: the caller writes them";
}

// A service job's outcome here goes with the service's next commit (the
// job's outcome, synced before the answer); this journal's readers see it at once.
TEST(Journal, AServiceJobsOutcomeGoesWithTheNextCommit) {
  TempFolder t;
  const std::string path = (t.path() / "journal.sqlite").string();
  auto j = Journal::open(path, hotel_clock()).value();
  Intent i = intent("0305");
  i.job = {"pms", "R1", "7", "", true};
  const auto id = j->begin(i).value();
  ASSERT_TRUE(j->complete(id, done()).has_value());
  const std::string status = "SELECT status FROM entries WHERE id = " + std::to_string(id);
  EXPECT_EQ(one(path, status), "pending") << "waits for the job's outcome";
  ASSERT_TRUE(j->write_jobs(std::vector{job_row(7, "done", true, kAt)}, {}, "boot").has_value());
  EXPECT_EQ(one(path, status), "done") << "in the job's outcome commit";

  const auto second = j->begin(i).value();
  ASSERT_TRUE(j->complete(second, done()).has_value());
  const auto key = j->current_key("0305");
  ASSERT_TRUE(key.has_value() && key->has_value());
  EXPECT_EQ((*key)->id, second) << "a reader of this journal sees the outcome held";
  EXPECT_EQ(one(path, "SELECT status FROM entries WHERE id = " + std::to_string(second)), "done");

  Intent desk_only = intent("0306");
  desk_only.job = {"cli", "", ""};
  const auto cli = j->begin(desk_only).value();
  ASSERT_TRUE(j->complete(cli, done()).has_value());
  EXPECT_EQ(one(path, "SELECT status FROM entries WHERE id = " + std::to_string(cli)), "done")
      << "an entry of no service job commits its outcome itself";
}

// The statements SQLite runs on the connections opened while it is held, as
// run (values bound), so that their query plans can be read after.
class StatementLog {
 public:
  StatementLog() {
    log_ = this;
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&StatementLog::attach));
  }
  ~StatementLog() {
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&StatementLog::attach));
    log_ = nullptr;
  }
  StatementLog(const StatementLog&) = delete;
  StatementLog& operator=(const StatementLog&) = delete;
  std::vector<std::string> take() {
    const std::lock_guard lock(mutex_);
    return std::exchange(sql_, {});
  }

 private:
  static int attach(sqlite3* db, char**, const void*) {
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &StatementLog::traced, nullptr);
    return SQLITE_OK;
  }
  static int traced(unsigned, void*, void* stmt, void*) {
    char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(stmt));
    if (sql && log_) {
      const std::lock_guard lock(log_->mutex_);
      log_->sql_.emplace_back(sql);
    }
    sqlite3_free(sql);
    return 0;
  }
  static inline StatementLog* log_ = nullptr;
  std::mutex mutex_;
  std::vector<std::string> sql_;
};

// The plan's lines of one statement, read on a connection of its own.
std::vector<std::string> plan_of(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &s, nullptr);
  std::vector<std::string> lines;
  while (sqlite3_step(s) == SQLITE_ROW) lines.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 3)));
  sqlite3_finalize(s);
  sqlite3_close(db);
  return lines;
}

// Every filter of the journal's pages reads by an index (or the table's own
// key), never the whole table: its time does not grow with the history.
TEST(Journal, EveryJournalPageIsReadByAnIndex) {
  TempFolder t;
  const std::string path = (t.path() / "journal.sqlite").string();
  StatementLog log;
  auto j = Journal::open(path, hotel_clock()).value();
  std::vector<JobRow> rows;
  for (std::uint64_t id = 1; id <= 30; ++id) rows.push_back(job_row(id, id % 3 ? "pending" : "done", id % 3 == 0, kAt));
  ASSERT_TRUE(j->write_jobs(rows, {}, "boot").has_value());
  const auto desk_id = j->begin(intent("0305")).value();
  ASSERT_TRUE(j->complete(desk_id, done()).has_value());
  // Each filter, and what the jobs' part must read by (the desk's part is
  // read by its own indexes or key).
  const struct {
    const char* name;
    JournalQuery filter;
    const char* by;
  } filters[] = {
      {"newest page", {}, "INTEGER PRIMARY KEY"},
      {"next page", {.before = 20}, "INTEGER PRIMARY KEY"},
      {"room", {.room = "0305"}, "INDEX job_history_by_room"},
      {"reference", {.reference = "R1"}, "INDEX job_history_by_reference"},
      {"actor", {.actor = "pms"}, "INDEX job_history_by_actor"},
      {"state", {.state = "failed"}, "INDEX job_history_by_state"},
      {"operation", {.operation = "issue"}, "INDEX job_history_by_operation"},
      {"encoder", {.encoder = "a"}, "INDEX job_history_by_encoder"},
      {"job", {.job = 7}, "INDEX job_history_by_job"},
      {"finished", {.finished_only = true}, "INDEX job_history_finished"},
      // A period's ends are found by the time indexes, its rows then read by key.
      {"since", {.since = "2026-12-23T10:00"}, "INTEGER PRIMARY KEY"},
      {"until", {.until = "2026-12-23T12:00"}, "INTEGER PRIMARY KEY"},
  };
  for (const auto& [name, filter, by] : filters) {
    JournalQuery f = filter;
    f.count = false;
    (void)log.take();
    ASSERT_TRUE(j->job_history(f).has_value()) << name;
    int pages = 0;
    for (const std::string& sql : log.take()) {
      const bool jobs = sql.starts_with("SELECT seq"), cards = sql.starts_with("SELECT id");
      // No desk entry can match (an encoder's, a job's): nothing is read.
      if (cards && sql.find(" WHERE 0 ") != std::string::npos) continue;
      if (!jobs && !cards) continue;
      if (sql.find("strftime(") != std::string::npos) {
        for (const std::string& line : plan_of(path, sql))
          EXPECT_TRUE(line.find("INDEX job_history_by_at") != std::string::npos ||
                      line.find("INDEX entries_by_time") != std::string::npos || line.starts_with("SCALAR SUBQUERY"))
              << name << ": " << line << "\n"
              << sql;
        continue;
      }
      pages += jobs;
      const auto plan = plan_of(path, sql);
      ASSERT_FALSE(plan.empty()) << sql;
      for (const std::string& line : plan)
        EXPECT_NE(line.find(jobs ? by : " USING "), std::string::npos) << name << ": " << line << "\n" << sql;
    }
    EXPECT_EQ(pages, 1) << name << ": the jobs' part, planned";
  }
}

// A period's ends are refused before any clock arithmetic when their year is
// beyond what the clock can hold (a year past 2262 overflowed it).
TEST(Journal, APeriodsYearsAreThoseAClockHolds) {
  const struct {
    const char* until;
    bool taken;
  } cases[] = {{"2199-12-31", true},        {"1970-01-01", true},  {"4054-12-31", false},
               {"9999-01-01T00:00", false}, {"1969-12-31", false}, {"2263-01-01T00:00:00.000Z", false}};
  for (const auto& [until, taken] : cases) {
    JournalWords words;
    words.until = until;
    const auto q = journal_query(words, util::TimeZone::utc());
    EXPECT_EQ(q.has_value(), taken) << until;
    if (!q) {
      EXPECT_NE(q.error().message.find("from 1970 to 2199"), std::string::npos) << q.error().message;
    }
  }
}

// A page of a period reads only the rows about it, found by time, yet finds
// every row of it when the clock stepped back (here 3 hours, as a PC whose
// clock kept local time does when it is put right).
TEST(Journal, APeriodsPageFindsItsRowsAfterTheClockSteppedBack) {
  TempFolder t;
  auto j = Journal::open((t.path() / "journal.sqlite").string(), hotel_clock()).value();
  std::vector<std::string> times;  // a job every 10 minutes for two days, the clock put back 3 h on the way
  std::time_t at = 1'797'724'800;  // 2026-12-20T00:00:00Z
  for (int i = 0; i < 288; ++i, at += 600) {
    if (i == 150) at -= 3 * 3600;
    std::tm utc{};
    gmtime_r(&at, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000Z", &utc);
    times.push_back(text);
  }
  std::vector<JobRow> rows;
  for (std::size_t i = 0; i < times.size(); ++i) rows.push_back(job_row(i + 1, "done", true, times[i].c_str()));
  ASSERT_TRUE(j->write_jobs(rows, {}, "").has_value());
  const struct {
    const char *since, *until;
  } periods[] = {
      {"", "2026-12-19"},  // before everything
      {"2026-12-23", ""},  // after everything
      {"", "2026-12-20T06:00"},
      {"2026-12-21T00:00", ""},
      {"2026-12-20T22:00", "2026-12-21T01:30"},  // both sides of the step
      {"2026-12-21", "2026-12-21"},
  };
  for (const auto& [since, until] : periods) {
    std::vector<std::string> expected;
    for (std::size_t i = times.size(); i-- > 0;)
      if ((!*since || times[i] >= std::string(since)) && (!*until || times[i] < std::string(until) + "\x7f"))
        expected.push_back(R"({"id":)" + std::to_string(i + 1) + "}");
    for (const bool forward : {false, true}) {
      std::vector<std::string> found;
      JournalQuery f{.since = since, .until = until, .limit = 1000};
      f.oldest_first = forward;
      const auto page = j->job_history(f);
      ASSERT_TRUE(page.has_value());
      for (const JobHistoryEntry& e : page->entries) found.push_back(e.job);
      if (forward) std::reverse(found.begin(), found.end());
      EXPECT_EQ(found, expected) << since << " to " << until << (forward ? ", oldest first" : "");
    }
  }
}

// A schema-5 database (its job indexes as they were) migrates to narrower
// ones with every job row, job and entry kept, and reads as before.
TEST(Journal, ASchema5JournalMigratesItsJobIndexesAndKeepsEverything) {
  TempFolder t;
  const std::string path = (t.path() / "journal.sqlite").string();
  std::int64_t desk_id = 0;
  {
    auto j = Journal::open(path, hotel_clock()).value();
    std::vector<JobRow> rows;
    for (std::uint64_t id = 1; id <= 20; ++id) {
      rows.push_back(job_row(id, "pending", false, kAt));
      if (id < 18) rows.push_back(job_row(id, "done", true, kAt));
    }
    ASSERT_TRUE(j->write_jobs(rows, std::vector<std::uint64_t>{19}, "boot-5").has_value());
    desk_id = j->begin(intent("0305")).value();
    ASSERT_TRUE(j->complete(desk_id, done()).has_value());
  }
  sql(path, R"sql(
DROP INDEX job_history_finished;
CREATE INDEX job_history_finished ON job_history(finished, seq);
CREATE INDEX jobs_finished ON jobs(id) WHERE finished = 1;
DROP TABLE openers;
PRAGMA user_version=5;
)sql");
  auto j = Journal::open(path, hotel_clock());
  ASSERT_TRUE(j.has_value()) << j.error().message;
  EXPECT_EQ((*j)->schema_version(), kJournalSchemaVersion);
  EXPECT_EQ(one(path, "SELECT COUNT(*) FROM sqlite_schema WHERE name = 'jobs_finished'"), "0");
  EXPECT_NE(one(path, "SELECT sql FROM sqlite_schema WHERE name = 'job_history_finished'").find("WHERE finished = 1"),
            std::string::npos);
  EXPECT_EQ(one(path, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(one(path, "SELECT COUNT(*) FROM job_history"), "37");
  const auto start = (*j)->jobs_at_start(10, "").value();
  EXPECT_EQ(start.last_id, 20u);
  ASSERT_EQ(start.unfinished.size(), 3u);
  EXPECT_TRUE(start.unfinished[0].dispatched == false && start.unfinished[1].dispatched_boot == "boot-5");
  ASSERT_EQ(start.recent.size(), 10u);
  EXPECT_EQ(start.recent.back(), R"({"id":17})") << "the last finished job, newest last";
  EXPECT_EQ((*j)->job_history({.finished_only = true, .limit = 100})->entries.size(), 17u + 1u)
      << "every finished job's row, and the desk's entry";
  EXPECT_EQ((*j)->entry(desk_id)->value().status, "done");
}

}  // namespace
}  // namespace kelbra::desk::test
