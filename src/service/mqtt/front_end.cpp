// The MQTT front end: the bridge over the service's job queues.
#include "service/mqtt/front_end.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include "service/mqtt/bridge.hpp"
#include "service/mqtt/guard.hpp"
#include "service/metrics.hpp"
#include "service/mqtt/settings.hpp"

namespace kelbra::service::mqtt {

namespace {

Problem problem_of(const Refusal& r) {
  static constexpr std::pair<Refusal::Kind, const char*> kCodes[] = {
      {Refusal::Kind::BadRequest, "bad-request"},  {Refusal::Kind::NotFound, "bad-request"},
      {Refusal::Kind::Conflict, "conflict"},       {Refusal::Kind::QueueFull, "busy"},
      {Refusal::Kind::Unavailable, "unavailable"}, {Refusal::Kind::Forbidden, "forbidden"}};
  std::string code = "unavailable";
  for (const auto& [kind, name] : kCodes)
    if (kind == r.kind) code = name;
  std::string message = r.error.message;
  if (!r.error.field.empty() && r.error.field != "request") message = r.error.field + ": " + message;
  if (r.kind == Refusal::Kind::QueueFull)
    message += " Send the same message again in " + std::to_string(r.retry_after_seconds) + " s.";
  return {code, message, false, r.kind == Refusal::Kind::Forbidden};
}

// Holds a job's completion until the caller knows whether it was a repeat:
// the completion of a finished job comes at once, inside submit.
struct Relay {
  std::mutex mutex;
  bool decided = false, keep = false, repeated = false;
  std::optional<std::pair<Json, bool>> early;
  Jobs::Done done;

  void finished(Json job, bool ok) {
    std::unique_lock lock(mutex);
    if (!decided) {
      early.emplace(std::move(job), ok);
      return;
    }
    lock.unlock();
    if (keep) done(job, ok, repeated);
  }
  void decide(bool keep_it, bool was_repeated) {
    std::unique_lock lock(mutex);
    decided = true;
    keep = keep_it;
    repeated = was_repeated;
    if (!keep || !early) return;
    auto [job, ok] = std::move(*early);
    early.reset();
    lock.unlock();
    done(job, ok, repeated);
  }
};

// The key service's job queues as the bridge sees them.
class ServiceJobs : public Jobs {
 public:
  ServiceJobs(JobService& jobs, EventBus& events, ServiceMetrics* metrics = nullptr)
      : jobs_(jobs), events_(events), metrics_(metrics) {}

  std::expected<void, Problem> submit(JobOrder order, Done done) override {
    // The request id is the key, as sent: a request whose first job the
    // service cancelled before it started runs again under the same key.
    auto relay = std::make_shared<Relay>();
    relay->done = std::move(done);
    JobRequest request{order.encoder,         order.operation, order.params,
                       order.idempotency_key, order.actor,     order.reference};
    request.role = order.role;
    request.guest = order.guest;
    request.not_after = order.not_after;
    auto submitted = jobs_.submit(std::move(request), [relay](const JobSnapshot& job) {
      relay->finished(to_json(job), job.state == JobState::Done);
    });
    if (!submitted) return std::unexpected(problem_of(submitted.error()));
    relay->decide(true, submitted->repeated);
    return {};
  }

  std::vector<std::string> encoders() const override {
    std::vector<std::string> names;
    for (const EncoderStatus& e : jobs_.encoders()) names.push_back(e.config.name);
    return names;
  }

  // One entry in the service's job journal, in state error, never queued.
  // The request id goes in params, not in the idempotency key: a refusal
  // must never become the answer a later repeat of a real request finds.
  void journal_refusal(const Refused& r) override {
    JobRequest request;
    request.operation = r.operation;
    request.params = {{"request_id", r.request_id}, {"topic", r.topic}, {"refusal", r.problem.code}};
    request.actor = "mqtt:" + r.client;
    jobs_.record_refused(std::move(request), JobError{0, r.problem.message});
  }

  // The same, for a minute of a client's requests refused before any
  // signature held: operation mqtt:refusals, how many in params.
  void journal_refusals(const RefusalSummary& s) override {
    JobRequest request;
    request.operation = "mqtt:refusals";
    Json codes = Json::object();
    for (const auto& [code, n] : s.codes) codes[code] = n;
    request.params = {{"refused", s.count},
                      {"codes", std::move(codes)},
                      {"minute", utc_text(std::chrono::system_clock::time_point{std::chrono::seconds{s.minute}})},
                      {"first_request_id", s.first_request_id},
                      {"first_topic", s.first_topic}};
    // "(other clients)" is no client id: it cannot be taken for one.
    request.actor =
        "mqtt:" + (s.client.empty() ? std::string("(other clients)") : s.client) + " (signature not verified)";
    jobs_.record_refused(std::move(request), JobError{0, summary_text(s)});
  }

  std::shared_ptr<void> on_event(std::function<void(const Json&)> listener) override {
    auto sub = std::make_shared<EventBus::Subscription>(
        events_.subscribe([listener = std::move(listener)](const Event& e) { listener(to_json(e)); }));
    return sub;
  }

  void message_seen(bool incoming) override {
    if (metrics_) metrics_->mqtt_message(incoming);
  }
  void request_refused(std::string_view code) override {
    if (metrics_) metrics_->mqtt_refused(code);
  }

 private:
  JobService& jobs_;
  EventBus& events_;
  ServiceMetrics* metrics_;
};

class MqttFrontEnd : public service::FrontEnd {
 public:
  MqttFrontEnd(ServiceContext& ctx, Settings settings)
      : ctx_(ctx), settings_(std::move(settings)), jobs_(ctx.jobs, ctx.events, ctx.metrics) {}
  std::string name() const override { return "mqtt"; }

  std::expected<void, std::string> start() override {
    auto bridge = Bridge::create(settings_, jobs_, ctx_.settings.state_dir, ctx_.log, ctx_.clock);
    if (!bridge) return std::unexpected("mqtt: " + bridge.error());
    if (auto started = (*bridge)->start(); !started) return std::unexpected("mqtt: " + started.error());
    const std::lock_guard lock(mutex_);
    bridge_ = std::move(*bridge);
    return {};
  }
  void stop() override {
    std::unique_ptr<Bridge> stopping;
    {
      const std::lock_guard lock(mutex_);
      stopping = std::move(bridge_);
    }
    if (stopping) stopping->stop();
  }
  bool optional() const override { return settings_.optional; }
  Json state() const override {
    const std::lock_guard lock(mutex_);
    std::vector<std::string> brokers;
    for (const BrokerAddress& b : settings_.hosts) brokers.push_back(b.text());
    // The one connected to, or the one being tried when it is not.
    return {{"broker", bridge_ ? bridge_->broker() : brokers.front()},
            {"brokers", brokers},
            {"connected", bridge_ && bridge_->connected()}};
  }

 private:
  ServiceContext& ctx_;
  Settings settings_;
  ServiceJobs jobs_;
  mutable std::mutex mutex_;  // bridge_, between stop() and the HTTP threads' state()
  std::unique_ptr<Bridge> bridge_;
};

}  // namespace

std::unique_ptr<service::FrontEnd> make_front_end(ServiceContext& ctx, Settings settings) {
  return std::make_unique<MqttFrontEnd>(ctx, std::move(settings));
}

std::unique_ptr<Jobs> make_jobs(JobService& jobs, EventBus& events) {
  return std::make_unique<ServiceJobs>(jobs, events);
}

}  // namespace kelbra::service::mqtt
