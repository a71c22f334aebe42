// The interface over real loopback sockets, with a key desk the test drives:
// both roles, the handshake, answers, BY past the wait, a second connection,
// reconnection, the silence timeout and our LE.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "interface.hpp"

namespace kelbra::fias {
namespace {

using namespace std::chrono_literals;

// The PMS's end of one connection: blocking reads with a deadline.
class PmsSocket {
 public:
  // Takes over the descriptor and closes it in the destructor. The receive timeout of 50 ms makes
  // a blocking recv return often enough for next to look at its deadline.
  explicit PmsSocket(int fd) : fd_(fd) {
    timeval tv{0, 50'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~PmsSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice, so the class can only be moved.
  PmsSocket(const PmsSocket&) = delete;

  static std::optional<PmsSocket> connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return std::nullopt;
    }
    // Builds the socket inside the optional, so no temporary owns the descriptor on the way.
    return std::optional<PmsSocket>(std::in_place, fd);
  }
  // The source gets -1, which its destructor skips, so the descriptor is closed once, by the new
  // owner.
  PmsSocket(PmsSocket&& o) noexcept : fd_(o.fd_), splitter_(o.splitter_), ready_(std::move(o.ready_)) { o.fd_ = -1; }

  void send(const std::string& bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
  }
  void send(const Record& r) { send(encode(r)); }

  // The next record, or nothing when none came within the time or the peer closed.
  std::optional<Record> next(std::chrono::milliseconds within = 3s) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (ready_.empty()) {
      // Reached only when no decoded record is waiting, so records that came before a close are
      // still handed out. A recv under way can overrun the deadline by up to 50 ms.
      if (std::chrono::steady_clock::now() > deadline || closed_) return std::nullopt;
      char buf[1024];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // Zero bytes mean the peer closed the connection. A negative result includes the 50 ms
      // timeout, so the loop simply tries again.
      if (n == 0) closed_ = true;
      if (n <= 0) continue;
      Splitter::Result out;
      // TCP keeps no record boundaries: one read can hold part of a record or several. The
      // splitter keeps an unfinished piece for the next read.
      splitter_.feed(std::string_view(buf, static_cast<std::size_t>(n)), out);
      for (auto& r : out.records) ready_.push_back(std::move(r));
    }
    Record r = ready_.front();
    ready_.erase(ready_.begin());
    return r;
  }
  // The next record that is not an alive check.
  std::optional<Record> next_but_la(std::chrono::milliseconds within = 3s) {
    // The time applies to each record, not to the whole call, so every alive check skipped starts
    // it anew.
    for (;;) {
      auto r = next(within);
      if (!r || r->type != "LA") return r;
    }
  }
  // True when the interface closed this connection within the time.
  bool closed_within(std::chrono::milliseconds within) {
    // Reads and drops records until next gives up. That happens on a close as well as on a
    // timeout, so closed_ decides the result.
    while (next(within)) {
    }
    return closed_;
  }

  // Plays the PMS's part: LS, then the seven records of the reply, then the LA that brings the
  // link up. Only the types and their order are checked here; the fields are compared in the link
  // tests.
  void handshake() {
    send(Record("LS").add("DA", "251215").add("TI", "093000"));
    std::vector<std::string> types;
    for (int i = 0; i < 7; ++i) {
      auto r = next();
      ASSERT_TRUE(r) << "handshake record " << i;
      types.push_back(r->type);
    }
    EXPECT_EQ(types, (std::vector<std::string>{"LD", "LR", "LR", "LR", "LR", "LR", "LA"}));
    send(Record("LA"));
  }

 private:
  int fd_;
  Splitter splitter_;
  // Records decoded but not yet handed out, oldest first; one read can bring several.
  std::vector<Record> ready_;
  bool closed_ = false;
};

// A listening socket, for the client role.
class PmsListener {
 public:
  PmsListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves port 0, so the system picks a free one and tests do not collide.
    // getsockname then tells which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // From here on a client can connect before accept is called; the connection waits in the
    // queue.
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // On Linux this limits accept as well. Five seconds leave room for the 1 s backoff before a
    // reconnection, and a client that never comes fails the test instead of hanging it.
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~PmsListener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }
  std::optional<PmsSocket> accept() {
    const int fd = ::accept(fd_, nullptr, nullptr);
    if (fd < 0) return std::nullopt;
    return std::optional<PmsSocket>(std::in_place, fd);
  }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// The key service as the test plays it: requests wait until the test starts
// and finishes them.
class ScriptedDesk : public KeyDesk {
 public:
  // A job begins waiting, unless start_at_once_ is set. It can be cancelled only until it has
  // started.
  struct Job {
    KeyRequest request;
    std::function<void(KeyResult)> done;
    bool started = false;
    bool cancelled = false;
  };
  struct Entry {
    // False when the record was refused before it became a request and the journal got a null
    // pointer.
    bool had_request;
    std::string received, answer;
  };

  // Stores the job without running it. The ticket refers to it by index, because a growing vector
  // moves its elements; jobs are never removed, so the index stays right. The ticket also holds
  // this, so the desk must outlive the interface, and the tests declare it first.
  Ticket submit(const KeyRequest& request, std::function<void(KeyResult)> done) override {
    std::lock_guard lock(mutex_);
    const std::size_t i = jobs_.size();
    jobs_.push_back(Job{request, std::move(done), start_at_once_, false});
    changed_.notify_all();
    return Ticket{[this, i] {
      std::lock_guard l(mutex_);
      // A started job refuses to be cancelled and tells the caller so; its result will still come.
      if (jobs_[i].started) return false;
      jobs_[i].cancelled = true;
      return true;
    }};
  }
  void journal(const KeyRequest* request, const KeyResult&, const Record& received, const Record& answer) override {
    std::lock_guard lock(mutex_);
    // Keeps the records as text, so nothing here refers to the caller's objects after the call.
    entries_.push_back({request != nullptr, show(received), show(answer)});
    changed_.notify_all();
  }

  // Waits for the n-th request (0-based).
  KeyRequest request(std::size_t n) {
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, 3s, [&] { return jobs_.size() > n; })) << "no request " << n;
    return jobs_.size() > n ? jobs_[n].request : KeyRequest{};
  }
  void start(std::size_t n) {
    std::lock_guard lock(mutex_);
    jobs_.at(n).started = true;
  }
  void finish(std::size_t n, KeyResult result) {
    std::function<void(KeyResult)> done;
    {
      std::lock_guard lock(mutex_);
      jobs_.at(n).started = true;
      done = jobs_.at(n).done;
    }
    done(std::move(result));
  }
  bool cancelled(std::size_t n) {
    std::lock_guard lock(mutex_);
    return jobs_.at(n).cancelled;
  }
  std::vector<Entry> entries(std::size_t at_least) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 3s, [&] { return entries_.size() >= at_least; });
    return entries_;
  }
  std::size_t submitted() {
    std::lock_guard lock(mutex_);
    return jobs_.size();
  }
  bool start_at_once_ = false;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Job> jobs_;
  std::vector<Entry> entries_;
};

Settings server_settings() {
  Settings s;
  s.role = Role::Server;
  // Port 0 lets the system choose; the tests ask the interface for the real port once it has
  // started.
  s.port = 0;
  s.link.version = "test";
  return s;
}

// Tomorrow as a D field on the interface's clock (the machine's): it refuses a departure already past.
std::string tomorrow() {
  using namespace std::chrono;
  const WallTime now = util::machine_clock().local_now();
  const year_month_day next{sys_days{year{now.year} / now.month / now.day} + days{1}};
  WallTime date;
  date.year = static_cast<int>(next.year());
  date.month = static_cast<int>(static_cast<unsigned>(next.month()));
  date.day = static_cast<int>(static_cast<unsigned>(next.day()));
  return date_field(date);
}

Record key_request(const char* room, const char* reservation) {
  return Record("KR").add("WS", "FRONT1").add("RN", room).add("KT", "N").add("GD", tomorrow()).add("G#", reservation);
}

// Collects log lines under a lock, since the interface may log while the test is reading. The sink
// holds a pointer to this object, so it must be declared before the interface that uses it.
class Logged {
 public:
  Log sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
  }
  bool has(std::string_view part) {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST(FiasTcp, ServerRoleAnswersAKeyRequestAndJournalsIt) {
  ScriptedDesk desk;
  Logged log;
  Interface fias(server_settings(), desk, log.sink());
  fias.start();
  auto pms = PmsSocket::connect_to(fias.port());
  ASSERT_TRUE(pms);
  pms->handshake();

  pms->send(key_request("0305", "4711"));
  const KeyRequest request = desk.request(0);
  EXPECT_EQ(request.room, "0305");
  EXPECT_EQ(request.kind, KeyRequest::Kind::New);
  desk.finish(0, KeyResult{Status::Ok, "Key for room 0305 written", {}, {}, {}, {}, 0});
  const auto ka = pms->next_but_la();
  ASSERT_TRUE(ka);
  EXPECT_EQ(ka->type, "KA");
  EXPECT_EQ(ka->get("G#"), "4711");
  EXPECT_EQ(ka->get("AS"), "OK");
  EXPECT_EQ(ka->get("CT"), "Key for room 0305 written");
  EXPECT_EQ(ka->get("WS"), "FRONT1");
  EXPECT_EQ(ka->get("DA")->size(), 6u);
  EXPECT_EQ(ka->get("TI")->size(), 6u);

  // Refused at once: journalled too, with no request behind it.
  pms->send(Record("KR").add("WS", "FRONT1").add("RN", "0305").add("KT", "O").add("G#", "4712"));
  const auto dn = pms->next_but_la();
  ASSERT_TRUE(dn);
  EXPECT_EQ(dn->get("AS"), "DN");
  EXPECT_EQ(dn->get("G#"), "4712");
  const auto entries = desk.entries(2);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_TRUE(entries[0].had_request);
  EXPECT_NE(entries[0].answer.find("ASOK"), std::string::npos);
  EXPECT_FALSE(entries[1].had_request);
  EXPECT_NE(entries[1].received.find("G#4712"), std::string::npos);
  EXPECT_NE(entries[1].answer.find("ASDN"), std::string::npos);

  // Garbage, an oversized record and a malformed one leave the link up.
  pms->send("noise" + encode(Record("KR").add("GN", std::string(kMaxRecordBytes, 'x'))) + std::string(1, kStx) +
            "KR|X|" + std::string(1, kEtx));
  pms->send(Record("KZ").add("WS", "FRONT1"));
  desk.request(1);
  desk.finish(1, KeyResult{Status::Failed, "No card on FRONT1: place one, send again", {}, {}, {}, {}, 0});
  const auto kz = pms->next_but_la();
  ASSERT_TRUE(kz);
  EXPECT_EQ(kz->type, "KZ");
  EXPECT_EQ(kz->get("AS"), "UR");
  EXPECT_TRUE(log.has("discarded 5 bytes outside a record"));
  EXPECT_TRUE(log.has("longer than"));
  EXPECT_TRUE(log.has("malformed field"));

  // Our end: LE, then the connection closes.
  fias.stop();
  const auto le = pms->next_but_la();
  ASSERT_TRUE(le);
  EXPECT_EQ(le->type, "LE");
  EXPECT_TRUE(pms->closed_within(2s));
}

TEST(FiasTcp, PastTheWaitARequestWhoseJobHasNotStartedIsAnsweredBusy) {
  ScriptedDesk desk;
  Logged log;
  Settings settings = server_settings();
  settings.busy_wait = 150ms;
  Interface fias(settings, desk, log.sink());
  fias.start();
  auto pms = PmsSocket::connect_to(fias.port());
  ASSERT_TRUE(pms);
  pms->handshake();

  pms->send(key_request("0305", "1"));
  desk.request(0);
  // Has to happen within the 150 ms wait, or the first request could be cancelled and answered
  // busy like the second.
  desk.start(0);  // the encoder is busy with it
  pms->send(key_request("0306", "2"));
  desk.request(1);
  const auto by = pms->next_but_la();
  ASSERT_TRUE(by);
  // Answers do not keep the order of the requests: the second is answered first, and G# tells
  // which one is meant.
  EXPECT_EQ(by->get("G#"), "2");
  EXPECT_EQ(by->get("AS"), "BY");
  EXPECT_EQ(by->get("CT"), "Encoder FRONT1 busy: send the key again");
  EXPECT_TRUE(desk.cancelled(1));
  EXPECT_FALSE(desk.cancelled(0));
  // The first, already running, is answered when it ends, past the wait.
  desk.finish(0, KeyResult{Status::Ok, "done", {}, {}, {}, {}, 0});
  const auto ok = pms->next_but_la();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->get("G#"), "1");
  EXPECT_EQ(ok->get("AS"), "OK");
}

TEST(FiasTcp, ASecondConnectionTakesTheLinkOnlyOnceItCompletesTheLinkStart) {
  ScriptedDesk desk;
  Logged log;
  Interface fias(server_settings(), desk, log.sink());
  fias.start();
  auto first = PmsSocket::connect_to(fias.port());
  ASSERT_TRUE(first);
  first->handshake();
  first->send(key_request("0305", "1"));
  desk.request(0);
  // Another process connects while the answer is being made: it hears
  // nothing of the link's, and what it asks before linking is ignored.
  auto second = PmsSocket::connect_to(fias.port());
  ASSERT_TRUE(second);
  second->send(key_request("0306", "2"));
  desk.finish(0, KeyResult{Status::Ok, "done", {}, {}, {}, {}, 0});
  const auto ka = first->next_but_la();
  ASSERT_TRUE(ka);
  EXPECT_EQ(ka->get("G#"), "1");
  EXPECT_FALSE(second->next(300ms)) << "the second connection heard something";
  EXPECT_TRUE(log.has("has not completed the link start"));
  // Once it has linked (LS, LD/LR/LA, LA), it has the link.
  second->handshake();
  EXPECT_TRUE(first->closed_within(2s));
  second->send(key_request("0305", "9"));
  EXPECT_EQ(desk.request(1).reservation, "9");
  EXPECT_TRUE(log.has("completed the link start on a new connection"));
}

TEST(FiasTcp, AnAnswerWhoseConnectionHasGoneIsNotSentOnTheNext) {
  ScriptedDesk desk;
  Logged log;
  Interface fias(server_settings(), desk, log.sink());
  fias.start();
  auto first = PmsSocket::connect_to(fias.port());
  ASSERT_TRUE(first);
  first->handshake();
  first->send(key_request("0305", "RES-A"));
  desk.request(0);
  auto second = PmsSocket::connect_to(fias.port());
  ASSERT_TRUE(second);
  second->handshake();
  EXPECT_TRUE(first->closed_within(2s));
  desk.finish(0, KeyResult{Status::Ok, "done", {}, {}, {}, {}, 0});
  // Journalled, and said in the log; never sent on the new connection.
  const auto entries = desk.entries(1);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_NE(entries[0].answer.find("G#RES-A"), std::string::npos);
  EXPECT_FALSE(second->next_but_la(300ms)) << "the answer went to the new connection";
  EXPECT_TRUE(log.has("came on has gone"));
}

// The PMS whose link dropped before the answer came sends the request again,
// the same field for field (its date and time fields new): it gets the first
// request's answer, and no second key is made.
TEST(FiasTcp, ARepeatOfARequestWhoseAnswerWasLostMakesNoSecondKey) {
  ScriptedDesk desk;
  Logged log;
  Interface fias(server_settings(), desk, log.sink());
  fias.start();
  const auto sent = [](const char* room, const char* reservation, const char* time) {
    return key_request(room, reservation).add("DA", "270101").add("TI", time);
  };
  auto first = PmsSocket::connect_to(fias.port());
  ASSERT_TRUE(first);
  first->handshake();
  first->send(sent("0305", "RES-A", "101500"));
  desk.request(0);
  auto second = PmsSocket::connect_to(fias.port());
  ASSERT_TRUE(second);
  second->handshake();
  EXPECT_TRUE(first->closed_within(2s));

  // Still under way: the first job's answer goes on the new connection.
  second->send(sent("0305", "RES-A", "101510"));
  // Records are taken in order: the next request submitted is the one after the repeat.
  second->send(sent("0307", "RES-Z", "101520"));
  EXPECT_EQ(desk.request(1).reservation, "RES-Z");
  desk.finish(0, KeyResult{Status::Ok, "written", {}, {}, {}, {}, 0});
  const auto answered = second->next_but_la();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->get("G#"), "RES-A");
  EXPECT_EQ(answered->get("AS"), "OK");
  desk.finish(1, KeyResult{Status::Ok, "written", {}, {}, {}, {}, 0});
  ASSERT_TRUE(second->next_but_la());

  // Finished while no connection was there: the repeat is answered from it, once.
  second->send(sent("0306", "RES-B", "101600"));
  desk.request(2);
  auto third = PmsSocket::connect_to(fias.port());
  ASSERT_TRUE(third);
  third->handshake();
  EXPECT_TRUE(second->closed_within(2s));
  desk.finish(2, KeyResult{Status::Ok, "written", {}, {}, {}, {}, 0});
  ASSERT_EQ(desk.entries(3).size(), 3u);  // the last journalled as not delivered
  third->send(sent("0306", "RES-B", "101700"));
  const auto repeated = third->next_but_la();
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->get("G#"), "RES-B");
  EXPECT_EQ(repeated->get("AS"), "OK");
  EXPECT_EQ(desk.submitted(), 3u);
  EXPECT_TRUE(log.has("whose first answer was not delivered"));

  // Its answer delivered, the same request once more is the clerk's own: a new key.
  third->send(sent("0306", "RES-B", "101800"));
  EXPECT_EQ(desk.request(3).reservation, "RES-B");
  // And a request that differs in a field is never taken for a repeat.
  third->send(sent("0306", "RES-C", "101900"));
  EXPECT_EQ(desk.request(4).reservation, "RES-C");
}

TEST(FiasTcp, ClientRoleConnectsAndReconnectsAfterTheLinkDrops) {
  PmsListener listener;
  ScriptedDesk desk;
  desk.start_at_once_ = true;
  Logged log;
  Settings settings;
  settings.role = Role::Client;
  settings.port = listener.port();
  Interface fias(settings, desk, log.sink());
  fias.start();
  {
    auto pms = listener.accept();
    ASSERT_TRUE(pms);
    pms->handshake();
    pms->send(key_request("0305", "1"));
    desk.request(0);
  }  // the PMS drops the link
  auto again = listener.accept();  // after the first backoff, 1 s
  ASSERT_TRUE(again);
  again->handshake();
  again->send(key_request("0306", "2"));
  EXPECT_EQ(desk.request(1).room, "0306");
  EXPECT_TRUE(log.has("reconnecting to the PMS"));
  // The answer to the request of the dropped link stays in the journal: it
  // goes only on the connection its request came on.
  desk.finish(0, KeyResult{Status::Ok, "done", {}, {}, {}, {}, 0});
  EXPECT_EQ(desk.entries(1).size(), 1u);
  EXPECT_FALSE(again->next_but_la(300ms));
  EXPECT_TRUE(log.has("came on has gone"));
}

TEST(FiasTcp, ASilentLinkIsCheckedWithLaThenClosed) {
  ScriptedDesk desk;
  Logged log;
  Settings settings = server_settings();
  // An alive check is due after 200 ms of silence and the close after 700 ms. The test sends
  // nothing after the LA that ends the handshake.
  settings.link.alive_interval = 200ms;
  settings.link.silence_timeout = 700ms;
  Interface fias(settings, desk, log.sink());
  fias.start();
  auto pms = PmsSocket::connect_to(fias.port());
  ASSERT_TRUE(pms);
  pms->handshake();
  // Uses next, not next_but_la, because here the alive check is what is awaited. closed_within
  // then drops any further ones.
  const auto check = pms->next(2s);
  ASSERT_TRUE(check);
  EXPECT_EQ(check->type, "LA");
  EXPECT_TRUE(pms->closed_within(3s));
  EXPECT_TRUE(log.has("no record from the PMS"));
}

TEST(FiasTcp, OnlyTheNamedPeersMayConnect) {
  ScriptedDesk desk;
  Logged log;
  Settings settings = server_settings();
  settings.peers = {"192.0.2.10"};
  Interface elsewhere(settings, desk, log.sink());
  elsewhere.start();
  auto refused = PmsSocket::connect_to(elsewhere.port());
  // Connecting succeeds even for a refused peer, since the system completes the TCP handshake
  // before the interface sees the address. The refusal shows only as a close.
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->closed_within(2s));
  EXPECT_TRUE(log.has("refused a connection from 127.0.0.1: not a PMS named in peers"));

  settings.peers = {"192.0.2.10", "127.0.0.1"};
  // The log sink may be empty; the interface then runs without one.
  Interface here(settings, desk, {});
  here.start();
  auto pms = PmsSocket::connect_to(here.port());
  ASSERT_TRUE(pms);
  pms->handshake();
}

TEST(FiasTcp, AServerPortInUseIsRefusedAtStart) {
  ScriptedDesk desk;
  Interface first(server_settings(), desk, {});
  first.start();
  Settings taken = server_settings();
  // Takes the real port of the first interface, which is still listening on it. The failure comes
  // out of start itself, so the caller learns of it directly.
  taken.port = first.port();
  Interface second(taken, desk, {});
  EXPECT_THROW(second.start(), std::runtime_error);
}

}  // namespace
}  // namespace kelbra::fias
