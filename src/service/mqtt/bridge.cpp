// The MQTT bridge: verified requests to jobs, replies, events and the desk's status.
#include "service/mqtt/bridge.hpp"

#include <chrono>

namespace kelbra::service::mqtt {

std::expected<std::unique_ptr<Bridge>, std::string> Bridge::create(Settings settings, Jobs& jobs,
                                                                   std::filesystem::path state_dir, Log log,
                                                                   const util::Clock& clock) {
  auto keys = KeyRing::load(settings.keys_file);
  if (!keys) return std::unexpected(keys.error());
  if (keys->size() == 0)
    return std::unexpected("The MQTT keys file " + settings.keys_file.string() +
                           " holds no key; add one line `client-id = key` per PMS client.");
  return std::unique_ptr<Bridge>(
      new Bridge(std::move(settings), std::move(*keys), jobs, std::move(state_dir), std::move(log), clock));
}

Bridge::Bridge(Settings settings, KeyRing keys, Jobs& jobs, std::filesystem::path state_dir, Log log,
               const util::Clock& clock)
    : settings_(std::move(settings)),
      topics_(settings_.topics()),
      keys_(std::move(keys)),
      guard_(keys_, settings_.freshness, state_dir.empty() ? std::filesystem::path{} : state_dir / "mqtt-requests"),
      jobs_(jobs),
      log_(std::move(log)),
      clock_(clock),
      tally_([this](std::string_view client) { return keys_.find(client) != nullptr; }) {}

Bridge::~Bridge() { stop(); }

std::int64_t Bridge::now_seconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch()).count();
}

std::string Bridge::status_text(bool online, std::string_view reason) const {
  Json j;
  j["site"] = settings_.site;
  j["desk"] = settings_.desk;
  j["state"] = online ? "online" : "offline";
  if (online) {
    j["encoders"] = jobs_.encoders();
    if (client_) j["broker"] = client_->broker();
    // Said again this often: an "online" older than about twice this is stale.
    j["keepalive_seconds"] = settings_.keepalive_seconds;
  }
  if (!reason.empty()) j["reason"] = reason;
  j["time"] = now_seconds();
  return json_text(j);
}

std::expected<void, std::string> Bridge::start() {
  auto options = settings_.broker_options();
  if (!options) return std::unexpected(options.error());
  options->will_topic = topics_.status();
  options->will_payload = status_text(false, "connection lost");
  Client::Handlers handlers;
  // On every (re)connection, and every keepalive_seconds while connected: a
  // cluster node that dies with the desk's connection publishes no will, so
  // an "online" that is not said again in time is not to be trusted.
  const auto say_online = [this] {
    last_online_ = std::chrono::steady_clock::now();
    client_->publish(topics_.status(), status_text(true, {}), 1, true);
  };
  handlers.connected = [this, say_online](bool session_present) {
    connected_ = true;
    // On a new session, subscribing is what makes the broker queue requests
    // for us. A kept session has the subscription: subscribing again would
    // make a clustered broker replace the queue it is moving between nodes.
    if (!session_present) client_->subscribe(topics_.requests_filter(), 1);
    say_online();
  };
  handlers.tick = [this, say_online] {
    if (std::chrono::steady_clock::now() - last_online_ >= std::chrono::seconds(settings_.keepalive_seconds))
      say_online();
  };
  handlers.disconnected = [this](const std::string&) { connected_ = false; };
  handlers.message = [this](const std::string& topic, std::string_view payload) { handle(topic, payload); };
  client_ = std::make_unique<Client>(std::move(*options), std::move(handlers), log_);
  if (!publish_)
    publish_ = [this](const std::string& topic, std::string_view payload) {
      client_->publish(topic, payload, 1, false);
    };
  events_ = jobs_.on_event([this](const Json& event) {
    if (client_) client_->publish(topics_.events(), json_text(event), 0, false);
  });
  auto started = client_->start();
  if (!started) {
    events_.reset();
    client_.reset();
    return started;
  }
  log_("mqtt: desk " + topics_.prefix() + " takes requests on " + topics_.requests_filter());
  if (const auto& plain = keys_.without_role(); !plain.empty()) {
    std::string names;
    for (const std::string& c : plain) names += (names.empty() ? "" : ", ") + c;
    log_("mqtt: the keys of " + names + " name no role, so they act as clerk (room keys, reading cards); add " +
         "role=manager (or engineer, admin) after a key in " + settings_.keys_file.string() + " to allow more");
  }
  return {};
}

std::string Bridge::broker() const { return client_ ? client_->broker() : settings_.hosts.front().text(); }

void Bridge::stop() {
  events_.reset();
  if (client_) {
    client_->stop(topics_.status(), status_text(false, "stopped"));
    client_.reset();
  }
  connected_ = false;
  journal_counted(now_seconds(), true);
}

void Bridge::journal_counted(std::int64_t now, bool everything) {
  std::vector<RefusalSummary> summaries;
  {
    const std::lock_guard lock(tally_mutex_);
    summaries = everything ? tally_.take_all() : tally_.ended(now);
  }
  for (const RefusalSummary& s : summaries) {
    log_("mqtt: " + summary_text(s));
    jobs_.journal_refusals(s);
  }
}

void Bridge::answer(const std::string& reply_topic, const std::string& client, const std::string& body, bool sign) {
  const SecretKey* key = sign ? keys_.find(client) : nullptr;
  const std::string payload = key ? envelope_text(body, hex_of(key->sign(reply_topic, body)))
                                  : json_text(Json{{"body", body}, {"signature", nullptr}});
  const std::lock_guard lock(publish_mutex_);
  if (!publish_) return;
  publish_(reply_topic, payload);
  jobs_.message_seen(false);
}

void Bridge::refuse(const std::string& topic, std::string_view body, const std::string& request_name,
                    const Problem& problem) {
  jobs_.request_refused(problem.code);
  // Not the reply_to of a request that failed its checks: a forged request
  // must not choose where this desk publishes.
  const std::string client = claimed_client(body).value_or("unknown");
  const std::string id = claimed_request_id(body).value_or("");
  const std::string what = "warning: mqtt: refused " + request_name + " " + (id.empty() ? "(no request id)" : id) +
                           " from " + client + ": " + problem.code;
  if (!problem.verified) {
    // Anyone on the broker may send these, as fast as it lets them: only the
    // first of a client's minute is answered and logged, and the minute's
    // count is journalled once it is over, so that a flood neither pushes
    // the history out of the journal nor is echoed by this desk.
    const std::int64_t now = now_seconds();
    journal_counted(now);
    bool first = false;
    {
      const std::lock_guard lock(tally_mutex_);
      first = tally_.count(client, problem.code, id, topic, now);
    }
    if (!first) return;
    log_(what + " (the client's further refusals this minute are counted, not answered)");
    return answer(topics_.replies(client), client, reply_body(id, "refused", false, nullptr, problem), false);
  }
  log_(what);
  const auto kind = operation_of(request_name);
  if (!problem.journalled)
    jobs_.journal_refusal(Refused{topic, client, id, kind ? kind->name : "mqtt:" + request_name, problem});
  const std::string status = problem.code == "expired" ? "expired" : "refused";
  answer(topics_.replies(client), client, reply_body(id, status, false, nullptr, problem), true);
}

void Bridge::handle(const std::string& topic, std::string_view payload) {
  jobs_.message_seen(true);
  journal_counted(now_seconds());
  const auto name = topics_.request_name(topic);
  if (!name) {
    log_("mqtt: ignored a message on " + topic + " (not a request topic)");
    return;
  }
  // Before anything reads it: parsing a huge message costs many times its size.
  if (payload.size() > settings_.max_message_bytes)
    return refuse(
        topic, {}, *name,
        Problem{"too-large", "The request is " + std::to_string(payload.size()) + " bytes, more than this desk's " +
                                 std::to_string(settings_.max_message_bytes) +
                                 " ([mqtt] max_message_bytes); a request is a few hundred bytes."});
  const auto envelope = parse_envelope(payload);
  if (!envelope) return refuse(topic, {}, *name, envelope.error());
  auto admitted = guard_.admit(topic, *envelope, now_seconds());
  if (!admitted) return refuse(topic, envelope->body, *name, admitted.error());
  Request& request = admitted->request;
  const auto operation = operation_of(*name);
  if (!operation)
    return refuse(
        topic, envelope->body, *name,
        Problem{"unknown-request",
                "This desk serves no request \"" + *name + "\"; see docs/chain.md for the requests it takes.", true});
  if (operation->action) {
    // key:new and its kin are one job, room_key, with the action in its fields.
    if (const auto a = request.params.find("action"); a != request.params.end() && *a != *operation->action)
      return refuse(topic, envelope->body, *name,
                    Problem{"bad-request",
                            "params.action \"" + json_text(*a) + "\" contradicts the request " + *name + ".", true});
    request.params["action"] = *operation->action;
  }
  JobOrder order;
  order.encoder = request.encoder.value_or(settings_.encoder);
  if (order.encoder.empty()) {
    const auto encoders = jobs_.encoders();
    if (!encoders.empty()) order.encoder = encoders.front();
  }
  order.operation = operation->name;
  order.params = request.params;
  order.idempotency_key = request.request_id;
  order.actor = "mqtt:" + request.client_id;
  order.role = keys_.role_of(request.client_id);
  order.reference = request.reference;
  order.guest = request.guest;
  order.not_after = request.expires;
  const std::string reply_topic = request.reply_to.value_or(topics_.replies(request.client_id));
  const bool redelivered = admitted->redelivered;
  auto done = [this, reply_topic, client = request.client_id, id = request.request_id, redelivered](
                  const Json& job, bool ok, bool repeated) {
    answer(reply_topic, client, reply_body(id, ok ? "done" : "error", repeated || redelivered, job, std::nullopt),
           true);
  };
  auto accepted = jobs_.submit(std::move(order), std::move(done));
  if (!accepted) {
    Problem p = accepted.error();
    p.verified = true;
    return refuse(topic, envelope->body, *name, p);
  }
}

}  // namespace kelbra::service::mqtt
