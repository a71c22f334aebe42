// One connection to the broker on libmosquitto: a persistent session (the
// broker keeps the desk's subscriptions and queues its QoS 1 requests while
// it is away), a retained last will, and reconnection with back-off on its
// own thread.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

struct mosquitto;
struct mosquitto_message;

namespace kelbra::service::mqtt {

struct BrokerOptions {
  std::string host = "127.0.0.1";
  int port = 1883;
  std::string client_id;  // the persistent session's name: one per desk, never shared
  std::string username;
  std::string password;  // read from a file by the caller, never logged
  // TLS (builds with OpenSSL only): the CA to trust, and the desk's certificate and key if the broker wants them.
  std::string tls_ca, tls_cert, tls_key;
  int keepalive_seconds = 30;
  int reconnect_max_seconds = 30;
  // Published by the broker, retained, when the desk drops without saying goodbye.
  std::string will_topic, will_payload;
};

class Client {
 public:
  struct Handlers {
    std::function<void(bool session_present)> connected;  // on every (re)connection
    std::function<void(std::string reason)> disconnected;
    // On the client's thread; a slow handler holds up the next message.
    std::function<void(const std::string& topic, std::string_view payload)> message;
  };
  using Log = std::function<void(const std::string&)>;

  Client(BrokerOptions options, Handlers handlers, Log log);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts connecting and the network thread; the broker need not be up yet.
  std::expected<void, std::string> start();
  // Sends last_topic/last_payload (retained) if given, disconnects cleanly
  // (the will is not published) and joins the thread.
  void stop(const std::string& last_topic = {}, const std::string& last_payload = {});

  bool subscribe(const std::string& filter, int qos);
  // QoS 1 messages published while the broker is away wait in memory (at
  // most kOutboxLimit) and are sent, in order, when it is back.
  bool publish(const std::string& topic, std::string_view payload, int qos, bool retain);

  static constexpr std::size_t kOutboxLimit = 10000;
  bool connected() const { return connected_; }

  static bool tls_available();

 private:
  static void on_connect(mosquitto*, void* self, int rc, int flags);
  static void on_disconnect(mosquitto*, void* self, int rc);
  static void on_message(mosquitto*, void* self, const mosquitto_message* m);
  static void on_log(mosquitto*, void* self, int level, const char* text);

  BrokerOptions options_;
  Handlers handlers_;
  Log log_;
  struct Waiting {
    std::string topic, payload;
    int qos;
    bool retain;
  };
  void send_waiting();

  mosquitto* mosq_ = nullptr;
  std::atomic<bool> connected_ = false;
  std::string tls_failure_;  // the last TLS failure logged since the last connection (network thread only)
  std::mutex outbox_mutex_;
  std::deque<Waiting> outbox_;
  bool running_ = false;
};

}  // namespace kelbra::service::mqtt
