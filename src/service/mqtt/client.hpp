// One connection to a broker on libmosquitto: a persistent session (the
// broker keeps the desk's subscriptions and queues its QoS 1 requests while
// it is away), a retained last will, and reconnection with back-off on its
// own thread. Of several brokers (the nodes of a cluster, which share the
// session), a lost or refused connection moves on to the next.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace kelbra::service::mqtt {

struct BrokerAddress {
  std::string host;
  int port = 1883;
  std::string text() const {
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  }
  bool operator==(const BrokerAddress&) const = default;
};

// What a desk does with its persistent session when it moves to another
// broker of the list.
enum class SessionOnFailover {
  Kept,     // carries on with it: the broker has its subscription and queued requests
  Renewed,  // drops it with a clean connect first, then starts a new one there
};

struct BrokerOptions {
  // Tried in this order, each with the same client id and session; with TLS,
  // each broker's certificate must hold its own host.
  std::vector<BrokerAddress> brokers = {{"127.0.0.1", 1883}};
  std::string client_id;  // the persistent session's name: one per desk, never shared
  std::string username;
  std::string password;  // read from a file by the caller, never logged
  // TLS (builds with OpenSSL only): the CA to trust, and the desk's certificate and key if the broker wants them.
  std::string tls_ca, tls_cert, tls_key;
  int keepalive_seconds = 30;
  int reconnect_max_seconds = 30;  // after a round of brokers failed, waits back off from 1 s to this
  SessionOnFailover on_failover = SessionOnFailover::Kept;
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
    // About once a second while connected, on the client's thread.
    std::function<void()> tick;
  };
  using Log = std::function<void(const std::string&)>;

  Client(BrokerOptions options, Handlers handlers, Log log);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts the network thread, which connects; no broker need be up yet.
  std::expected<void, std::string> start();
  // Sends last_topic/last_payload (retained) if given, disconnects cleanly
  // (the will is not published) and joins the thread.
  void stop(const std::string& last_topic = {}, const std::string& last_payload = {});

  // A subscription the broker refuses (a cluster node that cannot make its
  // queue yet) is asked for again each second, on this connection and the next.
  bool subscribe(const std::string& filter, int qos);
  // QoS 1 messages published while the broker is away wait in memory (at
  // most kOutboxLimit) and are sent, in order, when it is back.
  bool publish(const std::string& topic, std::string_view payload, int qos, bool retain);

  static constexpr std::size_t kOutboxLimit = 10000;
  bool connected() const { return connected_; }
  // "host:port" of the broker connected to, or last tried.
  std::string broker() const;

  static bool tls_available();

 private:
  static void on_connect(mosquitto*, void* self, int rc, int flags);
  static void on_disconnect(mosquitto*, void* self, int rc);
  static void on_message(mosquitto*, void* self, const mosquitto_message* m);
  static void on_subscribe(mosquitto*, void* self, int mid, int count, const int* granted);
  static void on_log(mosquitto*, void* self, int level, const char* text);

  enum class Attempt { Held, Failed, Stopped };  // Held: accepted, and up a while
  void run();
  Attempt attempt(const BrokerAddress& broker);
  // The user name, password and TLS of the options, on the desk's handle or a passing one.
  std::expected<void, std::string> configure(mosquitto* handle) const;
  // Ends the desk's session at broker with a clean connect on a handle of its
  // own: the desk's handle keeps its unacknowledged messages for the next
  // connection. False, the failure logged, when the broker did not take it.
  bool drop_session(const BrokerAddress& broker);
  bool stopping() const { return stopping_; }
  // Logs line unless it is what the last failure of this broker said.
  void log_failure(const BrokerAddress& broker, const std::string& reason, const std::string& line);

  BrokerOptions options_;
  Handlers handlers_;
  Log log_;
  struct Waiting {
    std::string topic, payload;
    int qos;
    bool retain;
  };
  void send_waiting();
  void subscribe_refused_again();

  struct Subscription {
    std::string filter;
    int qos;
  };
  std::mutex subscribe_mutex_;
  std::map<int, Subscription> asked_;   // by message id, until the broker answers
  std::map<std::string, int> refused_;  // filter -> qos: refused, to be asked again
  std::set<std::string> said_refused_;  // logged as refused, until taken
  std::chrono::steady_clock::time_point ask_again_at_;

  mosquitto* mosq_ = nullptr;
  std::atomic<bool> connected_ = false;
  std::atomic<bool> stopping_ = false;
  // Network thread only: the attempt under way.
  BrokerAddress trying_;
  std::string then_;  // what a failure of it leads to: "; trying the next broker", "; retrying in 2 s"
  bool accepted_ = false;
  bool renewed_ = false;                  // the attempt's session was dropped before it
  std::optional<BrokerAddress> held_on_;  // the broker of the last accepted connection
  bool explained_ = false;                // the attempt's failure is logged already
  std::chrono::steady_clock::time_point accepted_at_;
  std::map<std::string, std::string> failures_;  // per broker, the last failure logged since a connection
  mutable std::mutex broker_mutex_;
  std::string broker_;  // broker(), shown to other threads
  std::mutex wait_mutex_;
  std::condition_variable wake_;  // ends a back-off wait at stop()
  std::mutex outbox_mutex_;
  std::deque<Waiting> outbox_;
  std::thread thread_;
};

}  // namespace kelbra::service::mqtt
