// The broker connection on libmosquitto.
#include "service/mqtt/client.hpp"

#include <mosquitto.h>

#include <mutex>

namespace kelbra::service::mqtt {

namespace {

void init_library() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

std::string why(int rc) {
  if (rc == MOSQ_ERR_ERRNO) return mosquitto_strerror(rc) + std::string(" (system error)");
  return mosquitto_strerror(rc);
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
  // clean_session false: the broker keeps the session while the desk is away.
  mosq_ = mosquitto_new(options_.client_id.c_str(), false, this);
  if (!mosq_) return std::unexpected("The MQTT client could not be made (client id \"" + options_.client_id + "\").");
  mosquitto_connect_with_flags_callback_set(mosq_, &Client::on_connect);
  mosquitto_disconnect_callback_set(mosq_, &Client::on_disconnect);
  mosquitto_message_callback_set(mosq_, &Client::on_message);
  mosquitto_log_callback_set(mosq_, &Client::on_log);
  mosquitto_reconnect_delay_set(mosq_, 1, static_cast<unsigned>(options_.reconnect_max_seconds), true);
  mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
  if (!options_.username.empty()) {
    const int rc = mosquitto_username_pw_set(mosq_, options_.username.c_str(),
                                             options_.password.empty() ? nullptr : options_.password.c_str());
    if (rc != MOSQ_ERR_SUCCESS) return std::unexpected("The MQTT user name was not accepted: " + why(rc) + ".");
  }
  if (!options_.tls_ca.empty() || !options_.tls_cert.empty()) {
    if (!tls_available())
      return std::unexpected("This build has no TLS for MQTT; remove tls_ca/tls_cert from [mqtt] or use the "
                             "Linux build.");
    const int rc = mosquitto_tls_set(mosq_, options_.tls_ca.empty() ? nullptr : options_.tls_ca.c_str(), nullptr,
                                     options_.tls_cert.empty() ? nullptr : options_.tls_cert.c_str(),
                                     options_.tls_key.empty() ? nullptr : options_.tls_key.c_str(), nullptr);
    if (rc != MOSQ_ERR_SUCCESS)
      return std::unexpected("The MQTT TLS files were not accepted (" + why(rc) +
                             "); check tls_ca, tls_cert and tls_key in [mqtt].");
  }
  if (!options_.will_topic.empty()) {
    const int rc = mosquitto_will_set(mosq_, options_.will_topic.c_str(),
                                      static_cast<int>(options_.will_payload.size()), options_.will_payload.data(),
                                      1, true);
    if (rc != MOSQ_ERR_SUCCESS) return std::unexpected("The MQTT last will was not accepted: " + why(rc) + ".");
  }
  const int rc = mosquitto_connect_async(mosq_, options_.host.c_str(), options_.port, options_.keepalive_seconds);
  if (rc != MOSQ_ERR_SUCCESS)
    log_("warning: mqtt: broker " + options_.host + ":" + std::to_string(options_.port) + " not reachable yet (" + why(rc) +
         "); retrying");
  const int loop = mosquitto_loop_start(mosq_);
  if (loop != MOSQ_ERR_SUCCESS) {
    mosquitto_destroy(mosq_);
    mosq_ = nullptr;
    return std::unexpected("The MQTT network thread could not start: " + why(loop) + ".");
  }
  running_ = true;
  return {};
}

void Client::stop(const std::string& last_topic, const std::string& last_payload) {
  if (!mosq_) return;
  if (running_) {
    if (connected_ && !last_topic.empty()) {
      int mid = 0;
      mosquitto_publish(mosq_, &mid, last_topic.c_str(), static_cast<int>(last_payload.size()), last_payload.data(),
                        1, true);
    }
    // A clean disconnect after the queued messages are out: the broker then
    // keeps the session but does not publish the will.
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    running_ = false;
  }
  mosquitto_destroy(mosq_);
  mosq_ = nullptr;
  connected_ = false;
}

bool Client::subscribe(const std::string& filter, int qos) {
  return mosq_ && mosquitto_subscribe(mosq_, nullptr, filter.c_str(), qos) == MOSQ_ERR_SUCCESS;
}

bool Client::publish(const std::string& topic, std::string_view payload, int qos, bool retain) {
  if (!mosq_) return false;
  if (qos > 0) {
    // Behind what already waits, so that the order holds.
    const std::lock_guard lock(outbox_mutex_);
    if (!outbox_.empty() || !connected_) {
      if (outbox_.size() >= kOutboxLimit) {
        log_("warning: mqtt: " + std::to_string(kOutboxLimit) + " messages wait for the broker; dropped the one for " + topic);
        return false;
      }
      outbox_.push_back({topic, std::string(payload), qos, retain});
      return true;
    }
  }
  const int rc = mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                                   qos, retain);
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
    c.log_("error: mqtt: the broker refused the connection: " + std::string(mosquitto_connack_string(rc)) +
           "; check client_id, username and password_file in [mqtt]");
    return;
  }
  c.connected_ = true;
  c.tls_failure_.clear();
  c.log_("mqtt: connected to " + c.options_.host + ":" + std::to_string(c.options_.port) +
         ((flags & 1) ? " (session kept)" : " (new session)"));
  if (c.handlers_.connected) c.handlers_.connected((flags & 1) != 0);
  c.send_waiting();
}

void Client::on_disconnect(mosquitto*, void* self, int rc) {
  auto& c = *static_cast<Client*>(self);
  const bool was = c.connected_.exchange(false);
  if (rc == 0) return;  // we asked for it
  const std::string reason = why(rc);
  if (was) c.log_("warning: mqtt: connection to the broker lost (" + reason + "); reconnecting");
  if (c.handlers_.disconnected) c.handlers_.disconnected(reason);
}

// A failed TLS handshake (a broker certificate the CA does not vouch for, a
// host name it does not hold) reaches us only as the library's log line;
// without it the desk would retry in silence. Said once until it changes.
void Client::on_log(mosquitto*, void* self, int level, const char* text) {
  auto& c = *static_cast<Client*>(self);
  if (!(level & MOSQ_LOG_ERR) || !text) return;
  std::string_view line(text);
  if (!line.starts_with("OpenSSL Error")) return;
  if (const auto reason = line.rfind("::"); reason != std::string_view::npos) line.remove_prefix(reason + 2);
  if (line == c.tls_failure_) return;
  c.tls_failure_ = std::string(line);
  c.log_("error: mqtt: TLS with the broker " + c.options_.host + ":" + std::to_string(c.options_.port) + " failed (" +
         c.tls_failure_ + "); check that tls_ca in [mqtt] is the CA that signed the broker's certificate and that "
         "host is a name or address the certificate holds; retrying");
}

void Client::on_message(mosquitto*, void* self, const mosquitto_message* m) {
  auto& c = *static_cast<Client*>(self);
  if (!c.handlers_.message || !m->topic) return;
  // Nothing may escape into libmosquitto's C loop: what one message's
  // handling throws drops that message alone.
  try {
    c.handlers_.message(m->topic, std::string_view(static_cast<const char*>(m->payload),
                                                   static_cast<std::size_t>(m->payloadlen)));
  } catch (const std::exception& e) {
    c.log_(std::string("error: mqtt: dropped a message on ") + m->topic + " that could not be handled: " + e.what());
  } catch (...) {
    c.log_(std::string("error: mqtt: dropped a message on ") + m->topic + " that could not be handled");
  }
}

}  // namespace kelbra::service::mqtt
