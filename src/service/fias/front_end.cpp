// The FIAS interface as a front end of `kelbra serve`: each key record
// becomes a job on the workstation's encoder queue, each job's outcome the
// answer the PMS shows its clerk.
#include "front_end.hpp"

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "interface.hpp"
#include "service/desk_directory.hpp"
#include "service/job_service.hpp"
#include "settings.hpp"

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

KeyResult result(Status status, std::string text) { return KeyResult{status, clear_text(text), {}, {}, {}, {}}; }

// A finished key job as the clerk reads it.
KeyResult key_result(const KeyRequest& r, const svc::JobSnapshot& job) {
  if (job.state == svc::JobState::Done) {
    switch (r.kind) {
      case KeyRequest::Kind::New: return result(Status::Ok, "Key for room " + r.room + " written");
      case KeyRequest::Kind::Duplicate: return result(Status::Ok, "Duplicate for room " + r.room + " written");
      case KeyRequest::Kind::Extend: return result(Status::Ok, "Key for room " + r.room + " extended");
      case KeyRequest::Kind::CheckOut: return result(Status::Ok, "Check-out card for " + r.room + " written");
      default: return result(Status::Ok, "Done");
    }
  }
  const std::string message = job.error ? job.error->message : "The job did not finish.";
  const std::string failure = job.result.is_object() ? job.result.value("failure", std::string()) : std::string();
  if (failure == "unknown-room") return result(Status::UnknownRoom, "Room " + r.room + " unknown: check the room number");
  if (failure == "no-current-key") return result(Status::Refused, "Room " + r.room + " has no key: use KT N");
  if (failure == "refused") return result(Status::Refused, message);
  if (failure == "no-card" || failure == "card-not-read")
    return result(Status::Failed, "No card on " + r.workstation + ": place one, send again");
  if (failure == "mismatch" || failure == "read-back-failed")
    return result(Status::Failed, "Card on " + r.workstation + " did not take it: use another");
  if (job.state == svc::JobState::Cancelled) return result(Status::Failed, "Cancelled in the key system: send again");
  if (job.state == svc::JobState::Interrupted) return result(Status::Failed, "Key service stopped: read the card");
  return result(Status::Failed, message);
}

class JobDesk : public KeyDesk {
 public:
  explicit JobDesk(svc::ServiceContext& ctx) : ctx_(ctx) {}

  Ticket submit(const KeyRequest& r, std::function<void(KeyResult)> done) override {
    if (r.kind == KeyRequest::Kind::Forget) {
      done(result(Status::Ok, "Keys of " + r.room + " end at departure"));
      return {};
    }
    const auto encoder = ctx_.jobs.encoder(r.workstation);
    if (!encoder) {
      done(result(Status::Failed, "Workstation " + r.workstation + " unknown: check WS"));
      return {};
    }
    svc::JobRequest job;
    job.encoder = encoder->name;
    job.actor = "fias";
    job.reference = r.reservation;
    if (r.kind == KeyRequest::Kind::Read) {
      job.operation = "read_card";
    } else {
      if (!ctx_.desk) {
        done(result(Status::Failed, "Rooms not set up in the key system"));
        return {};
      }
      if (!ctx_.desk->room_keys(r.room)) {
        done(result(Status::UnknownRoom, "Room " + r.room + " unknown: check the room number"));
        return {};
      }
      job.operation = "room_key";
      job.params = {{"action", action_of(r.kind)}, {"room", r.room}};
      if (r.end) job.params["until"] = iso(*r.end);
    }

    // Set before the cancel, so the cancelled job's completion is not taken for an answer.
    auto withdrawn = std::make_shared<std::atomic<bool>>(false);
    auto submitted = ctx_.jobs.submit(job, [this, r, done, withdrawn](const svc::JobSnapshot& snap) {
      if (snap.state == svc::JobState::Cancelled && withdrawn->load()) return;
      done(r.kind == KeyRequest::Kind::Read ? read_result(snap) : key_result(r, snap));
    });
    if (!submitted) {
      const auto& refusal = submitted.error();
      if (refusal.kind == svc::Refusal::Kind::QueueFull)
        done(result(Status::Busy, "Encoder " + r.workstation + " busy: send the key again"));
      else
        done(result(Status::Failed, refusal.error.message));
      return {};
    }
    const std::uint64_t id = submitted->job.id;
    return Ticket{[this, id, withdrawn] {
      withdrawn->store(true);
      if (ctx_.jobs.cancel(id, "fias")) return true;
      withdrawn->store(false);
      return false;
    }};
  }

  void journal(const KeyRequest*, const Record& received, const Record& answer) override {
    ctx_.log("fias: " + show(received) + " answered " + show(answer));
  }

 private:
  // What the card on the encoder is, in the PMS's words.
  KeyResult read_result(const svc::JobSnapshot& snap) {
    if (snap.state != svc::JobState::Done)
      return result(Status::Failed, snap.error ? snap.error->message : "The card could not be read.");
    KeyResult out = result(Status::Ok, "Card read");
    const svc::Json& card = snap.result.contains("card") ? snap.result["card"] : snap.result;
    // The explanation's fields, as `kelbra decode --json` shows them: {"lock": {"value": "0102-0304"}, ...}.
    const svc::Json fields = card.value("fields", svc::Json::object());
    const auto field = [&](const char* key) {
      return fields.contains(key) && fields[key].is_object() ? fields[key].value("value", std::string()) : std::string();
    };
    const std::string lock = field("lock");
    out.end = from_iso(field("end"));
    if (lock.empty()) return result(Status::Failed, "Not a guest key: place a guest key");
    if (ctx_.desk) {
      for (const auto& room : ctx_.desk->rooms().value("rooms", svc::Json::array()))
        if (room.value("lock", std::string()) == lock) out.room = room.value("room", std::string());
    }
    out.text = out.room.empty() ? clear_text("Lock " + lock + " is no room here") : "Key of room " + out.room;
    if (!out.room.empty()) out.reservation = last_reference(out.room);
    return out;
  }

  // The reservation of the last key the PMS had made for the room.
  std::string last_reference(const std::string& room) {
    svc::JournalQuery q;
    q.operation = "room_key";
    q.actor = "fias";
    q.limit = 20;
    for (const auto& entry : ctx_.jobs.journal().query(q).entries) {
      const svc::Json& job = entry.value("job", svc::Json::object());
      if (job.value("state", std::string()) != "done") continue;
      const svc::Json& params = job.value("params", svc::Json::object());
      if (params.value("room", std::string()) == room) return job.value("reference", std::string());
    }
    return {};
  }

  svc::ServiceContext& ctx_;
};

class FiasFrontEnd : public svc::FrontEnd {
 public:
  FiasFrontEnd(svc::ServiceContext& ctx, Settings settings) : desk_(ctx), ctx_(ctx), settings_(std::move(settings)) {}
  std::string name() const override { return "fias"; }
  bool start() override {
    try {
      interface_ = std::make_unique<Interface>(settings_, desk_, [log = ctx_.log](std::string_view line) {
        log(std::string(line));
      });
      interface_->start();
      return true;
    } catch (const std::exception& e) {
      ctx_.log(e.what());
      interface_.reset();
      return false;
    }
  }
  void stop() override {
    if (interface_) interface_->stop();
  }

 private:
  JobDesk desk_;
  svc::ServiceContext& ctx_;
  Settings settings_;
  std::unique_ptr<Interface> interface_;
};

}  // namespace

std::unique_ptr<service::FrontEnd> make_front_end(service::ServiceContext& ctx) {
  if (ctx.config_file.empty()) return nullptr;
  std::ifstream in(ctx.config_file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  auto settings = parse_settings(text.str(), ctx.config_file.string());
  if (!settings) throw std::runtime_error(settings.error());
  if (!*settings) return nullptr;
  (*settings)->link.version = KELBRA_FIAS_VERSION;
  return std::make_unique<FiasFrontEnd>(ctx, std::move(**settings));
}

}  // namespace kelbra::fias
