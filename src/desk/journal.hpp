// The journal: every card written or erased, every card read and every
// opening-record download, in one SQLite database (WAL) that also keeps the
// rooms and the downloaded records.
//
// A write is journalled twice: its intent before anything reaches the encoder
// (status "pending", synced to disk) and its outcome after ("done",
// "failed", or "unconfirmed" when the card may hold it but its read-back
// failed or differed; synced with the next intent). An entry a
// crash left pending is turned "unconfirmed" by the next start (recover()), so
// a card that may exist is never missing from the journal.
//
// One Journal may be shared by threads (its calls are serialised); several
// processes may open the same file at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "desk/error.hpp"
#include "desk/rooms.hpp"
#include "util/clock.hpp"
#include "kelbra/kelbra.hpp"

struct sqlite3;

namespace kelbra::desk {

// The schema version this build writes; older databases are migrated on open.
inline constexpr int kJournalSchemaVersion = 3;

// Who asked for an operation, for the journal.
struct Job {
  std::string actor = "cli";  // a token's name, "fias", "cli"
  std::string reference;      // an outside reference, e.g. the PMS reservation number
  std::string id;             // the service's job id
  std::string guest{};        // the guest's name a PMS sent (personal data: kept in the journal only, never logged)
  // The key service has put on the disk, in its own journal, that this job
  // may reach the encoder (and flushed this journal before that), so its
  // intent here need not wait for the disk again.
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
  DeskResult<std::vector<StoredRecord>> records(const JournalFilter& filter);

 private:
  struct Impl;
  Journal(std::unique_ptr<Impl> impl, std::string path, const util::Clock& clock);
  std::unique_ptr<Impl> impl_;
  std::string path_;
  const util::Clock& clock_;
};

}  // namespace kelbra::desk
