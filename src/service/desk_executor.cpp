// Jobs run through the desk layer: room keys, verified writes and the desk's journal.
#include "service/desk_executor.hpp"

#include <type_traits>

#include "desk/json.hpp"
#include "desk/vocabulary.hpp"
#include "desk/rooms.hpp"
#include "emulator_control/emulator_control.hpp"
#include "service/fields.hpp"

namespace kelbra::service {

namespace {

// Checks a job before it is queued, runs it on the desk of its encoder kind, and answers questions
// about rooms and keys from the journal. room_key() turns raw params into a typed request and
// serves three paths: check() ahead of the queue, run() on the worker, and key_preview() with no
// write. run() arms the kind's CardEvents, hands the operation to that kind's Desk and turns the
// result or failure into an Outcome, with events sent through the job's Progress on the way.
// cancel_waiting() reaches the same CardEvents while run() is busy, so that state sits behind a
// mutex. Room lists, key histories and front-end requests go straight to the shared journal.
constexpr std::string_view kActions[] = {"new", "duplicate", "extend", "checkout"};

// The room key request as the desk takes it, every field checked.
struct RoomKey {
  // Holds one of kActions once room_key() has returned; run() relies on that when it treats
  // whatever is left after three comparisons as a checkout.
  std::string action;
  desk::KeyRequest request;
  int keys = 1;  // new: the key and its duplicates, one card each
};

DateTime date_field(const Fields& f, std::string_view key) {
  const std::string text = f.text(key);
  auto d = DateTime::parse(text);
  // refuse() leaves by throwing FieldRefused, so the dereference below is reached with a parsed
  // date. The same holds for each refusal in room_key().
  if (!d) f.refuse(key, "\"" + text + "\" refused: " + d.error().message + "; give YYYY-MM-DDThh:mm");
  return *d;
}

// Throws FieldRefused at the first rule broken, so a caller must catch it; check(), run() and
// key_preview() each do. Fields that do not belong to the action are refused rather than ignored:
// a duplicate sent with nights fails instead of quietly writing a key with another end.
RoomKey room_key(const Json& params) {
  const Fields f(params, "params");
  RoomKey k;
  k.request.room = f.text("room");
  // The length is counted in bytes of the string: 16 pass, 17 are refused.
  if (k.request.room.empty() || k.request.room.size() > 16)
    f.refuse("room", "give the room's number as the hotel writes it");
  k.action = f.text("action");
  if (std::ranges::find(kActions, k.action) == std::end(kActions))
    f.refuse("action", "\"" + k.action + "\" is no action; give new, duplicate, extend or checkout");
  // The two actions that set an end of their own. They must be given nights or until, and the
  // other two may have neither.
  const bool timed = k.action == "new" || k.action == "extend";
  if (f.has("nights")) {
    if (!timed) f.refuse("nights", "only new and extend take nights");
    k.request.nights = static_cast<int>(f.integer("nights", 1, 365));
  }
  if (f.has("until")) {
    if (!timed) f.refuse("until", "only new and extend take until");
    // Works because nights was read just above; moved ahead of that block, this test would let
    // both through.
    if (k.request.nights) f.refuse("until", "give nights or until, not both");
    k.request.until = date_field(f, "until");
  }
  if (f.has("begin")) {
    if (k.action != "new") f.refuse("begin", "only new takes begin");
    k.request.begin = date_field(f, "begin");
  }
  if (f.has("keys")) {
    if (k.action != "new") f.refuse("keys", "only new takes keys; make each duplicate with its own job");
    k.keys = static_cast<int>(f.integer("keys", 1, desk::kMostKeysAtOnce));
  }
  // Comes after both fields were read, since either one satisfies it. A checkout or duplicate
  // passes with neither.
  if (timed && !k.request.nights && !k.request.until) f.refuse("nights", "give nights (1 to 365) or until");
  // Compared when both are given; begin with nights has no end to compare yet. An end equal to the
  // beginning is refused too: begin 2030-05-01T15:00 with until 2030-05-01T15:00 fails, until
  // 15:01 passes.
  if (k.request.begin && k.request.until && *k.request.until <= *k.request.begin)
    f.refuse("until", "the key would end before it begins; give an end after begin");
  f.no_others();
  return k;
}

// The end that nights would give (past the card's last minute, say), refused
// before the job is queued; a room without a key to extend is the job's to say.
std::optional<FieldError> planned_end_refused(const desk::Desk& desk, desk::Journal& journal, const RoomKey& k) {
  // Without nights the end was given outright or the action sets none, so there is nothing to
  // reckon.
  if (!k.request.nights) return std::nullopt;
  // The moment the nights are counted from: begin if given, else now for a new key, or the current
  // key's end for an extension. An extension by 2 nights therefore adds to the end already on the
  // key, not to today.
  std::optional<DateTime> from = k.request.begin;
  if (k.action == "new" && !from) {
    const auto now = desk.now();
    if (!now) return std::nullopt;  // the job refuses it with the desk's sentence
    from = *now;
  } else if (k.action == "extend") {
    const auto current = journal.current_key(k.request.room);
    // Three ways to have no starting point: the journal could not be read, the room has no current
    // key, or that key has no end. Each lets the job through to be judged when it runs.
    if (!current || !*current || !(*current)->end) return std::nullopt;
    from = (*current)->end;
  }
  if (!from) return std::nullopt;
  if (const auto end = desk.key_end(k.request, *from); !end) return FieldError{"params.nights", end.error().message};
  return std::nullopt;
}

// The desk's failure as the kelbra tool says it (the emulator's own words for
// its staged faults included), in the job's error and its result alike.
Outcome failed(desk::DeskError e) {
  e.message = emulator::with_emulator_text(e.message, e.driver_result);
  // The third member marks the job as cancelled rather than merely failed, so a wait given up by
  // the clerk can be told from a driver error.
  return {desk::json::error(e), JobError{e.driver_result, e.message}, e.failure == desk::Failure::Cancelled};
}

desk::Job job_of(const JobSnapshot& j) {
  // The id is written as decimal text. interrupted() looks entries up by the same text, so the two
  // must stay alike.
  return {j.request.actor, j.request.reference, std::to_string(j.id), j.request.guest, true};
}

}  // namespace

// A job's wait for its card as events for the web desk and whoever listens:
// "card_wait" {"job", "encoder", "workstation", "seconds_left", "next"} as it
// goes, and {"job", "encoder", "ended": placed|timed-out|cancelled|failed}
// once over. One per desk: it serves the one job its encoder's worker runs.
class DeskExecutor::CardEvents final : public desk::SleepingWaiter {
 public:
  // The mutex, the cancelled flag and the condition that wakes the wait are inherited from
  // SleepingWaiter; the members below add what the events need and are guarded by that same mutex.
  explicit CardEvents(std::string workstation) : workstation_(std::move(workstation)) {}

  // The job about to run; its wait may be cancelled from now until it is over.
  void begin(const JobSnapshot& job, const Progress& progress) {
    // Every field is set anew because the object outlives the job: a cancelled_ left over from the
    // last job would end this one's wait at once.
    const std::lock_guard lock(mutex_);
    job_ = job.id;
    encoder_ = job.request.encoder;
    progress_ = progress;
    cancelled_ = false;
    waiting_ = false;
    // A wait that outlasts its asker would write a card nobody is told of.
    give_up_.reset();
    // Turns the wall-clock deadline into a span and adds it to the steady clock, so that a later
    // change of the system time does not move it. Started at 10:00:00 with not_after at 10:02:00
    // gives 120 seconds from now. With no deadline, or a start that does not parse, give_up_ stays
    // empty and sets no limit of its own.
    if (const auto started = parse_utc(job.started); started && job.request.not_after)
      give_up_ = std::chrono::steady_clock::now() +
                 (std::chrono::system_clock::time_point(std::chrono::seconds(*job.request.not_after)) - *started);
  }
  void end() {
    const std::lock_guard lock(mutex_);
    job_ = 0;
    waiting_ = false;
    // Drops the job's callback, which must not be called once run() has returned.
    progress_ = nullptr;
  }
  // True when this call is the one that cancelled the wait. A job that is not running here, has
  // not begun to wait, has finished waiting or was cancelled before gives false.
  bool cancel(std::uint64_t job) {
    {
      const std::lock_guard lock(mutex_);
      // 0 is the mark for no job, so it is refused before it can equal an idle job_.
      if (job == 0 || job != job_ || !waiting_ || cancelled_) return false;
      cancelled_ = true;
    }
    // Notified after the lock is released, so the woken thread does not run straight into a mutex
    // still held here.
    woken_.notify_all();
    return true;
  }

  void waiting(const desk::CardWanted& w) override {
    // The callback and its data are copied under the lock and used after it. A listener that calls
    // cancel() in reply would otherwise meet the mutex this thread holds.
    Progress tell;
    Json data;
    {
      const std::lock_guard lock(mutex_);
      // From here cancel() accepts the job; over() closes that window again.
      waiting_ = true;
      // A passed deadline is treated as a cancellation, so over() reports it and stops the write
      // in the same way.
      if (give_up_ && std::chrono::steady_clock::now() >= *give_up_) cancelled_ = true;
      tell = progress_;
      data = {{"job", job_},
              {"encoder", encoder_},
              {"workstation", workstation_.empty() ? Json(nullptr) : Json(workstation_)},
              {"seconds_left", w.left.count()},
              {"next", w.next}};
    }
    if (tell) tell("card_wait", std::move(data));
  }
  // Returns whether the desk may go on with the card, which is false once the wait was cancelled,
  // however it ended.
  bool over(desk::WaitEnd end) override {
    Progress tell;
    Json data;
    bool go_on = false;
    {
      const std::lock_guard lock(mutex_);
      // Read under the same lock that clears waiting_, so a cancel() either lands before this and
      // counts, or comes after and returns false. None is accepted and then lost.
      go_on = !cancelled_;
      waiting_ = false;
      tell = progress_;
      // Indexed by the value of WaitEnd, so the order here must follow that enum.
      static constexpr const char* kEnds[] = {"placed", "timed-out", "cancelled", "failed"};
      // A card laid down just as the clerk cancels ends as Placed with cancelled_ set. The event
      // then says "cancelled", to agree with the false returned below.
      const char* how = end == desk::WaitEnd::Placed && !go_on ? "cancelled" : kEnds[static_cast<int>(end)];
      data = {{"job", job_}, {"encoder", encoder_}, {"ended", how}};
    }
    if (tell) tell("card_wait", std::move(data));
    return go_on;
  }

 private:
  const std::string workstation_;
  std::uint64_t job_ = 0;
  std::string encoder_;
  Progress progress_;
  bool waiting_ = false;
  std::optional<std::chrono::steady_clock::time_point> give_up_;
};

// The maps are keyed by kind, not by encoder, so two encoders of one kind share a waiter and a
// desk. config and journal are kept by reference and must outlive this object.
DeskExecutor::DeskExecutor(const desk::Config& config, desk::Journal& journal,
                           const std::vector<EncoderConfig>& encoders)
    : config_(config), journal_(journal), reckoner_(config, journal, config.encoder) {
  for (const EncoderConfig& e : encoders) {
    // The workstation the clerk knows the encoder by: the first mapped to its kind, else this desk's.
    std::string workstation = config.workstation;
    for (const auto& [name, kind] : config.workstations)
      if (kind == e.kind) {
        workstation = name;
        break;
      }
    // An existing waiter is kept when a kind comes up again, since a desk already holds its raw
    // pointer.
    auto& waiter = waiters_[e.kind];
    if (!waiter) waiter = std::make_unique<CardEvents>(workstation);
    desks_[e.kind] = std::make_unique<desk::Desk>(config, journal, e.kind);
    // The desk gets a plain pointer while waiters_ keeps ownership. waiters_ is declared before
    // desks_, so the desks are destroyed first and do not outlast their waiters.
    desks_[e.kind]->set_card_waiter(waiter.get());
  }
}

// Defined here because the map's unique_ptr needs the full CardEvents to delete it, and the header
// merely declares that class.
DeskExecutor::~DeskExecutor() = default;

// The caller knows the job but not its encoder, so each waiter is asked until one accepts. False
// means no desk is waiting for a card for that job.
bool DeskExecutor::cancel_waiting(std::uint64_t job) {
  for (auto& [kind, waiter] : waiters_)
    if (waiter->cancel(job)) return true;
  return false;
}

desk::Desk& DeskExecutor::desk_of(EncoderKind kind) { return *desks_.at(kind); }

// Gives nothing when the job may be queued, else the field to blame. Reads, initialisations and
// downloads pass without a check. When the clock or the planned end cannot be worked out, the job
// is let through and run() reports the reason.
std::optional<FieldError> DeskExecutor::check(const Operation& operation) const {
  if (const auto* issue = std::get_if<IssueCard>(&operation)) {
    const auto now = desk::card_now(journal_.clock());
    if (!now) return std::nullopt;  // the desk refuses it with its sentence
    if (const auto valid = desk::check_validity(issue->card, *now); !valid)
      return FieldError{"params.card.end", valid.error().message};
    return std::nullopt;
  }
  const auto* desk_op = std::get_if<DeskOperation>(&operation);
  if (!desk_op) return std::nullopt;
  const DeskOperation& op = *desk_op;
  try {
    const RoomKey k = room_key(op.params);
    auto room = journal_.room(k.request.room);
    // Two different failures: here the journal could not answer, while on the next line it
    // answered that there is no such room.
    if (!room) return FieldError{"params.room", room.error().message};
    if (!*room) return FieldError{"params.room", "the hotel has no room \"" + k.request.room + "\"; see GET /v1/rooms"};
    if (desks_.empty()) return std::nullopt;
    return planned_end_refused(*desks_.begin()->second, journal_, k);
  } catch (const FieldRefused& r) {
    return r.error;
  }
}

// Both lookups by kind use at(), which throws for a kind no encoder was configured with. The
// params of a desk operation are parsed afresh, since the operation carries them raw.
Outcome DeskExecutor::run(EncoderKind kind, const Operation& operation, const JobSnapshot& job,
                          const Progress& progress) {
  CardEvents& waiter = *waiters_.at(kind);
  waiter.begin(job, progress);
  // Ends the waiter's hold on the job on every way out, exceptions included. Without it the waiter
  // would keep the job's id and callback after the return.
  struct Disarm {
    CardEvents& w;
    ~Disarm() { w.end(); }
  } disarm{waiter};
  desk::Desk& desk = desk_of(kind);
  const desk::Job j = job_of(job);
  const bool verify = config_.verify;
  // One event per key written. Single keys are told through issued(); a set passes this lambda to
  // key_new_set(), which is why issued_set() sends no events itself.
  auto tell_issued = [&](const desk::Issued& i) {
    progress("key_issued", {{"job", job.id},
                            {"encoder", job.request.encoder},
                            {"kind", key_of(kind_of(i.card))},
                            {"room", i.room.empty() ? Json(nullptr) : Json(i.room)},
                            {"image", hex_text(i.image)}});
  };
  auto issued = [&](const desk::DeskResult<desk::Issued>& r) -> Outcome {
    if (!r) return failed(r.error());
    tell_issued(*r);
    return {desk::json::issued(*r, kind), std::nullopt};
  };
  // The first key's result, with every key written under "keys"; a key that
  // could not follow ends the job in error, the keys before it kept.
  auto issued_set = [&](const desk::DeskResult<desk::IssuedSet>& r, int asked) -> Outcome {
    if (!r) return failed(r.error());
    // Takes front() without a test, so a successful IssuedSet must hold at least one key, even
    // when it stopped early.
    Outcome out{desk::json::issued(r->keys.front(), kind), std::nullopt};
    Json keys = Json::array();
    for (const desk::Issued& i : r->keys) keys.push_back(desk::json::issued(i, kind));
    out.result["keys"] = keys;
    if (r->stopped) {
      Outcome stop = failed(*r->stopped);
      // With 4 keys asked for and 2 written, the text begins "2 of 4 keys for room 101 were
      // written", so the clerk knows how many cards on the desk are good.
      stop.error->message = std::to_string(r->keys.size()) + " of " + std::to_string(asked) + " keys for room " +
                            r->keys.front().room + " were written; the next one was not: " + stop.error->message;
      out.result["error"] = stop.result["error"];
      // The result was built with the bare message, so it is overwritten to match the job's error.
      out.result["error"]["message"] = stop.error->message;
      out.error = stop.error;
      out.cancelled = stop.cancelled;
    }
    return out;
  };
  return std::visit(
      [&](const auto& op) -> Outcome {
        using Op = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<Op, IssueCard>) {
          return issued(desk.issue(op.card, j, verify));
        } else if constexpr (std::is_same_v<Op, ReadCard>) {
          const auto r = desk.read_card(j);
          if (!r) return failed(r.error());
          // The room whose lock the card opens: a read of a room's card is that room's.
          const Json card = desk::json::card(decode(r->read.image));
          const Json& values = card["values"];
          std::optional<std::string> room;
          // Cards without a lock value, or whose lock belongs to no room in the journal, leave
          // room empty and are reported as null.
          if (values.is_object() && values.contains("lock")) room = room_of_lock(values["lock"].get<std::string>());
          return {{{"entry", r->entry},
                   {"serial", hex_text(r->read.serial)},
                   {"data", r->read.data_string()},
                   {"room", room ? Json(*room) : Json(nullptr)},
                   {"card", card}},
                  std::nullopt};
        } else if constexpr (std::is_same_v<Op, InitCard>) {
          // No data is the command without any, as the device executor sends it.
          const auto data = op.data.empty() ? std::nullopt : std::optional(op.data);
          const auto r = desk.init_card(op.card_type, data, j);
          if (!r) return failed(r.error());
          return {{{"answer", hex_text(*r)}}, std::nullopt};
        } else if constexpr (std::is_same_v<Op, DownloadRecords>) {
          int n = 0;
          const auto r = desk.download_records(
              [&](const OpeningRecord& rec) {
                // index counts from 0, so the event shows the first record as 1.
                progress("download_progress", {{"job", job.id},
                                               {"encoder", job.request.encoder},
                                               {"record", rec.index + 1},
                                               {"of", kMostRecordsPerDownload}});
                // The answer tells the download whether to go on. With max_records 3 it is true
                // after records 1 and 2 and false after the third. The record at hand is delivered
                // before the count is tested, so a limit of 1 still yields one.
                return ++n < op.max_records;
              },
              op.room, j);
          if (!r) return failed(r.error());
          Json records = Json::array();
          for (const OpeningRecord& rec : r->records) records.push_back(desk::json::record(rec));
          return {{{"entry", r->entry}, {"count", r->records.size()}, {"records", records}}, std::nullopt};
        } else {
          RoomKey k;
          try {
            k = room_key(op.params);
          } catch (const FieldRefused& e) {  // checked at submit; kept for safety
            return {nullptr, JobError{0, e.error.field + ": " + e.error.message}};  // no driver was reached
          }
          // A set adds the "keys" array to the result; a single new key takes the plain path below
          // and has none.
          if (k.action == "new" && k.keys > 1)
            return issued_set(desk.key_new_set(k.request, k.keys, j, verify, tell_issued), k.keys);
          if (k.action == "new") return issued(desk.key_new(k.request, j, verify));
          if (k.action == "duplicate") return issued(desk.key_duplicate(k.request.room, j, verify));
          if (k.action == "extend") return issued(desk.key_extend(k.request, j, verify));
          return issued(desk.key_checkout(k.request.room, j, verify));
        }
      },
      operation);
}

// Applies the same field rules as a real job, then works out the card without writing one.
std::expected<Json, FieldError> DeskExecutor::key_preview(const Json& params) {
  RoomKey k;
  try {
    k = room_key(params);
  } catch (const FieldRefused& r) {
    return std::unexpected(r.error);
  }
  // Callers share the one reckoner_, so it is held until the reply is built.
  const std::lock_guard lock(reckoning_);
  const auto card = reckoner_.room_key_card(k.action, k.request);
  // Blamed on "params" as a whole, since the reckoning depends on several fields together.
  if (!card) return std::unexpected(FieldError{"params", card.error().message});
  Json out = {{"room", k.request.room}, {"action", k.action}, {"kind", key_of(kind_of(*card))}};
  const Json values = desk::json::values(*card);
  // A value the card lacks becomes null, so the reply has the same keys for every action.
  for (const char* key : {"lock", "begin", "end"}) out[key] = values.contains(key) ? values[key] : Json(nullptr);
  return out;
}

// Goes through the room list comparing the lock's text. An unreadable journal and an unknown lock
// both give nothing.
std::optional<std::string> DeskExecutor::room_of_lock(const std::string& lock) {
  if (const auto rooms = journal_.rooms())
    for (const desk::Room& room : *rooms)
      if (room.lock.text() == lock) return room.number;
  return std::nullopt;
}

Json DeskExecutor::desk_settings() {
  Json workstations = Json::object();
  for (const auto& [name, kind] : config_.workstations) workstations[name] = name_of(kind);
  // The kind mapped to this desk's own workstation, or the configured default encoder when the
  // workstation is not in the map.
  const EncoderKind own = config_.encoder_of(config_.workstation).value_or(config_.encoder);
  return {{"workstation", config_.workstation},
          {"encoder_kind", name_of(own)},
          {"workstations", workstations},
          {"language", config_.language.empty() ? Json(nullptr) : Json(config_.language)},
          {"time_zone", journal_.clock().zone().name()},
          {"check_in", config_.check_in.text()},
          {"check_out", config_.check_out.text()},
          {"card_wait_seconds", config_.card_wait_seconds}};
}

bool DeskExecutor::flush() { return journal_.flush().has_value(); }

void DeskExecutor::interrupted(EncoderKind kind, const JobSnapshot& job) {
  desk::JournalFilter f;
  f.job = std::to_string(job.id);
  f.limit = 1;
  const auto found = journal_.query(f);
  // A failed query stops here as well: without knowing whether an entry exists, adding one could
  // record the job twice.
  if (!found || !found->empty()) return;
  desk::Intent i;
  i.workstation = config_.workstation;
  i.encoder = kind;
  i.operation = desk::journal_operation(job.request.operation, job.request.params);
  const Json& p = job.request.params;
  // Jobs of any operation arrive here, so room may be absent or not text; the entry is then
  // written without one.
  if (p.contains("room") && p["room"].is_string()) i.room = p["room"].get<std::string>();
  i.job = job_of(job);
  (void)journal_.record_unconfirmed(
      i,
      "The service stopped while this job was running and its entry here was lost with the power; read the card "
      "on the encoder before issuing it again.");
}

// An unreadable journal gives an empty array, the same as a hotel with no rooms.
Json DeskExecutor::rooms() {
  Json out = Json::array();
  if (const auto r = journal_.rooms())
    for (const desk::Room& room : *r) out.push_back(desk::json::room(room));
  return out;
}

// Nothing is returned both for an unknown room and for a journal that could not be read.
std::optional<Json> DeskExecutor::room_keys(const std::string& number) {
  const auto room = journal_.room(number);
  if (!room || !*room) return std::nullopt;
  desk::JournalFilter filter;
  filter.room = number;
  filter.newest_first = true;
  // Counts the room's entries before those other than keys are dropped: if 30 of the newest 100
  // are reads, 70 keys are listed.
  filter.limit = 100;
  Json keys = Json::array();
  if (const auto entries = journal_.query(filter))
    for (const desk::Entry& e : *entries)
      if (e.operation.starts_with("key-")) keys.push_back(desk::json::entry(e));
  // Asked for on its own rather than picked from the list, so it does not depend on the limit
  // above.
  const auto current = journal_.current_key(number);
  return Json{{"room", desk::json::room(**room)},
              {"current", current && *current ? desk::json::entry(**current) : Json(nullptr)},
              {"keys", keys}};
}

// The whole text is parsed before the journal is touched, so a bad row leaves the rooms as they
// were.
std::expected<std::size_t, std::string> DeskExecutor::import_rooms(const std::string& csv, bool replace_all) {
  const auto rooms = desk::parse_rooms_csv(csv, "csv");
  if (!rooms) return std::unexpected(rooms.error().message);
  const auto n = journal_.import_rooms(*rooms, replace_all);
  if (!n) return std::unexpected(n.error().message);
  return *n;
}

// Finds the newest completed key entry of the room with this image, compared as text, among its
// latest 200 completed entries. The same image written twice gives the later entry.
std::optional<Json> DeskExecutor::key_written(const std::string& room, const std::string& image) {
  desk::JournalFilter f;
  f.room = room;
  f.status = "done";
  f.newest_first = true;
  f.limit = 200;
  if (const auto entries = journal_.query(f))
    for (const desk::Entry& e : *entries)
      if (e.image == image && e.operation.starts_with("key-")) return desk::json::entry(e);
  return std::nullopt;
}

void DeskExecutor::set_answer(std::int64_t entry, const std::string& answer) {
  (void)journal_.set_answer(entry, answer);
}

// Journals a request that was already answered, so begin, complete and set_answer follow at once.
// Returns the entry's id, or 0 if any of the three steps failed.
std::int64_t DeskExecutor::record_request(const FrontEndRequest& r) {
  desk::Intent intent;
  intent.workstation = r.workstation;
  intent.operation = r.operation;
  intent.room = r.room;
  // The job id stays empty because no queued job stands behind the request; interrupted() thus
  // does not take the entry for one of its own.
  intent.job = desk::Job{r.actor, r.reference, "", r.guest};
  const auto id = journal_.begin(intent);
  if (!id) return 0;
  desk::Completion c;
  c.ok = r.ok;
  if (!r.ok) c.failure = desk::Failure::Refused;
  c.message = r.message;
  if (!journal_.complete(*id, c) || !journal_.set_answer(*id, r.answer)) return 0;
  return *id;
}

}  // namespace kelbra::service
