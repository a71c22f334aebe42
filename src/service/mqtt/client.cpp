// The broker connection on libmosquitto.
#include "service/mqtt/client.hpp"

#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

namespace kelbra::service::mqtt {

namespace {

// The library's start-up call is not thread-safe, so the flag makes several clients in one process
// share a single call.
void init_library() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

// The library's words, fit to stand inside a sentence of ours: its own texts end in a full stop.
std::string why(int rc) {
  std::string text = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
  if (text.ends_with('.')) text.pop_back();
  return text;
}

// What to check when a broker refuses the CONNECT, by its return code.
std::string refusal_advice(int rc) {
  switch (rc) {
    case 1: return "the broker must speak MQTT 3.1.1";
    case 2: return "check client_id in [mqtt]: the broker does not take it";
    case 3: return "the broker cannot take the session now (a cluster node may be electing a leader)";
    case 4: return "check username and password_file in [mqtt]";
    case 5: return "check username and password_file in [mqtt], and that the broker lets that user connect";
    default: return "check client_id, username and password_file in [mqtt]";
  }
}

}  // namespace

Client::Client(BrokerOptions options, Handlers handlers, Log log)
    : options_(std::move(options)), handlers_(std::move(handlers)), log_(std::move(log)) {}

Client::~Client() { stop(); }

bool Client::tls_available() {
#ifdef KELBRA_MQTT_TLS
  return true;
#else
  return false;
#endif
}

std::expected<void, std::string> Client::start() {
  init_library();
  if (options_.brokers.empty()) return std::unexpected("No MQTT broker is named; set host or hosts in [mqtt].");
  // clean_session false: the broker keeps the session while the desk is away.
  mosq_ = mosquitto_new(options_.client_id.c_str(), false, this);
  if (!mosq_) return std::unexpected("The MQTT client could not be made (client id \"" + options_.client_id + "\").");
  mosquitto_connect_with_flags_callback_set(mosq_, &Client::on_connect);
  mosquitto_disconnect_callback_set(mosq_, &Client::on_disconnect);
  mosquitto_message_callback_set(mosq_, &Client::on_message);
  mosquitto_subscribe_callback_set(mosq_, &Client::on_subscribe);
  mosquitto_log_callback_set(mosq_, &Client::on_log);
  // Our own thread runs the loop (it picks the broker); others publish.
  mosquitto_threaded_set(mosq_, true);
  mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
  const auto fail = [this](std::string why) -> std::expected<void, std::string> {
    mosquitto_destroy(mosq_);
    mosq_ = nullptr;
    return std::unexpected(std::move(why));
  };
  if (auto configured = configure(mosq_); !configured) return fail(configured.error());
  if (!options_.will_topic.empty()) {
    const int rc =
        mosquitto_will_set(mosq_, options_.will_topic.c_str(), static_cast<int>(options_.will_payload.size()),
                           options_.will_payload.data(), 1, true);
    if (rc != MOSQ_ERR_SUCCESS) return fail("The MQTT last will was not accepted: " + why(rc) + ".");
  }
  broker_ = options_.brokers.front().text();
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    return fail(std::string("The MQTT network thread could not start: ") + e.what() + ".");
  }
  return {};
}

std::expected<void, std::string> Client::configure(mosquitto* handle) const {
  if (!options_.username.empty()) {
    const int rc = mosquitto_username_pw_set(handle, options_.username.c_str(),
                                             options_.password.empty() ? nullptr : options_.password.c_str());
    if (rc != MOSQ_ERR_SUCCESS) return std::unexpected("The MQTT user name was not accepted: " + why(rc) + ".");
  }
  if (!options_.tls_ca.empty() || !options_.tls_cert.empty()) {
    if (!tls_available())
      return std::unexpected(
          "This build has no TLS for MQTT; remove tls_ca/tls_cert from [mqtt] or use the Linux build.");
    const int rc = mosquitto_tls_set(handle, options_.tls_ca.empty() ? nullptr : options_.tls_ca.c_str(), nullptr,
                                     options_.tls_cert.empty() ? nullptr : options_.tls_cert.c_str(),
                                     options_.tls_key.empty() ? nullptr : options_.tls_key.c_str(), nullptr);
    if (rc != MOSQ_ERR_SUCCESS)
      return std::unexpected("The MQTT TLS files were not accepted (" + why(rc) +
                             "); check tls_ca, tls_cert and tls_key in [mqtt].");
  }
  return {};
}

std::string Client::broker() const {
  const std::lock_guard lock(broker_mutex_);
  return broker_;
}

// A lost connection moves on to the next broker at once; when a whole round
// of them failed, the next round waits, 1 s and doubling up to
// reconnect_max_seconds. A connection that ended within a second of being
// accepted counts as failed, so that a broker which drops the desk at once
// (another desk with its client id) is not hammered.
void Client::run() {
  const std::size_t count = options_.brokers.size();
  std::size_t index = 0, failed = 0;
  int delay = 1;
  while (!stopping()) {
    // What a failure of this attempt leads to, for its log line.
    if (failed + 1 < count)
      then_ = "; trying the next broker";
    else
      then_ = std::string(count > 1 ? "; every broker failed" : "") + "; retrying in " + std::to_string(delay) + " s";
    const Attempt outcome = attempt(options_.brokers[index]);
    if (outcome == Attempt::Stopped) return;
    index = (index + 1) % count;
    if (outcome == Attempt::Held) {
      failed = 0;
      delay = 1;
      continue;
    }
    if (++failed < count) continue;
    failed = 0;
    std::unique_lock lock(wait_mutex_);
    wake_.wait_for(lock, std::chrono::seconds(delay), [this] { return stopping(); });
    delay = std::min(delay * 2, std::max(1, options_.reconnect_max_seconds));
  }
}

Client::Attempt Client::attempt(const BrokerAddress& broker) {
  using Clock = std::chrono::steady_clock;
  trying_ = broker;
  accepted_ = false;
  explained_ = false;
  renewed_ = false;
  {
    const std::lock_guard lock(broker_mutex_);
    broker_ = broker.text();
  }
  // A node of a cluster that took over from a dead one may accept the kept
  // session yet never deliver to it again; a new session gets a new queue,
  // which the surviving nodes serve.
  if (options_.on_failover == SessionOnFailover::Renewed && held_on_ && *held_on_ != broker) {
    if (!drop_session(broker)) return stopping() ? Attempt::Stopped : Attempt::Failed;
    renewed_ = true;
  }
  // (Re)connecting keeps the session's unacknowledged messages: they go out again.
  int rc = mosquitto_connect_async(mosq_, broker.host.c_str(), broker.port, options_.keepalive_seconds);
  if (rc != MOSQ_ERR_SUCCESS) {
    log_failure(broker, why(rc), "warning: mqtt: broker " + broker.text() + " not reachable (" + why(rc) + ")" + then_);
    return stopping() ? Attempt::Stopped : Attempt::Failed;
  }
  const auto began = Clock::now();
  const auto give_up = began + std::chrono::seconds(options_.keepalive_seconds);
  auto next_tick = began + std::chrono::seconds(1);
  std::string ended;
  while (!stopping()) {
    rc = mosquitto_loop(mosq_, 100, 1);
    const auto now = Clock::now();
    if (rc != MOSQ_ERR_SUCCESS) {
      ended = why(rc);
      break;
    }
    if (accepted_ && now >= next_tick) {
      next_tick = now + std::chrono::seconds(1);
      if (now >= ask_again_at_) subscribe_refused_again();
      if (handlers_.tick) handlers_.tick();
    } else if (!accepted_ && now >= give_up) {
      ended = "no answer in " + std::to_string(options_.keepalive_seconds) + " s";
      break;
    }
  }
  if (stopping()) {
    // stop() queued the last status and the goodbye: let them out, briefly.
    const auto until = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < until && mosquitto_loop(mosq_, 100, 1) == MOSQ_ERR_SUCCESS) {
    }
    return Attempt::Stopped;
  }
  if (!accepted_) {
    if (!explained_)
      log_failure(broker, ended,
                  "warning: mqtt: the connection to broker " + broker.text() + " ended before it was accepted (" +
                      ended + ")" + then_);
    return Attempt::Failed;
  }
  return Clock::now() - accepted_at_ >= std::chrono::seconds(1) ? Attempt::Held : Attempt::Failed;
}

bool Client::drop_session(const BrokerAddress& broker) {
  using Clock = std::chrono::steady_clock;
  mosquitto* clean = mosquitto_new(options_.client_id.c_str(), true, nullptr);
  if (!clean) {
    log_failure(broker, "no memory",
                "warning: mqtt: no client could be made to drop the desk's session at broker " + broker.text() + then_);
    return false;
  }
  int answer = -1;  // the CONNACK's code, once it comes
  mosquitto_user_data_set(clean, &answer);
  mosquitto_connect_callback_set(clean, [](mosquitto*, void* result, int rc) { *static_cast<int*>(result) = rc; });
  std::string failure;
  if (const auto configured = configure(clean); !configured) {
    failure = configured.error();
  } else if (const int rc =
                 mosquitto_connect_async(clean, broker.host.c_str(), broker.port, options_.keepalive_seconds);
             rc != MOSQ_ERR_SUCCESS) {
    failure = why(rc);
  } else {
    const auto give_up = Clock::now() + std::chrono::seconds(options_.keepalive_seconds);
    int loop = MOSQ_ERR_SUCCESS;
    while (answer < 0 && !stopping() && Clock::now() < give_up &&
           (loop = mosquitto_loop(clean, 100, 1)) == MOSQ_ERR_SUCCESS) {
    }
    if (answer == 0) {
      mosquitto_disconnect(clean);
      for (int i = 0; i < 10 && mosquitto_loop(clean, 100, 1) == MOSQ_ERR_SUCCESS; ++i) {
      }
    } else if (answer > 0) {
      failure = "refused: " + std::string(mosquitto_connack_string(answer));
    } else if (loop != MOSQ_ERR_SUCCESS) {
      failure = why(loop);
    } else {
      failure = "no answer in " + std::to_string(options_.keepalive_seconds) + " s";
    }
  }
  mosquitto_destroy(clean);
  if (answer == 0) return true;
  if (!stopping())
    log_failure(broker, failure,
                "warning: mqtt: broker " + broker.text() + " did not take the clean connect that drops the desk's " +
                    "old session before a new one (" + failure + ")" + then_);
  return false;
}

void Client::log_failure(const BrokerAddress& broker, const std::string& reason, const std::string& line) {
  explained_ = true;
  std::string& last = failures_[broker.text()];
  if (last == reason) return;
  last = reason;
  log_(line);
}

void Client::stop(const std::string& last_topic, const std::string& last_payload) {
  if (!mosq_) return;
  if (thread_.joinable()) {
    stopping_ = true;
    if (connected_ && !last_topic.empty()) {
      int mid = 0;
      mosquitto_publish(mosq_, &mid, last_topic.c_str(), static_cast<int>(last_payload.size()), last_payload.data(), 1,
                        true);
    }
    // A clean disconnect after the queued messages are out: the broker then
    // keeps the session but does not publish the will.
    mosquitto_disconnect(mosq_);
    {
      const std::lock_guard lock(wait_mutex_);
      wake_.notify_all();
    }
    thread_.join();
  }
  mosquitto_destroy(mosq_);
  mosq_ = nullptr;
  connected_ = false;
}

bool Client::subscribe(const std::string& filter, int qos) {
  if (!mosq_) return false;
  const std::lock_guard lock(subscribe_mutex_);
  int mid = 0;
  if (mosquitto_subscribe(mosq_, &mid, filter.c_str(), qos) != MOSQ_ERR_SUCCESS) {
    refused_[filter] = qos;  // not sent: asked for again with the refused ones
    return false;
  }
  refused_.erase(filter);
  asked_[mid] = {filter, qos};
  return true;
}

void Client::subscribe_refused_again() {
  std::map<std::string, int> again;
  {
    const std::lock_guard lock(subscribe_mutex_);
    again.swap(refused_);
  }
  for (const auto& [filter, qos] : again) subscribe(filter, qos);
}

void Client::on_subscribe(mosquitto*, void* self, int mid, int count, const int* granted) {
  auto& c = *static_cast<Client*>(self);
  std::string line;
  {
    const std::lock_guard lock(c.subscribe_mutex_);
    const auto asked = c.asked_.find(mid);
    if (asked == c.asked_.end()) return;
    const Subscription s = asked->second;
    c.asked_.erase(asked);
    // 0x80: the broker refused the filter.
    if (count >= 1 && granted[0] == 0x80) {
      c.refused_[s.filter] = s.qos;
      c.ask_again_at_ = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      if (c.said_refused_.insert(s.filter).second)
        line =
            "warning: mqtt: broker " + c.trying_.text() + " refused the subscription to " + s.filter +
            " (a cluster node may be electing a leader, or the broker's rights for the desk's user do not allow it); "
            "asking for it again each second";
    } else if (c.said_refused_.erase(s.filter) > 0) {
      line = "mqtt: broker " + c.trying_.text() + " took the subscription to " + s.filter;
    }
  }
  if (!line.empty()) c.log_(line);
}

bool Client::publish(const std::string& topic, std::string_view payload, int qos, bool retain) {
  if (!mosq_) return false;
  if (qos > 0) {
    // Behind what already waits, so that the order holds.
    const std::lock_guard lock(outbox_mutex_);
    if (!outbox_.empty() || !connected_) {
      if (outbox_.size() >= kOutboxLimit) {
        log_("warning: mqtt: " + std::to_string(kOutboxLimit) + " messages wait for the broker; dropped the one for " +
             topic);
        return false;
      }
      outbox_.push_back({topic, std::string(payload), qos, retain});
      return true;
    }
  }
  const int rc =
      mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos, retain);
  if (rc == MOSQ_ERR_NO_CONN && qos > 0) {
    // Lost the connection just now: keep it for the next one.
    const std::lock_guard lock(outbox_mutex_);
    outbox_.push_back({topic, std::string(payload), qos, retain});
    return true;
  }
  if (rc != MOSQ_ERR_SUCCESS && qos > 0) log_("warning: mqtt: publishing on " + topic + " failed: " + why(rc));
  return rc == MOSQ_ERR_SUCCESS;
}

void Client::send_waiting() {
  const std::lock_guard lock(outbox_mutex_);
  while (!outbox_.empty() && connected_) {
    const Waiting& w = outbox_.front();
    const int rc = mosquitto_publish(mosq_, nullptr, w.topic.c_str(), static_cast<int>(w.payload.size()),
                                     w.payload.data(), w.qos, w.retain);
    if (rc == MOSQ_ERR_NO_CONN) return;  // gone again: the next connection sends the rest
    if (rc != MOSQ_ERR_SUCCESS) log_("warning: mqtt: publishing on " + w.topic + " failed: " + why(rc));
    outbox_.pop_front();
  }
}

void Client::on_connect(mosquitto*, void* self, int rc, int flags) {
  auto& c = *static_cast<Client*>(self);
  if (rc != 0) {
    // In the broker's words: the meaning of its CONNACK code.
    c.explained_ = true;
    c.log_("error: mqtt: broker " + c.trying_.text() + " refused the connection (" +
           std::string(mosquitto_connack_string(rc)) + "); " + refusal_advice(rc) + c.then_);
    return;
  }
  c.accepted_ = true;
  c.accepted_at_ = std::chrono::steady_clock::now();
  c.connected_ = true;
  c.failures_.clear();
  if (c.renewed_ && c.held_on_)
    c.log_("mqtt: connected to " + c.trying_.text() + " (new session): moving from " + c.held_on_->text() +
           ", the desk dropped its kept session, which a cluster may no longer deliver to; requests queued for it "
           "are served when the PMS sends them again");
  else
    c.log_("mqtt: connected to " + c.trying_.text() + ((flags & 1) ? " (session kept)" : " (new session)"));
  c.held_on_ = c.trying_;
  if (c.handlers_.connected) c.handlers_.connected((flags & 1) != 0);
  // What the last connection's broker refused, unless the handler asked for it now.
  c.subscribe_refused_again();
  c.send_waiting();
}

void Client::on_disconnect(mosquitto*, void* self, int rc) {
  auto& c = *static_cast<Client*>(self);
  const bool was = c.connected_.exchange(false);
  {
    // Unanswered, a subscription may not exist: the next connection asks again.
    const std::lock_guard lock(c.subscribe_mutex_);
    for (const auto& [mid, s] : c.asked_) c.refused_[s.filter] = s.qos;
    c.asked_.clear();
  }
  if (rc == 0) return;  // we asked for it
  const std::string reason = why(rc);
  if (was)
    c.log_("warning: mqtt: connection to broker " + c.trying_.text() + " lost (" + reason + "); reconnecting" +
           (c.options_.brokers.size() > 1 ? " to the next broker" : ""));
  if (c.handlers_.disconnected) c.handlers_.disconnected(reason);
}

// A failed TLS handshake (a broker certificate the CA does not vouch for, a
// host name it does not hold) reaches us only as the library's log line;
// without it the desk would retry in silence. Said once per broker until it
// changes.
void Client::on_log(mosquitto*, void* self, int level, const char* text) {
  auto& c = *static_cast<Client*>(self);
  if (!(level & MOSQ_LOG_ERR) || !text) return;
  std::string_view line(text);
  if (!line.starts_with("OpenSSL Error")) return;
  if (const auto reason = line.rfind("::"); reason != std::string_view::npos) line.remove_prefix(reason + 2);
  const std::string failure(line);
  c.log_failure(c.trying_, failure,
                "error: mqtt: TLS with the broker " + c.trying_.text() + " failed (" + failure +
                    "); check that tls_ca in [mqtt] is the CA that signed the broker's certificate and that the "
                    "certificate holds this broker's host name or address" +
                    c.then_);
}

void Client::on_message(mosquitto*, void* self, const mosquitto_message* m) {
  auto& c = *static_cast<Client*>(self);
  if (!c.handlers_.message || !m->topic) return;
  // Nothing may escape into libmosquitto's C loop: what one message's
  // handling throws drops that message alone.
  try {
    c.handlers_.message(
        m->topic, std::string_view(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen)));
  } catch (const std::exception& e) {
    c.log_(std::string("error: mqtt: dropped a message on ") + m->topic + " that could not be handled: " + e.what());
  } catch (...) {
    c.log_(std::string("error: mqtt: dropped a message on ") + m->topic + " that could not be handled");
  }
}

}  // namespace kelbra::service::mqtt
