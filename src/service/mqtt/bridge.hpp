// The MQTT side of a desk: signed requests from the broker become jobs
// on the desk's encoders, each answered once on its reply topic; job events
// go out on the events topic; the desk's status is retained at the broker.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/mqtt/client.hpp"
#include "service/mqtt/codec.hpp"
#include "service/mqtt/guard.hpp"
#include "service/mqtt/refusals.hpp"
#include "service/mqtt/settings.hpp"
#include "service/mqtt/signing.hpp"
#include "util/clock.hpp"

namespace kelbra::service::mqtt {

// A job as the front end hands it to the key service.
struct JobOrder {
  std::string encoder;
  std::string operation;
  Json params;
  std::string idempotency_key;  // the request id
  std::string actor;            // "mqtt:<client id>"
  std::string reference;
  std::string guest{};                      // the guest's name, for the desk's journal
  Role role = Role::Clerk;                  // the client's, from the keys file
  std::optional<std::int64_t> not_after{};  // the request's "expires"
};

// A request refused after its signature held, before it became a job, as the
// journal keeps it.
struct Refused {
  std::string topic;
  std::string client;
  std::string request_id;
  std::string operation;  // the job it asked for, or "mqtt:<request name>"
  Problem problem;
};

// What the front end needs of the key service.
class Jobs {
 public:
  virtual ~Jobs() = default;
  // done(job, ok, repeated) once when the job is finished (job: its JSON
  // snapshot; ok: it ended done; repeated: the idempotency key was known, this
  // is the first job), possibly before submit returns. A refusal queues
  // nothing and never calls done.
  using Done = std::function<void(const Json& job, bool ok, bool repeated)>;
  virtual std::expected<void, Problem> submit(JobOrder order, Done done) = 0;
  virtual std::vector<std::string> encoders() const = 0;
  // A request refused after its signature held, for the journal.
  virtual void journal_refusal(const Refused& refused) = 0;
  // A minute's refusals of one claimed client before any signature held: one
  // entry for them all.
  virtual void journal_refusals(const RefusalSummary& summary) = 0;
  // Every service event, as {"type": ..., ...}; until the returned handle is dropped.
  virtual std::shared_ptr<void> on_event(std::function<void(const Json&)> listener) = 0;
  // For the service's metrics: a message taken from the broker (incoming) or
  // a reply published; a request refused before it became a job, by its code.
  virtual void message_seen(bool /*incoming*/) {}
  virtual void request_refused(std::string_view /*code*/) {}
};

class Bridge {
 public:
  using Log = std::function<void(const std::string&)>;

  // state_dir: where the request ids seen are kept (mqtt-requests).
  static std::expected<std::unique_ptr<Bridge>, std::string> create(Settings settings, Jobs& jobs,
                                                                    std::filesystem::path state_dir, Log log,
                                                                    const util::Clock& clock = util::machine_clock());
  ~Bridge();

  std::expected<void, std::string> start();
  // Connected to the broker now (it reconnects by itself). Safe from any thread.
  bool connected() const { return connected_; }
  // "host:port" of the broker connected to, or the one tried last.
  std::string broker() const;
  // Journals the refusals still counted, this minute's too.
  void stop();

  // One message from the broker (the client calls it; tests may too).
  void handle(const std::string& topic, std::string_view payload);
  // Where replies and events go instead of the broker: for tests of the request path.
  void publish_with(std::function<void(const std::string&, std::string_view)> publish) {
    publish_ = std::move(publish);
  }

 private:
  Bridge(Settings settings, KeyRing keys, Jobs& jobs, std::filesystem::path state_dir, Log log,
         const util::Clock& clock);
  std::int64_t now_seconds() const;  // since 1970, UTC, as requests' timestamps count
  void refuse(const std::string& topic, std::string_view body, const std::string& request_name, const Problem& problem);
  // Those of minutes past; all with everything.
  void journal_counted(std::int64_t now, bool everything = false);
  std::string status_text(bool online, std::string_view reason) const;
  // sign: with the client's key (requests whose signature held, only).
  void answer(const std::string& reply_topic, const std::string& client, const std::string& body, bool sign);

  Settings settings_;
  DeskTopics topics_;
  KeyRing keys_;
  RequestGuard guard_;
  Jobs& jobs_;
  Log log_;
  const util::Clock& clock_;
  std::mutex tally_mutex_;
  RefusalTally tally_;  // refusals before a signature held
  std::unique_ptr<Client> client_;
  std::atomic<bool> connected_ = false;
  std::chrono::steady_clock::time_point last_online_;  // the client's thread only
  std::shared_ptr<void> events_;
  std::mutex publish_mutex_;
  std::function<void(const std::string&, std::string_view)> publish_;  // QoS 1, not retained
};

}  // namespace kelbra::service::mqtt
