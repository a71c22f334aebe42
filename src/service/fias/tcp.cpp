// The FIAS interface over TCP: the only file of the interface that sees Asio.
// One thread runs one io_context; the link state machine, the splitter and
// every socket are touched on that thread only. Answers of the key service
// arrive on its worker threads and are posted here.
#include <algorithm>
#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "interface.hpp"
#include "service/accept_retry.hpp"
#include "util/platform.hpp"

namespace kelbra::fias {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

namespace {
// How often the link's clock is looked at; the alive interval and the timeout
// are seconds long, so this is precise enough and costs nothing.
constexpr auto kTick = 200ms;
// Our LE gets this long to leave before the socket is closed anyway.
constexpr auto kFlushLimit = 1s;

std::string describe(const Record& r) {
  std::string out = r.type;
  for (const char* id : {"WS", "KC", "RN", "KT", "G#"})
    if (const auto v = r.get(id); v && !v->empty()) out += std::string(" ") + id + "=" + std::string(*v);
  return out;
}
}  // namespace

// One TCP connection with its own link: the PMS's live link, or (server
// role) a newcomer that has yet to complete the link start.
struct Connection {
  Connection(tcp::socket s, const LinkSettings& settings, asio::io_context& io, std::string name,
             const util::Clock& clock)
      : socket(std::move(s)),
        link(settings, [&clock] { return clock.local_now(); }),
        flush_timer(io),
        from(std::move(name)) {}

  tcp::socket socket;
  Link link;
  Splitter splitter;
  std::array<char, 4096> buffer{};
  std::deque<std::string> outgoing;
  bool writing = false;
  bool close_when_sent = false;
  std::string pending_close_reason;
  asio::steady_timer flush_timer;
  std::string from;  // "127.0.0.1:40312", for the log
};
using ConnectionPtr = std::shared_ptr<Connection>;

struct Interface::Impl : std::enable_shared_from_this<Interface::Impl> {
  Impl(Settings s, KeyDesk& d, Log l, const util::Clock& c)
      : settings(std::move(s)), desk(d), log(std::move(l)), clock(c), backoff(settings.reconnect_max) {}

  // One request between its arrival and its answer. Its answer goes on the
  // connection it came on, or nowhere once that has gone.
  struct InFlight {
    Record received;
    KeyRequest request;
    KeyDesk::Ticket ticket;
    asio::steady_timer busy_timer;
    std::weak_ptr<Connection> came_on;
    bool answered = false;
  };

  Settings settings;
  KeyDesk& desk;
  Log log;
  RecordSeen record_seen;
  const util::Clock& clock;  // the hotel's wall time of D and T fields
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread;
  tcp::acceptor acceptor{io};
  tcp::resolver resolver{io};
  asio::steady_timer tick_timer{io};
  asio::steady_timer reconnect_timer{io};
  asio::steady_timer accept_timer{io};
  service::AcceptRetry accept_retry;
  ConnectionPtr live;      // the PMS's link
  ConnectionPtr newcomer;  // server role: a second connection, until it completes the link start
  Backoff backoff;
  bool stopping = false;
  std::uint64_t next_request = 0;
  std::map<std::uint64_t, std::shared_ptr<InFlight>> in_flight;
  // Keys written whose answer found its connection gone, for the PMS's
  // repeat of the same request (oldest first, kept a while and only so many).
  struct Undelivered {
    std::string repeat;
    KeyRequest request;
    KeyResult result;
    std::chrono::steady_clock::time_point at;
  };
  std::deque<Undelivered> undelivered;
  static constexpr std::size_t kUndeliveredKept = 64;
  static constexpr auto kUndeliveredFor = std::chrono::minutes(10);
  std::uint16_t bound_port = 0;
  std::shared_ptr<tcp::socket> connecting;  // the client's attempt under way
  mutable std::mutex status_mutex;          // read from the service's HTTP threads
  LinkStatus status;

  // After anything that may bring the link up or down.
  void note_link() {
    const bool up = live && live->socket.is_open() && live->link.state() == LinkState::Up;
    const std::lock_guard lock(status_mutex);
    if (up == status.up) return;
    status = {up, clock.now()};
  }

  // level: "" (information), "warning: " or "error: ", the log's first word.
  void say(const std::string& line, std::string_view level = "") {
    if (log) log(std::string(level) + "fias: " + line);
  }
  void say(const Connection& c, const std::string& line, std::string_view level = "") {
    say(&c == newcomer.get() ? "the new connection from " + c.from + ": " + line : line, level);
  }
  std::string peer() const {
    return settings.host + ":" + std::to_string(settings.role == Role::Server ? bound_port : settings.port);
  }

  // ---- connections ----------------------------------------------------------

  void listen() {
    error_code ec;
    const auto address = asio::ip::make_address(settings.host, ec);
    if (ec) throw std::runtime_error("fias: host " + settings.host + " is not an address to listen on");
    const tcp::endpoint endpoint(address, settings.port);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec && util::kReuseListeningAddress) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
      throw std::runtime_error("fias: cannot listen on " + settings.host + ":" + std::to_string(settings.port) + ": " +
                               ec.message() +
                               (ec == asio::error::address_in_use
                                    ? " (another program holds it): stop that program, or choose another [fias] port"
                                    : ""));
    bound_port = acceptor.local_endpoint().port();
    const bool peers_local = std::ranges::all_of(settings.peers, [](const std::string& p) {
      error_code e;
      const auto a = asio::ip::make_address(p, e);
      return !e && a.is_loopback();
    });
    if (!address.is_loopback())
      say("listening beyond this machine, on " + peer() + ", as the configuration asks" +
          (peers_local ? "; only this computer may connect until peers names the PMS's address" : ""));
    else
      say("listening for the PMS on " + peer());
    accept();
  }

  void accept() {
    acceptor.async_accept([self = shared_from_this()](error_code ec, tcp::socket s) {
      if (self->stopping || ec == asio::error::operation_aborted) return;
      if (ec) return self->accept_later(ec);
      self->accept_retry.succeeded();
      if (self->allowed(s)) self->arrived(std::move(s));
      self->accept();
    });
  }

  // Out of file descriptors, most often: the port must stay open for the
  // PMS, so it is tried again after a short wait, and said once a minute.
  void accept_later(const error_code& ec) {
    bool say_it = false;
    accept_timer.expires_after(accept_retry.failed(std::chrono::steady_clock::now(), say_it));
    if (say_it)
      say("cannot accept a PMS connection (" + ec.message() +
              "); trying again every second at most. If this goes on, raise the service's file limit (LimitNOFILE)",
          "warning: ");
    accept_timer.async_wait([self = shared_from_this()](error_code e) {
      if (!e && !self->stopping) self->accept();
    });
  }

  bool allowed(tcp::socket& s) {
    error_code ec;
    const auto remote = s.remote_endpoint(ec);
    if (ec) return false;
    auto address = remote.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
      address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    for (const auto& p : settings.peers) {
      const auto allowed = asio::ip::make_address(p, ec);
      if (!ec && allowed == address) return true;
    }
    say("refused a connection from " + address.to_string() + ": not a PMS named in peers");
    s.close(ec);
    return false;
  }

  // Server role: a new connection takes the link only when there is none,
  // when the live one has been silent past the timeout, or once it has
  // completed the link start itself (see promote()). Until then it hears
  // nothing of the live link's answers.
  void arrived(tcp::socket s) {
    const auto now = std::chrono::steady_clock::now();
    if (live && live->socket.is_open() && !live->close_when_sent && !live->link.silent_past_timeout(now)) {
      if (newcomer) drop(newcomer, "a newer connection came");
      newcomer = open(std::move(s));
      say("a second connection from " + newcomer->from +
          " while the PMS's link is live: it takes the link once it "
          "completes the link start (LS, then LA)");
      act(newcomer, newcomer->link.connected(now));
      return read(newcomer);
    }
    if (live && live->socket.is_open())
      drop(live, live->close_when_sent ? "a new connection takes the link while this one closes"
                                       : "silent past the link timeout; a new connection takes the link");
    adopt(std::move(s));
  }

  ConnectionPtr open(tcp::socket s) {
    error_code ec;
    s.set_option(tcp::no_delay(true), ec);
    const auto remote = s.remote_endpoint(ec);
    std::string from =
        ec ? std::string("an unknown address") : remote.address().to_string() + ":" + std::to_string(remote.port());
    return std::make_shared<Connection>(std::move(s), settings.link, io, std::move(from), clock);
  }

  void connect() {
    if (stopping) return;
    resolver.async_resolve(settings.host, std::to_string(settings.port),
                           [self = shared_from_this()](error_code ec, tcp::resolver::results_type endpoints) {
                             if (self->stopping) return;
                             if (ec) return self->retry("cannot resolve " + self->settings.host + ": " + ec.message());
                             auto s = std::make_shared<tcp::socket>(self->io);
                             self->connecting = s;
                             asio::async_connect(*s, endpoints, [self, s](error_code ec2, const tcp::endpoint&) {
                               self->connecting.reset();
                               if (self->stopping) return;
                               if (ec2)
                                 return self->retry("cannot reach the PMS at " + self->peer() + ": " + ec2.message());
                               self->adopt(std::move(*s));
                             });
                           });
  }

  void retry(const std::string& why) {
    // The delay grows up to the maximum until act() sees the link Up. A TCP connection alone does
    // not reset it, so a PMS that accepts and then closes before the handshake still meets growing
    // waits.
    const auto delay = backoff.next();
    say(why + "; next attempt in " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(delay).count()) +
        " s");
    reconnect_timer.expires_after(delay);
    reconnect_timer.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->connect();
    });
  }

  void adopt(tcp::socket s) {
    live = open(std::move(s));
    say("PMS connected from " + live->from);
    act(live, live->link.connected(std::chrono::steady_clock::now()));
    read(live);
  }

  // The newcomer completed the link start: the PMS came back on it. The old
  // connection goes, and with it any answer still owed there (journalled).
  void promote() {
    if (live) drop(live, "the PMS completed the link start on a new connection from " + newcomer->from);
    live = std::move(newcomer);
    newcomer.reset();
    say("link taken over by the connection from " + live->from);
    note_link();
  }

  // Closes the connection now; a client then reconnects.
  void drop(ConnectionPtr c, const std::string& why) {
    if (!c->socket.is_open()) return;
    say(*c, "link closed: " + why);
    error_code ec;
    c->socket.shutdown(tcp::socket::shutdown_both, ec);
    c->socket.close(ec);
    c->flush_timer.cancel();
    c->link.disconnected();
    c->outgoing.clear();
    c->writing = false;
    const bool was_live = c == live;
    if (c == newcomer) newcomer.reset();
    if (was_live) live.reset();
    note_link();
    if (was_live && settings.role == Role::Client && !stopping) retry("reconnecting to the PMS at " + peer());
  }

  // Closes once what is queued has been written, or after kFlushLimit.
  void close_after_flush(ConnectionPtr c, const std::string& why) {
    if (!c->writing && c->outgoing.empty()) return drop(c, why);
    c->close_when_sent = true;
    c->pending_close_reason = why;
    c->flush_timer.expires_after(kFlushLimit);
    c->flush_timer.async_wait([self = shared_from_this(), c, why](error_code ec) {
      if (!ec) self->drop(c, why + " (the PMS did not take our last records)");
    });
  }

  // ---- reading and writing ----------------------------------------------------

  void read(const ConnectionPtr& c) {
    c->socket.async_read_some(asio::buffer(c->buffer), [self = shared_from_this(), c](error_code ec, std::size_t n) {
      if (!c->socket.is_open()) return;
      if (ec) return self->drop(c, ec == asio::error::eof ? "the PMS closed the connection" : ec.message());
      Splitter::Result split;
      c->splitter.feed(std::string_view(c->buffer.data(), n), split);
      for (const auto& line : split.discarded) self->say(*c, line);
      for (const auto& record : split.records) {
        if (!c->socket.is_open()) return;
        self->received(c, record);
      }
      if (c->socket.is_open()) self->read(c);
    });
  }

  // One record: whatever its handling throws drops this record alone.
  void received(const ConnectionPtr& c, const Record& record) {
    if (record_seen) record_seen(true, record.type);
    try {
      act(c, c->link.received(record, std::chrono::steady_clock::now()));
    } catch (const std::exception& e) {
      say(*c, "dropped a " + record.type + " record that could not be handled: " + e.what(), "error: ");
    } catch (...) {
      say(*c, "dropped a " + record.type + " record that could not be handled", "error: ");
    }
  }

  void send(const ConnectionPtr& c, const Record& record) {
    if (record_seen) record_seen(false, record.type);
    c->outgoing.push_back(encode(record));
    if (!c->writing) write_next(c);
  }

  void write_next(const ConnectionPtr& c) {
    if (c->outgoing.empty()) {
      c->writing = false;
      if (c->close_when_sent) drop(c, c->pending_close_reason);
      return;
    }
    c->writing = true;
    asio::async_write(c->socket, asio::buffer(c->outgoing.front()),
                      [self = shared_from_this(), c](error_code ec, std::size_t) {
                        if (!c->socket.is_open()) return;
                        if (ec) return self->drop(c, "writing to the PMS failed: " + ec.message());
                        c->outgoing.pop_front();
                        self->write_next(c);
                      });
  }

  // Carries out what a connection's link asked for.
  void act(ConnectionPtr c, Link::Output out) {
    for (const auto& line : out.log) say(*c, line);
    for (const auto& record : out.send) send(c, record);
    if (c == newcomer) {
      for (const auto& record : out.requests)
        say(*c, "ignored " + describe(record) +
                    ": this connection has not completed the link start, and the "
                    "PMS's link is live");
      if (out.close) return close_after_flush(c, *out.close);
      if (c->link.state() == LinkState::Up) promote();
      return;
    }
    if (c == live && c->link.state() == LinkState::Up) backoff.reset();
    note_link();
    for (const auto& record : out.requests) handle(c, record);
    if (out.close) close_after_flush(c, *out.close);
  }

  void tick() {
    tick_timer.expires_after(kTick);
    tick_timer.async_wait([self = shared_from_this()](error_code ec) {
      if (ec || self->stopping) return;
      const auto now = std::chrono::steady_clock::now();
      for (const ConnectionPtr& c : {self->live, self->newcomer})
        if (c && c->socket.is_open() && !c->close_when_sent) self->act(c, c->link.tick(now));
      self->tick();
    });
  }

  // ---- key requests -------------------------------------------------------------

  void handle(ConnectionPtr c, const Record& received) {
    say("received " + describe(received));
    auto request = to_request(received, settings.mapping, clock.local_now());
    if (!request) return answer(received, nullptr, request.error(), c);

    if (answered_as_repeat(c, received, *request)) return;
    const std::uint64_t id = ++next_request;
    auto flight = std::make_shared<InFlight>(InFlight{received, *request, {}, asio::steady_timer(io), c, false});
    in_flight[id] = flight;
    std::weak_ptr<Impl> weak = shared_from_this();
    flight->ticket = desk.submit(flight->request, [weak, id](KeyResult result) {
      if (auto self = weak.lock())
        asio::post(self->io, [weak, id, result = std::move(result)] {
          if (auto alive = weak.lock()) alive->finish(id, result);
        });
    });
    if (!flight->ticket.cancel) return;
    flight->busy_timer.expires_after(settings.busy_wait);
    flight->busy_timer.async_wait([self = shared_from_this(), id](error_code ec) {
      if (ec) return;
      const auto it = self->in_flight.find(id);
      if (it == self->in_flight.end() || it->second->answered || !it->second->ticket.cancel()) return;
      const auto& ws = it->second->request.workstation;
      self->finish(
          id, KeyResult{Status::Busy, clear_text("Encoder " + ws + " busy: send the key again"), {}, {}, {}, {}, 0});
    });
  }

  // A request the same field for field (its date and time aside, and in any
  // order) as one whose answer has not reached the PMS.
  static std::string repeat_of(const Record& r) {
    std::vector<std::string> fields;
    for (const Field& f : r.fields)
      if (f.id != "DA" && f.id != "TI") fields.push_back(f.id + f.value);
    std::sort(fields.begin(), fields.end());
    std::string out = r.type;
    for (const std::string& f : fields) out += "|" + f;
    return out;
  }

  static bool gone(const std::weak_ptr<Connection>& connection) {
    const ConnectionPtr c = connection.lock();
    return !c || !c->socket.is_open() || c->close_when_sent;
  }

  // The PMS sends a request again when its answer did not come (the link
  // dropped): the first one's answer is that of the repeat, never a second card.
  bool answered_as_repeat(const ConnectionPtr& c, const Record& received, const KeyRequest& request) {
    const std::string repeat = repeat_of(received);
    for (auto& [id, flight] : in_flight)
      if (!flight->answered && gone(flight->came_on) && repeat_of(flight->received) == repeat) {
        say("received " + describe(received) + " again while the first is under way: its answer goes here");
        flight->came_on = c;
        flight->received = received;
        return true;
      }
    const auto now = std::chrono::steady_clock::now();
    while (!undelivered.empty() && now - undelivered.front().at > kUndeliveredFor) undelivered.pop_front();
    for (auto it = undelivered.begin(); it != undelivered.end(); ++it)
      if (it->repeat == repeat && it->request.workstation == request.workstation) {
        const Undelivered first = std::move(*it);
        undelivered.erase(it);
        say("received " + describe(received) + " again, whose first answer was not delivered: answered with it");
        answer(received, &first.request, first.result, c);
        return true;
      }
    return false;
  }

  void finish(std::uint64_t id, const KeyResult& result) {
    const auto it = in_flight.find(id);
    if (it == in_flight.end()) return;
    const auto flight = it->second;
    in_flight.erase(it);
    flight->busy_timer.cancel();
    flight->answered = true;
    answer(flight->received, &flight->request, result, flight->came_on.lock());
  }

  // On the connection the request came on, while it is open; never on
  // another, which may not be the PMS's. The journal has it either way.
  void answer(const Record& received, const KeyRequest* request, const KeyResult& result, const ConnectionPtr& c) {
    const Record reply = to_answer(received, result, clock.local_now());
    if (c && c->socket.is_open() && !c->close_when_sent) {
      say("answered " + describe(received) + ": " + std::string(status_code(result.status)) + " " + result.text);
      act(c, c->link.answer(reply, std::chrono::steady_clock::now()));
    } else {
      say("not sent, the connection " + describe(received) + " came on has gone: " + show_for_log(reply) +
          " (it is in the journal)");
      // A card written: the PMS's repeat of this request gets this answer.
      if (request && result.status == Status::Ok && request->kind != KeyRequest::Kind::Read) {
        if (undelivered.size() == kUndeliveredKept) undelivered.pop_front();
        undelivered.push_back({repeat_of(received), *request, result, std::chrono::steady_clock::now()});
      }
    }
    desk.journal(request, result, received, reply);
  }

  // ---- start and stop -----------------------------------------------------------

  void begin() {
    {
      const std::lock_guard lock(status_mutex);
      status = {false, clock.now()};
    }
    if (settings.role == Role::Server)
      listen();
    else
      asio::post(io, [self = shared_from_this()] {
        self->say("connecting to the PMS at " + self->peer());
        self->connect();
      });
    tick();
  }

  void end() {
    stopping = true;
    error_code ec;
    acceptor.close(ec);
    accept_timer.cancel();
    resolver.cancel();
    if (connecting) connecting->close(ec);
    reconnect_timer.cancel();
    tick_timer.cancel();
    for (auto& [id, flight] : in_flight) flight->busy_timer.cancel();
    if (newcomer) drop(newcomer, "the key service is stopping");
    if (live && live->socket.is_open()) act(live, live->link.end(std::chrono::steady_clock::now()));
    work.reset();
  }

  // The interface's thread: a handler that throws is logged and dropped,
  // and the link goes on.
  void run() {
    for (;;) {
      try {
        io.run();
        return;
      } catch (const std::exception& e) {
        say(std::string("a handler failed and was dropped: ") + e.what(), "error: ");
      } catch (...) {
        say("a handler failed and was dropped", "error: ");
      }
    }
  }
};

Interface::Interface(Settings settings, KeyDesk& desk, Log log, const util::Clock& clock)
    : impl_(std::make_shared<Impl>(std::move(settings), desk, std::move(log), clock)) {}

Interface::~Interface() { stop(); }

void Interface::start() {
  if (impl_->thread.joinable()) return;
  impl_->begin();
  impl_->thread = std::thread([impl = impl_] { impl->run(); });
}

// Must not be called on the io thread, for instance from within submit(), because the thread
// cannot join itself. Calls after the first return at once, so the destructor may follow an
// explicit stop().
void Interface::stop() {
  if (!impl_->thread.joinable()) return;
  asio::post(impl_->io, [impl = impl_] { impl->end(); });
  impl_->thread.join();
  // Whatever the service answers from now on finds no interface to post to.
  impl_->in_flight.clear();
}

// Written by listen() before the io thread starts, so it is read without a lock. It stays 0 in the
// client role.
std::uint16_t Interface::port() const { return impl_->bound_port; }

void Interface::count_records(RecordSeen seen) { impl_->record_seen = std::move(seen); }

Interface::LinkStatus Interface::link_status() const {
  const std::lock_guard lock(impl_->status_mutex);
  return impl_->status;
}

}  // namespace kelbra::fias
