// The broker connection's own network thread against real mosquitto brokers
// on free loopback ports: connecting past a broker that is down, failing over
// while other threads publish, and stopping, connected or backing off. The
// tsan preset runs it (label threads).
#include "service/mqtt/client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kelbra::service::mqtt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kPatience = 20s;  // bound of every wait below; the brokers are local
constexpr const char* kMosquitto = "/usr/sbin/mosquitto";

int free_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  ::close(s);
  return ok ? ntohs(a.sin_port) : 0;
}

bool port_open(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool open = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return open;
}

// One mosquitto on a free loopback port, stopped by its process id.
class Broker {
 public:
  explicit Broker(const fs::path& folder) : folder_(folder), port_(free_port()) {
    fs::create_directories(folder_);
    const passwd* me = ::getpwuid(::getuid());
    std::ofstream(folder_ / "mosquitto.conf") << "listener " << port_ << " 127.0.0.1\n"
                                              << "allow_anonymous true\n"
                                              // Started by root it would otherwise become the user mosquitto.
                                              << "user " << (me ? me->pw_name : "nobody") << "\n"
                                              << "log_dest stderr\nlog_type error\nlog_type warning\n";
  }
  ~Broker() { kill(); }

  bool start() {
    const std::string conf = (folder_ / "mosquitto.conf").string(), log = (folder_ / "mosquitto.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const char* argv[] = {"mosquitto", "-c", conf.c_str(), nullptr};
    const int rc = posix_spawn(&pid_, kMosquitto, &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = 0;
      return false;
    }
    for (const auto until = std::chrono::steady_clock::now() + kPatience; std::chrono::steady_clock::now() < until;) {
      if (port_open(port_)) return true;
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) break;
      std::this_thread::sleep_for(20ms);
    }
    pid_ = 0;
    return false;
  }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }
  BrokerAddress address() const { return {"127.0.0.1", port_}; }

 private:
  fs::path folder_;
  int port_;
  pid_t pid_ = 0;
};

// What a client's handlers saw, from whichever thread.
class Seen {
 public:
  void log(const std::string& line) {
    add([&] { lines_.push_back(line); });
  }
  void message(const std::string& topic, std::string_view payload) {
    add([&] { messages_.emplace_back(topic, std::string(payload)); });
  }
  void connected(bool session_present) {
    add([&] {
      ++connections_;
      sessions_kept_.push_back(session_present);
    });
  }
  void disconnected() {
    add([&] { ++disconnections_; });
  }

  // Waits, at most patience, for what() to hold of this record.
  bool wait(const std::function<bool(const Seen&)>& what, std::chrono::milliseconds patience = kPatience) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, patience, [&] { return what(*this); });
  }
  bool logged(const std::string& part) const {
    return std::ranges::any_of(lines_, [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  std::vector<std::string> payloads(const std::string& topic) const {
    std::vector<std::string> out;
    for (const auto& [t, p] : messages_)
      if (t == topic) out.push_back(p);
    return out;
  }
  int connections() const { return connections_; }
  const std::vector<bool>& sessions_kept() const { return sessions_kept_; }
  int disconnections() const { return disconnections_; }
  const std::vector<std::string>& lines() const { return lines_; }

  // The readers above outside wait(): under the record's lock.
  template <class Read>
  auto read(Read read) const {
    const std::lock_guard lock(mutex_);
    return read(*this);
  }

 private:
  void add(const std::function<void()>& change) {
    {
      const std::lock_guard lock(mutex_);
      change();
    }
    changed_.notify_all();
  }
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::vector<std::pair<std::string, std::string>> messages_;
  int connections_ = 0, disconnections_ = 0;
  std::vector<bool> sessions_kept_;  // per connection, whether the broker had the session
};

BrokerOptions options(std::vector<BrokerAddress> brokers, std::string client_id) {
  BrokerOptions o;
  o.brokers = std::move(brokers);
  o.client_id = std::move(client_id);
  o.keepalive_seconds = 5;
  o.reconnect_max_seconds = 2;
  return o;
}

class MqttClientThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kMosquitto, X_OK) != 0) GTEST_SKIP() << "mosquitto is not installed (Debian's package mosquitto)";
    folder_ = fs::temp_directory_path() / ("kelbra-mqtt-threads-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
  }
  void TearDown() override {
    brokers_.clear();
    if (!folder_.empty()) fs::remove_all(folder_);
  }
  Broker& broker() {
    brokers_.push_back(std::make_unique<Broker>(folder_ / ("broker" + std::to_string(brokers_.size()))));
    return *brokers_.back();
  }
  // A client subscribed to filter on every connection, its record in seen.
  std::unique_ptr<Client> make(BrokerOptions o, Seen& seen, std::string filter) {
    auto holder = std::make_shared<Client*>(nullptr);
    Client::Handlers h;
    h.connected = [&seen, holder, filter](bool session_present) {
      if (!filter.empty()) (*holder)->subscribe(filter, 1);
      seen.connected(session_present);
    };
    h.disconnected = [&seen](std::string) { seen.disconnected(); };
    h.message = [&seen](const std::string& topic, std::string_view payload) { seen.message(topic, payload); };
    auto c = std::make_unique<Client>(std::move(o), std::move(h), [&seen](const std::string& l) { seen.log(l); });
    *holder = c.get();
    return c;
  }
  // An observer on one broker, subscribed to t/# for certain: its own probe came back.
  std::unique_ptr<Client> observer(const BrokerAddress& at, Seen& seen) {
    auto c = make(options({at}, "observer"), seen, "t/#");
    EXPECT_TRUE(c->start());
    EXPECT_TRUE(seen.wait([](const Seen& s) { return s.connections() == 1; }));
    for (int i = 0; i < 100 && seen.read([](const Seen& s) { return s.payloads("t/probe").empty(); }); ++i) {
      c->publish("t/probe", "probe", 1, false);
      seen.wait([](const Seen& s) { return !s.payloads("t/probe").empty(); }, 200ms);
    }
    EXPECT_TRUE(seen.read([](const Seen& s) { return !s.payloads("t/probe").empty(); }))
        << "the observer's subscription never took";
    return c;
  }

  fs::path folder_;
  std::vector<std::unique_ptr<Broker>> brokers_;
};

TEST_F(MqttClientThreads, ABrokerThatIsDownIsPassedForTheNext) {
  const BrokerAddress down{"127.0.0.1", free_port()};
  Broker& up = broker();
  ASSERT_TRUE(up.start());
  Seen seen;
  auto desk = make(options({down, up.address()}, "desk"), seen, "t/#");
  ASSERT_TRUE(desk->start());
  ASSERT_TRUE(seen.wait([](const Seen& s) { return s.connections() == 1; }));
  EXPECT_TRUE(desk->connected());
  EXPECT_EQ(desk->broker(), up.address().text());
  EXPECT_TRUE(seen.read([&](const Seen& s) {
    return s.logged(down.text() + " not reachable") || s.logged(down.text() + " ended");
  })) << "the broker that was down is not named in the log";
  EXPECT_TRUE(seen.read([](const Seen& s) { return s.logged("trying the next broker"); }));
  // Subscribed on the network thread, published from this one, delivered on the network thread.
  for (int i = 0; i < 100 && seen.read([](const Seen& s) { return s.payloads("t/echo").empty(); }); ++i) {
    desk->publish("t/echo", "hello", 1, false);
    seen.wait([](const Seen& s) { return !s.payloads("t/echo").empty(); }, 200ms);
  }
  EXPECT_EQ(seen.read([](const Seen& s) { return s.payloads("t/echo"); }).at(0), "hello");
  desk->stop();
  EXPECT_FALSE(desk->connected());
}

// Killed under the desk, its broker is left for the next; what four threads
// publish meanwhile reaches the next broker whole and, per thread, in order.
TEST_F(MqttClientThreads, FailoverKeepsWhatThreadsPublishInTheirOrder) {
  Broker& first = broker();
  Broker& second = broker();
  ASSERT_TRUE(first.start());
  ASSERT_TRUE(second.start());
  Seen watched;
  auto watcher = observer(second.address(), watched);
  Seen seen;
  auto desk = make(options({first.address(), second.address()}, "desk"), seen, {});
  ASSERT_TRUE(desk->start());
  ASSERT_TRUE(seen.wait([](const Seen& s) { return s.connections() == 1; }));
  ASSERT_EQ(desk->broker(), first.address().text());

  first.kill();
  ASSERT_TRUE(seen.wait([](const Seen& s) { return s.disconnections() >= 1; }));
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> publishers;
  for (int t = 0; t < kThreads; ++t)
    publishers.emplace_back([&desk, t] {
      for (int n = 0; n < kEach; ++n) {
        desk->publish("t/" + std::to_string(t), std::to_string(n), 1, false);
        if (n % 10 == 0) std::this_thread::yield();
      }
    });
  for (auto& p : publishers) p.join();

  ASSERT_TRUE(seen.wait([](const Seen& s) { return s.connections() >= 2; }))
      << ::testing::PrintToString(seen.read([](const Seen& s) { return s.lines(); }));
  EXPECT_EQ(desk->broker(), second.address().text());
  EXPECT_TRUE(seen.read([&](const Seen& s) { return s.logged(first.address().text() + " lost"); }));
  // The library's sentence sits inside ours: no full stop of its own there.
  EXPECT_FALSE(seen.read([](const Seen& s) { return s.logged(".)"); }))
      << ::testing::PrintToString(seen.read([](const Seen& s) { return s.lines(); }));
  const bool all = watched.wait([&](const Seen& s) {
    for (int t = 0; t < kThreads; ++t)
      if (s.payloads("t/" + std::to_string(t)).size() < kEach) return false;
    return true;
  });
  ASSERT_TRUE(all) << "not every message reached the second broker";
  for (int t = 0; t < kThreads; ++t) {
    std::vector<std::string> expected;
    for (int n = 0; n < kEach; ++n) expected.push_back(std::to_string(n));
    EXPECT_EQ(watched.read([t](const Seen& s) { return s.payloads("t/" + std::to_string(t)); }), expected)
        << "thread " << t;
  }
}

// The desk moves from its broker, killed, to a second one that holds an old
// session of the desk's with a request queued for it. Kept: that session
// goes on, the queued request delivered. Renewed: the old session is dropped
// first (its request gone, for the PMS to send again), and the desk is served
// on a new one. Either way what the desk published while away arrives.
class MqttClientFailover : public MqttClientThreads, public ::testing::WithParamInterface<SessionOnFailover> {};

TEST_P(MqttClientFailover, TheSessionOnTheNextBroker) {
  const bool renewed = GetParam() == SessionOnFailover::Renewed;
  Broker& first = broker();
  Broker& second = broker();
  ASSERT_TRUE(first.start());
  ASSERT_TRUE(second.start());
  {
    // The desk's earlier session on the second broker, subscribed, then left.
    Seen earlier;
    auto before = make(options({second.address()}, "desk"), earlier, "t/requests");
    ASSERT_TRUE(before->start());
    ASSERT_TRUE(earlier.wait([](const Seen& s) { return s.connections() == 1; }));
    for (int i = 0; i < 100 && earlier.read([](const Seen& s) { return s.payloads("t/requests").empty(); }); ++i) {
      before->publish("t/requests", "subscribed", 1, false);
      earlier.wait([](const Seen& s) { return !s.payloads("t/requests").empty(); }, 200ms);
    }
    ASSERT_FALSE(earlier.read([](const Seen& s) { return s.payloads("t/requests").empty(); }));
    before->stop();
  }
  Seen watched;
  auto pms = observer(second.address(), watched);
  ASSERT_TRUE(pms->publish("t/requests", "queued while away", 1, false));

  Seen seen;
  BrokerOptions o = options({first.address(), second.address()}, "desk");
  o.on_failover = GetParam();
  auto desk = make(o, seen, "t/requests");
  ASSERT_TRUE(desk->start());
  ASSERT_TRUE(seen.wait([](const Seen& s) { return s.connections() == 1; }));
  ASSERT_EQ(desk->broker(), first.address().text());
  first.kill();
  ASSERT_TRUE(seen.wait([](const Seen& s) { return s.disconnections() >= 1; }));
  EXPECT_TRUE(desk->publish("t/replies", "answered while away", 1, false));
  ASSERT_TRUE(seen.wait([](const Seen& s) { return s.connections() >= 2; }))
      << ::testing::PrintToString(seen.read([](const Seen& s) { return s.lines(); }));
  EXPECT_EQ(desk->broker(), second.address().text());
  EXPECT_EQ(seen.read([](const Seen& s) { return s.sessions_kept().at(1); }), !renewed);
  const std::string renewal = "moving from " + first.address().text() + ", the desk dropped its kept session";
  EXPECT_EQ(seen.read([&](const Seen& s) {
    return std::ranges::count_if(s.lines(), [&](const std::string& l) { return l.find(renewal) != std::string::npos; });
  }),
            renewed ? 1 : 0)
      << ::testing::PrintToString(seen.read([](const Seen& s) { return s.lines(); }));

  // Served on the second broker: a request published now reaches the desk.
  for (int i = 0; i < 100 && seen.read([](const Seen& s) {
         return std::ranges::count(s.payloads("t/requests"), std::string("sent now")) == 0;
       });
       ++i) {
    pms->publish("t/requests", "sent now", 1, false);
    seen.wait([](const Seen& s) { return std::ranges::count(s.payloads("t/requests"), std::string("sent now")) > 0; },
              200ms);
  }
  const auto requests = seen.read([](const Seen& s) { return s.payloads("t/requests"); });
  EXPECT_EQ(std::ranges::count(requests, std::string("sent now")) > 0, true) << "the desk is not served";
  EXPECT_EQ(std::ranges::count(requests, std::string("queued while away")), renewed ? 0 : 1);
  EXPECT_TRUE(watched.wait([](const Seen& s) { return !s.payloads("t/replies").empty(); }))
      << "what the desk published while away did not arrive";
  desk->stop();
}

INSTANTIATE_TEST_SUITE_P(Sessions, MqttClientFailover,
                         ::testing::Values(SessionOnFailover::Kept, SessionOnFailover::Renewed),
                         [](const auto& info) { return info.param == SessionOnFailover::Kept ? "Kept" : "Renewed"; });

// stop() from another thread: connected, the last status goes out retained
// before the goodbye; with every broker down, it ends the back-off.
TEST_F(MqttClientThreads, StopSendsTheLastStatusOrEndsTheBackOff) {
  Broker& up = broker();
  ASSERT_TRUE(up.start());
  Seen watched;
  auto watcher = observer(up.address(), watched);
  Seen seen;
  BrokerOptions o = options({up.address()}, "desk");
  o.will_topic = "t/will";
  o.will_payload = "gone";
  auto desk = make(o, seen, {});
  ASSERT_TRUE(desk->start());
  ASSERT_TRUE(seen.wait([](const Seen& s) { return s.connections() == 1; }));
  std::thread stopper([&desk] { desk->stop("t/status", "offline"); });
  stopper.join();
  ASSERT_TRUE(watched.wait([](const Seen& s) { return !s.payloads("t/status").empty(); }));
  EXPECT_EQ(watched.read([](const Seen& s) { return s.payloads("t/status"); }), std::vector<std::string>{"offline"});
  EXPECT_FALSE(desk->connected());

  Seen alone;
  const BrokerAddress one{"127.0.0.1", free_port()}, two{"127.0.0.1", free_port()};
  auto lonely = make(options({one, two}, "lonely"), alone, {});
  ASSERT_TRUE(lonely->start());
  // Both brokers failed once: the client is in its back-off, and says so.
  ASSERT_TRUE(alone.wait([](const Seen& s) { return s.lines().size() >= 2; }));
  alone.read([&](const Seen& s) {
    EXPECT_NE(s.lines()[0].find(one.text()), std::string::npos) << s.lines()[0];
    EXPECT_TRUE(s.lines()[0].ends_with("; trying the next broker")) << s.lines()[0];
    EXPECT_NE(s.lines()[1].find(two.text()), std::string::npos) << s.lines()[1];
    EXPECT_TRUE(s.lines()[1].ends_with("; every broker failed; retrying in 1 s")) << s.lines()[1];
    return true;
  });
  EXPECT_TRUE(lonely->publish("t/queued", "while away", 1, false)) << "a QoS 1 message waits for the broker";
  std::thread stopper2([&lonely] { lonely->stop(); });
  stopper2.join();
  EXPECT_FALSE(lonely->connected());
  EXPECT_EQ(alone.read([](const Seen& s) { return s.connections(); }), 0);
}

}  // namespace
}  // namespace kelbra::service::mqtt
