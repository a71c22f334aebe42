// The forwarding executor: a remote workstation's job as a signed MQTT
// request to its desk, sent again byte for byte until answered or its time
// is up, and the desk's answer as the job's outcome.
#include "service/mqtt/forward.hpp"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

#include "service/mqtt/client.hpp"
#include "service/mqtt/codec.hpp"
#include "service/mqtt/signing.hpp"
#include "util/digest.hpp"

namespace kelbra::service::mqtt {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// What a desk serves, by the job's operation; nothing for what it does not.
std::optional<std::string> request_name(const JobRequest& job) {
  if (job.operation == "room_key") return "key:" + job.params.value("action", std::string("new"));
  static constexpr std::pair<const char*, const char*> kNames[] = {{"read_card", "card:read"},
                                                                   {"issue", "card:issue"},
                                                                   {"erase", "card:erase"},
                                                                   {"init_card", "card:init"},
                                                                   {"download_records", "records:get"}};
  for (const auto& [operation, name] : kNames)
    if (job.operation == operation) return name;
  return std::nullopt;
}

// A failure as the desk layer words its own ({"error": {"failure": ...}}), so
// that the front ends map a remote outcome as they map a local one.
Outcome failed(std::string failure, std::string message, Json more = Json::object()) {
  Json result = std::move(more);
  result["error"] = {{"failure", failure}, {"message", message}};
  return {std::move(result), JobError{0, std::move(message)}};
}

class ForwardingExecutor : public Executor {
 public:
  ForwardingExecutor(Executor& local, std::vector<RemoteWorkstation> remotes, const Settings& settings, KeyRing keys,
                     Log log, const util::Clock& clock)
      : local_(local),
        remotes_(std::move(remotes)),
        settings_(settings),
        keys_(std::move(keys)),
        log_(std::move(log)),
        clock_(clock),
        // Unique to this start of the service: job ids go on from the journal, but not across a new one.
        nonce_(std::to_string(
            std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count())) {}

  ~ForwardingExecutor() override {
    if (client_) client_->stop();
  }

  std::expected<void, std::string> start() {
    auto options = settings_.broker_options();
    if (!options) return std::unexpected(options.error());
    options->client_id = settings_.broker_client_id() + "-forward";
    options->will_topic.clear();
    const std::string site = settings_.topic_root + "/" + settings_.site + "/";
    Client::Handlers handlers;
    handlers.connected = [this, site](bool) {
      client_->subscribe(site + "+/replies/" + settings_.forward.client, 1);
      client_->subscribe(site + "+/status", 1);
    };
    handlers.message = [this, site](const std::string& topic, std::string_view payload) {
      received(site, topic, payload);
    };
    client_ = std::make_unique<Client>(std::move(*options), std::move(handlers),
                                       [log = log_](const std::string& line) { log("mqtt forwarding: " + line); });
    return client_->start();
  }

  Outcome run(EncoderKind kind, const Operation& operation, const JobSnapshot& job, const Progress& progress) override {
    const RemoteWorkstation* remote = find(job.request.encoder);
    if (!remote) return local_.run(kind, operation, job, progress);
    const std::string ws = remote->workstation;
    const auto name = request_name(job.request);
    if (!name)
      return failed("refused", "Workstation " + ws + " is on another desk, which does not take " +
                                   job.request.operation + " jobs from here; run it at that desk.");
    const auto unreachable = [&](const std::string& why) {
      log_("forwarding: job " + std::to_string(job.id) + " for " + ws + " (desk " + remote->desk + "): " + why);
      return failed("unreachable",
                    "Workstation " + ws + " cannot be reached (" + why +
                        "): check that its PC and its key service are on, then send again.",
                    {{"desk", remote->desk}});
    };
    if (!client_ || !client_->connected()) return unreachable("the hotel's broker does not answer");
    if (!online(remote->desk)) return unreachable("its key service is not online at the broker");

    const std::string id = request_id(job);
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch()).count();
    // Past its time the desk answers "expired" and runs nothing, so a request
    // answered here as unreachable never writes a card later. The desk may
    // start it until resend_seconds before this side gives up (a second more
    // for whole seconds): that long is left for the card to be written.
    const auto& forward = settings_.forward;
    Json body = {{"request_id", id},
                 {"client_id", forward.client},
                 {"timestamp", now},
                 {"expires", now + forward.answer_seconds - forward.resend_seconds - 1},
                 {"reference", job.request.reference},
                 {"params", job.request.params}};
    if (!remote->encoder.empty()) body["encoder"] = remote->encoder;
    // The desk journals the guest's name with its card, as for a key made there.
    if (!job.request.guest.empty()) body["guest"] = job.request.guest;
    const std::string text = body.dump();
    const DeskTopics topics{settings_.topic_root, settings_.site, remote->desk};
    const std::string topic = topics.prefix() + "/requests/" + *name;
    const std::string message = envelope_text(text, hex_of(key_->sign(topic, text)));

    std::unique_lock lock(mutex_);
    replies_[id].reset();
    const auto deadline = Steady::now() + std::chrono::seconds(settings_.forward.answer_seconds);
    auto resend = Steady::now();
    for (;;) {
      if (Steady::now() >= resend) {
        // The same message again, byte for byte: the desk answers a repeat with its first job.
        client_->publish(topic, message, 1, false);
        resend = Steady::now() + std::chrono::seconds(settings_.forward.resend_seconds);
      }
      answered_.wait_until(lock, std::min(deadline, resend), [&] { return replies_[id].has_value(); });
      if (replies_[id] || Steady::now() >= deadline) break;
    }
    const std::optional<Json> reply = std::move(replies_[id]);
    replies_.erase(id);
    lock.unlock();
    if (!reply) return unreachable("no answer within " + std::to_string(settings_.forward.answer_seconds) + " s");
    return outcome(*remote, id, *reply);
  }

  std::vector<std::string> desk_operations() const override { return local_.desk_operations(); }
  std::optional<FieldError> check(const Operation& o) const override { return local_.check(o); }
  bool flush() override { return local_.flush(); }
  void interrupted(EncoderKind kind, const JobSnapshot& job) override {
    // A remote job's card, if any, is in its desk's journal.
    if (!find(job.request.encoder)) local_.interrupted(kind, job);
  }

  bool holds_key() { return (key_ = keys_.find(settings_.forward.client)) != nullptr; }

 private:
  const RemoteWorkstation* find(const std::string& encoder) const {
    for (const auto& r : remotes_)
      if (r.workstation == encoder) return &r;
    return nullptr;
  }

  bool online(const std::string& desk) {
    std::lock_guard lock(mutex_);
    const auto it = online_.find(desk);
    return it != online_.end() && it->second;
  }

  // A caller's idempotency key gives the same request id, so its repeat here is a repeat there.
  std::string request_id(const JobSnapshot& job) const {
    if (!job.request.idempotency_key.empty())
      return "k-" + util::sha256_hex(job.request.encoder + "\n" + job.request.idempotency_key).substr(0, 40);
    return "j-" + nonce_ + "-" + std::to_string(job.id);
  }

  void received(const std::string& site, const std::string& topic, std::string_view payload) {
    if (topic.size() <= site.size()) return;
    const std::string rest = topic.substr(site.size());
    const std::string desk = rest.substr(0, rest.find('/'));
    if (rest == desk + "/status") {
      const Json status = Json::parse(payload, nullptr, false);
      const bool up = status.is_object() && status.value("state", std::string()) == "online";
      std::lock_guard lock(mutex_);
      online_[desk] = up;
      return;
    }
    const auto envelope = parse_envelope(payload);
    if (!envelope) return;
    const Json body = Json::parse(envelope->body, nullptr, false);
    if (!body.is_object()) return;
    const std::string id = body.value("request_id", std::string());
    // Only a desk that holds this client's key signs its answers: an unsigned one is a notice, never the answer.
    const auto signature = envelope->signature ? digest_of_hex(*envelope->signature) : std::nullopt;
    if (!signature || !key_->verifies(topic, envelope->body, *signature)) {
      const Json error = body.value("error", Json());
      log_("forwarding: desk " + desk + " refused request " + id + " without signing: " +
           (error.is_object() ? error.value("message", std::string()) : std::string("(no reason)")) +
           " Check that its keys file holds the key of client " + settings_.forward.client + ".");
      return;
    }
    std::lock_guard lock(mutex_);
    const auto it = replies_.find(id);
    if (it == replies_.end()) {
      // A repeat's answer, or one to a request given up on: that one says what the desk did after all.
      if (body.value("status", std::string()) == "done" && !body.value("repeated", false))
        log_("warning: forwarding: desk " + desk + " ran request " + id +
             " after it was answered as not reachable; its own journal holds the card it wrote");
      return;
    }
    it->second = body;
    answered_.notify_all();
  }

  // The desk's answer as this job's outcome: its job's result, and where it ran.
  Outcome outcome(const RemoteWorkstation& remote, const std::string& id, const Json& reply) {
    const std::string status = reply.value("status", std::string());
    const Json job = reply.value("job", Json());
    Json where = {{"desk", remote.desk}, {"request_id", id}, {"repeated", reply.value("repeated", false)}};
    if (job.is_object()) where["job"] = job.value("id", std::int64_t{0});
    const auto with_where = [&](Json result) {
      if (!result.is_object()) result = Json{{"value", std::move(result)}};
      // The entry is one of the desk's journal, not of this service's: kept with where it ran.
      if (const auto entry = result.find("entry"); entry != result.end()) {
        where["entry"] = *entry;
        result.erase(entry);
      }
      result["remote"] = where;
      return result;
    };
    if (status == "done" && job.is_object()) return {with_where(job.value("result", Json::object())), std::nullopt};
    if (status == "error" && job.is_object()) {
      const Json error = job.value("error", Json::object());
      const std::string message = error.is_object() ? error.value("message", std::string()) : std::string();
      if (job.value("state", std::string()) == "interrupted")
        return failed("interrupted",
                      "The key service of workstation " + remote.workstation +
                          " stopped while it wrote this card: read the card there before making it again.",
                      {{"remote", where}});
      Json result = with_where(job.value("result", Json::object()));
      return {std::move(result),
              JobError{error.is_object() ? error.value("code", std::int32_t{0}) : 0,
                       message.empty() ? "The job failed at workstation " + remote.workstation + "." : message}};
    }
    const Json error = reply.value("error", Json::object());
    const std::string code = error.is_object() ? error.value("code", std::string()) : std::string();
    const std::string message = error.is_object() ? error.value("message", std::string()) : std::string();
    if (status == "expired")
      return failed("unreachable",
                    "Workstation " + remote.workstation + " took the request too late and ran nothing: send it again.",
                    {{"remote", where}});
    return failed(code == "busy" ? "busy" : "refused",
                  "Workstation " + remote.workstation + " refused the job (" + code + "): " + message,
                  {{"remote", where}});
  }

  Executor& local_;
  std::vector<RemoteWorkstation> remotes_;
  Settings settings_;
  KeyRing keys_;
  const SecretKey* key_ = nullptr;
  Log log_;
  const util::Clock& clock_;
  const std::string nonce_;
  std::unique_ptr<Client> client_;
  std::mutex mutex_;
  std::condition_variable answered_;
  std::map<std::string, std::optional<Json>> replies_;  // the requests waited for
  std::map<std::string, bool> online_;                  // each desk's last status
};

}  // namespace

std::expected<std::unique_ptr<Executor>, std::string> make_forwarding_executor(Executor& local,
                                                                               std::vector<RemoteWorkstation> remotes,
                                                                               const Settings& settings, Log log,
                                                                               const util::Clock& clock) {
  auto keys = KeyRing::load(settings.keys_file);
  if (!keys) return std::unexpected(keys.error());
  auto out = std::make_unique<ForwardingExecutor>(local, std::move(remotes), settings, std::move(*keys), log, clock);
  if (!out->holds_key())
    return std::unexpected("[mqtt] forward_as names client " + settings.forward.client + ", whose key is not in " +
                           settings.keys_file.string() + ": add its line (the same key as in the desks' keys files)");
  if (auto started = out->start(); !started) return std::unexpected(started.error());
  return out;
}

}  // namespace kelbra::service::mqtt
