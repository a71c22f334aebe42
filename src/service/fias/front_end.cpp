// The FIAS interface as a front end of `kelbra serve`: each key record
// becomes a job on the workstation's encoder queue, each job's outcome the
// answer the PMS shows its clerk.
#include "front_end.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "interface.hpp"
#include "service/desk_directory.hpp"
#include "service/job_service.hpp"
#include "service/metrics.hpp"

namespace kelbra::fias {
namespace {

namespace svc = kelbra::service;

std::string two(int v) {
  char out[8];
  std::snprintf(out, sizeof out, "%02d", v);
  return out;
}

// "2025-12-17T11:00", as the service's jobs take times.
std::string iso(const WallTime& t) {
  return std::to_string(t.year) + "-" + two(t.month) + "-" + two(t.day) + "T" + two(t.hour) + ":" + two(t.minute);
}

// "2025-12-17T11:00" or "2025-12-17 11:00" back; nothing for anything else.
std::optional<WallTime> from_iso(std::string_view s) {
  if (s.size() < 16) return std::nullopt;
  int y, mo, d, h, mi;
  if (std::sscanf(std::string(s.substr(0, 16)).c_str(), "%4d-%2d-%2d%*c%2d:%2d", &y, &mo, &d, &h, &mi) != 5)
    return std::nullopt;
  return WallTime{y, mo, d, h, mi, 0};
}

// The desk journal's name of what a request asked for.
std::string operation_of(KeyRequest::Kind kind) {
  switch (kind) {
    case KeyRequest::Kind::New: return "key-new";
    case KeyRequest::Kind::Duplicate: return "key-duplicate";
    case KeyRequest::Kind::Extend: return "key-extend";
    case KeyRequest::Kind::CheckOut: return "key-checkout";
    case KeyRequest::Kind::Forget: return "key-delete";
    case KeyRequest::Kind::Read: return "read";
  }
  return "";
}

// The same, for a record refused before it became a request.
std::string operation_of(const Record& r) {
  const std::string_view type = r.get("KT").value_or("");
  if (r.type == "KR") return type == "D" ? "key-duplicate" : type == "N" ? "key-new" : "key-request";
  if (r.type == "KM") return "key-extend";
  if (r.type == "KD") return "key-delete";
  if (r.type == "KZ") return "read";
  return "fias-" + r.type;
}

const char* action_of(KeyRequest::Kind kind) {
  switch (kind) {
    case KeyRequest::Kind::New: return "new";
    case KeyRequest::Kind::Duplicate: return "duplicate";
    case KeyRequest::Kind::Extend: return "extend";
    case KeyRequest::Kind::CheckOut: return "checkout";
    case KeyRequest::Kind::Forget:
    case KeyRequest::Kind::Read: break;
  }
  return "";
}

KeyResult result(Status status, std::string text) { return KeyResult{status, clear_text(text), {}, {}, {}, {}, 0}; }

// A finished key job as the clerk reads it.
KeyResult written(const KeyRequest& r) {
  switch (r.kind) {
    case KeyRequest::Kind::New: return result(Status::Ok, "Key for room " + r.room + " written");
    case KeyRequest::Kind::Duplicate: return result(Status::Ok, "Duplicate for room " + r.room + " written");
    case KeyRequest::Kind::Extend: return result(Status::Ok, "Key for room " + r.room + " extended");
    case KeyRequest::Kind::CheckOut: return result(Status::Ok, "Check-out card for " + r.room + " written");
    default: return result(Status::Ok, "Done");
  }
}

// wait_seconds: how long the job waited for its card ([desk] card_wait_seconds).
KeyResult key_result(const KeyRequest& r, const svc::JobSnapshot& job, int wait_seconds) {
  if (job.state == svc::JobState::Done) {
    KeyResult out = written(r);
    if (job.result->is_object()) out.entry = job.result->value("entry", std::int64_t{0});
    return out;
  }
  const std::string message = job.error ? job.error->message : "The job did not finish.";
  // The desk's failure, as desk::json::error gives it: {"error": {"failure": "no-card", ...}}.
  std::string failure;
  const svc::Json& outcome = *job.result;
  if (outcome.is_object() && outcome.contains("error") && outcome["error"].is_object())
    failure = outcome["error"].value("failure", std::string());
  if (failure == "unknown-room")
    return result(Status::UnknownRoom, "Room " + r.room + " unknown: check the room number");
  if (failure == "no-current-key") return result(Status::Refused, "Room " + r.room + " has no key: use KT N");
  if (failure == "refused") return result(Status::Refused, message);
  if (failure == "no-card" || failure == "card-not-read")
    return result(Status::Failed, wait_seconds > 0 ? "No card placed on " + r.workstation + " within " +
                                                         std::to_string(wait_seconds) + " s"
                                                   : "No card on " + r.workstation + ": place one, send again");
  // CT holds 40 characters: the desk's own sentence would be cut before it says what to do.
  if (failure == "mismatch") return result(Status::Failed, "Bad card on " + r.workstation + ": use another one");
  if (failure == "read-back-failed")  // written, but whether it holds the key is unknown
    return result(Status::Failed, "Key not verified on " + r.workstation + ": send again");
  if (failure == "write-failed" || failure == "device-failed")
    return result(Status::Failed, "Encoder " + r.workstation + " failed: check it, resend");
  // A workstation of another desk PC (the forwarding executor's words).
  if (failure == "unreachable") return result(Status::Failed, "Workstation " + r.workstation + " cannot be reached");
  if (failure == "busy") return result(Status::Busy, "Encoder " + r.workstation + " busy: send the key again");
  if (failure == "interrupted") return result(Status::Failed, "Key service stopped: read the card");
  if (failure == "config" || failure == "journal") return result(Status::Failed, "Key system not ready: call support");
  if (job.state == svc::JobState::Cancelled) return result(Status::Failed, "Cancelled in the key system: send again");
  if (job.state == svc::JobState::Interrupted) return result(Status::Failed, "Key service stopped: read the card");
  return result(Status::Failed, message);
}

// Writes the journal's answers on a thread of its own: each is a commit to
// disk, and the link's thread must be free for the PMS's next record.
class JournalWriter {
 public:
  JournalWriter() : thread_([this] { run(); }) {}
  ~JournalWriter() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();  // what was queued is written first
  }
  void add(std::function<void()> write) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(write));
    }
    wake_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      auto write = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      write();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

class JobDesk : public KeyDesk {
 public:
  explicit JobDesk(svc::ServiceContext& ctx) : ctx_(ctx) {}

  Ticket submit(const KeyRequest& r, std::function<void(KeyResult)> done) override {
    if (r.kind == KeyRequest::Kind::Forget) {
      done(result(Status::Ok, "Keys of " + r.room + " end at departure"));
      return {};
    }
    const auto encoder = encoder_of(r.workstation);
    if (!encoder) {
      done(result(Status::Failed, "Workstation " + r.workstation + " unknown: check WS"));
      return {};
    }
    svc::JobRequest job;
    job.encoder = encoder->name;
    job.actor = "fias";
    job.role = svc::Role::Clerk;  // the PMS makes guest keys and reads cards, nothing more
    job.reference = r.reservation;
    if (r.kind == KeyRequest::Kind::Read) {
      job.operation = "read_card";
    } else {
      if (!ctx_.desk) {
        done(result(Status::Failed, "Rooms not set up in the key system"));
        return {};
      }
      job.operation = "room_key";
      job.guest = r.guest_name;
      job.params = {{"action", action_of(r.kind)}, {"room", r.room}};
      if (r.end) job.params["until"] = iso(*r.end);
    }

    // Set before the cancel, so the cancelled job's completion is not taken for an answer.
    auto withdrawn = std::make_shared<std::atomic<bool>>(false);
    auto submitted = ctx_.jobs.submit(job, [this, r, done, withdrawn](const svc::JobSnapshot& snap) {
      if (snap.state == svc::JobState::Cancelled && withdrawn->load()) return;
      // The clerk's CT has 40 characters; the log keeps the whole reason for support.
      if (snap.state == svc::JobState::Error && snap.error)
        ctx_.log("fias: job " + std::to_string(snap.id) + " for " + r.workstation + " failed: " + snap.error->message);
      done(r.kind == KeyRequest::Kind::Read ? read_result(r, snap) : key_result(r, snap, card_wait_seconds()));
    });
    if (!submitted) {
      const auto& refusal = submitted.error();
      if (refusal.kind == svc::Refusal::Kind::QueueFull)
        done(result(Status::Busy, "Encoder " + r.workstation + " busy: send the key again"));
      else if (refusal.error.field == "params.room")  // the desk checks the room before queueing
        done(result(Status::UnknownRoom, "Room " + r.room + " unknown: check the room number"));
      else
        done(result(Status::Failed, refusal.error.message));
      return {};
    }
    const std::uint64_t id = submitted->job.id;
    return Ticket{[this, id, withdrawn] {
      withdrawn->store(true);
      // Only a job still in its queue: one waiting for its card is the clerk's to finish.
      if (ctx_.jobs.cancel(id, "fias", true)) return true;
      withdrawn->store(false);
      return false;
    }};
  }

  void journal(const KeyRequest* request, const KeyResult& result, const Record& received,
               const Record& answer) override {
    // Without the desk there is no journal of keys: the service's log keeps the answer.
    if (!ctx_.desk) return ctx_.log("fias: " + show_for_log(received) + " answered " + show_for_log(answer));
    if (result.entry != 0)
      return writer_.add(
          [desk = ctx_.desk, entry = result.entry, text = show(answer)] { desk->set_answer(entry, text); });
    svc::DeskDirectory::FrontEndRequest entry;
    entry.actor = "fias";
    entry.reference = std::string(received.get("G#").value_or(""));
    entry.workstation = request ? request->workstation : std::string(received.get("WS").value_or(""));
    entry.operation = request ? operation_of(request->kind) : operation_of(received);
    entry.room = request ? request->room : std::string(received.get("RN").value_or(""));
    // A key made at another desk names its guest here too, as one made here
    // does; a refused request keeps no name.
    if (request && result.status == Status::Ok) entry.guest = request->guest_name;
    entry.ok = result.status == Status::Ok;
    entry.message = result.text;
    entry.answer = show(answer);
    writer_.add([this, entry, logged = show_for_log(answer)] {
      if (ctx_.desk->record_request(entry) == 0)
        ctx_.log("error: fias: the journal could not be written for " + entry.operation + " " + entry.reference +
                 " answered " + logged);
    });
  }

 private:
  // What the card on the encoder is, in the PMS's words.
  KeyResult read_result(const KeyRequest& r, const svc::JobSnapshot& snap) {
    if (snap.state != svc::JobState::Done) return key_result(r, snap, card_wait_seconds());
    KeyResult out = result(Status::Ok, "Card read");
    const svc::Json& outcome = *snap.result;
    if (outcome.is_object()) out.entry = outcome.value("entry", std::int64_t{0});
    const svc::Json& card = outcome.contains("card") ? outcome["card"] : outcome;
    // The explanation's fields, as `kelbra decode --json` shows them: {"lock": {"value": "0102-0304"}, ...}.
    const svc::Json fields = card.value("fields", svc::Json::object());
    const auto field = [&](const char* key) {
      return fields.contains(key) && fields[key].is_object() ? fields[key].value("value", std::string())
                                                             : std::string();
    };
    const std::string lock = field("lock");
    out.end = from_iso(field("end"));
    if (lock.empty()) {
      KeyResult other = result(Status::Failed, "Not a guest key: place a guest key");
      other.entry = out.entry;
      return other;
    }
    if (ctx_.desk) {
      for (const auto& room : ctx_.desk->rooms())
        if (room.value("lock", std::string()) == lock) out.room = room.value("room", std::string());
    }
    if (out.room.empty()) {
      out.text = clear_text("Lock " + lock + " is no room here");
      return out;
    }
    out.text = "Key of room " + out.room;
    // The reservation and guest it was made for, when the journal has that very card.
    const std::string image = card.value("image", std::string());
    if (const auto entry = ctx_.desk->key_written(out.room, image)) {
      const auto text = [&](const char* key) {
        const svc::Json value = entry->value(key, svc::Json());
        return value.is_string() ? value.get<std::string>() : std::string();
      };
      out.reservation = text("reference");
      out.guest_name = text("guest");
    }
    return out;
  }

  int card_wait_seconds() {
    if (!ctx_.desk) return 0;
    const svc::Json settings = ctx_.desk->desk_settings();
    return settings.value("card_wait_seconds", 0);
  }

  // A workstation of [workstations] names an encoder kind, served by the
  // first of the service's encoders of that kind; an encoder's own name works too.
  std::optional<svc::EncoderConfig> encoder_of(const std::string& workstation) {
    if (auto direct = ctx_.jobs.encoder(workstation)) return direct;
    if (!ctx_.desk) return std::nullopt;
    const auto kind = ctx_.desk->workstation_kind(workstation);
    if (!kind) return std::nullopt;
    for (const auto& e : ctx_.jobs.encoders())
      if (e.config.kind == *kind) return e.config;
    return std::nullopt;
  }

  svc::ServiceContext& ctx_;
  JournalWriter writer_;  // last: stopped, and its queue written, first
};

class FiasFrontEnd : public svc::FrontEnd {
 public:
  FiasFrontEnd(svc::ServiceContext& ctx, Settings settings) : desk_(ctx), ctx_(ctx), settings_(std::move(settings)) {}
  std::string name() const override { return "fias"; }
  std::expected<void, std::string> start() override {
    try {
      interface_ = std::make_unique<Interface>(
          settings_, desk_, [log = ctx_.log](std::string_view line) { log(std::string(line)); }, ctx_.clock);
      if (svc::ServiceMetrics* metrics = ctx_.metrics)
        interface_->count_records(
            [metrics](bool incoming, std::string_view type) { metrics->fias_record(incoming, type); });
      interface_->start();
      return {};
    } catch (const std::exception& e) {
      interface_.reset();
      return std::unexpected(e.what());
    }
  }
  void stop() override {
    if (interface_) interface_->stop();
  }
  bool optional() const override { return settings_.optional; }
  // interface_ is set before the service adds this front end to its health, and kept until it is gone.
  svc::Json state() const override {
    const bool server = settings_.role == Role::Server;
    const bool v6 = settings_.host.find(':') != std::string::npos;
    const std::string host = v6 ? "[" + settings_.host + "]" : settings_.host;
    svc::Json out = {{"role", server ? "server" : "client"},
                     {"address", host + ":" + std::to_string(server ? interface_->port() : settings_.port)}};
    const auto link = interface_->link_status();
    out["link"] = link.up ? "up" : "down";
    out["since"] = svc::utc_text(link.since);
    return out;
  }

 private:
  JobDesk desk_;
  svc::ServiceContext& ctx_;
  Settings settings_;
  std::unique_ptr<Interface> interface_;
};

}  // namespace

std::unique_ptr<KeyDesk> make_key_desk(service::ServiceContext& ctx) { return std::make_unique<JobDesk>(ctx); }

std::unique_ptr<service::FrontEnd> make_front_end(service::ServiceContext& ctx, Settings settings) {
  settings.link.version = KELBRA_FIAS_VERSION;
  if (ctx.desk)
    if (const auto out = ctx.desk->check_out_time())
      settings.mapping.checkout_time = WallTime{0, 0, 0, out->first, out->second, 0};
  return std::make_unique<FiasFrontEnd>(ctx, std::move(settings));
}

}  // namespace kelbra::fias
