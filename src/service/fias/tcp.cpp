// The FIAS interface over TCP: the only file of the interface that sees Asio.
// One thread runs one io_context; the link state machine, the splitter and
// every socket are touched on that thread only. Answers of the key service
// arrive on its worker threads and are posted here.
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
#include <stdexcept>
#include <thread>

#include "interface.hpp"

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

// Socket and timer handlers hold a shared_ptr to Impl, so it outlives each pending one. Both roles
// lead to adopt(): a server gets its socket from accept(), a client from connect(). From there
// read() feeds the splitter, the records go to the link, and act() carries out what the link
// returns. handle() passes key requests to the desk, and finish() brings the results back.
struct Interface::Impl : std::enable_shared_from_this<Interface::Impl> {
  Impl(Settings s, KeyDesk& d, Log l)
      : settings(std::move(s)),
        desk(d),
        log(std::move(l)),
        link(settings.link, local_now),
        backoff(settings.reconnect_max) {}

  // One request between its arrival and its answer.
  struct InFlight {
    Record received;
    KeyRequest request;
    KeyDesk::Ticket ticket;
    asio::steady_timer busy_timer;
    bool answered = false;
  };

  Settings settings;
  // Not owned: it has to exist until stop() has returned. submit() and journal() are called on the
  // io thread.
  KeyDesk& desk;
  Log log;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread;
  tcp::acceptor acceptor{io};
  tcp::resolver resolver{io};
  tcp::socket socket{io};
  asio::steady_timer tick_timer{io};
  asio::steady_timer reconnect_timer{io};
  asio::steady_timer flush_timer{io};
  Link link;
  Splitter splitter;
  Backoff backoff;
  std::array<char, 4096> buffer{};
  // A deque because push_back leaves existing elements in place: async_write reads from the front
  // string while send() may append more.
  std::deque<std::string> outgoing;
  bool writing = false;
  bool close_when_sent = false;
  bool stopping = false;
  std::uint64_t connection = 0;  // counts connections, so stale handlers know theirs has gone
  std::uint64_t next_request = 0;
  std::map<std::uint64_t, std::shared_ptr<InFlight>> in_flight;
  std::uint16_t bound_port = 0;
  std::shared_ptr<tcp::socket> connecting;  // the client's attempt under way

  void say(const std::string& line) {
    if (log) log("fias: " + line);
  }
  std::string peer() const {
    return settings.host + ":" + std::to_string(settings.role == Role::Server ? bound_port : settings.port);
  }

  // ---- connections ----------------------------------------------------------

  void listen() {
    // Runs on the thread that calls start(), before the io thread exists, so a failure reaches
    // that caller as an exception. Each step is taken only while ec is clear, so the message gives
    // the first error.
    error_code ec;
    const auto address = asio::ip::make_address(settings.host, ec);
    if (ec) throw std::runtime_error("fias: host " + settings.host + " is not an address to listen on");
    const tcp::endpoint endpoint(address, settings.port);
    acceptor.open(endpoint.protocol(), ec);
#ifndef _WIN32
    // A restart may bind while the old link's socket lingers. (On Windows
    // the same option would let another program take the port.)
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
      throw std::runtime_error("fias: cannot listen on " + settings.host + ":" + std::to_string(settings.port) + ": " +
                               ec.message() +
                               (ec == asio::error::address_in_use
                                    ? " (another program holds it): stop that program, or choose another [fias] port"
                                    : ""));
    // Asked of the socket because port 0 lets the system choose one; peer() and port() then report
    // the port really bound.
    bound_port = acceptor.local_endpoint().port();
    if (!address.is_loopback())
      say("listening beyond this machine, on " + peer() + ", as the configuration asks" +
          (settings.peers.empty() ? "; any host that reaches the port can make keys: name the PMS in peers" : ""));
    else
      say("listening for the PMS on " + peer());
    accept();
  }

  void accept() {
    acceptor.async_accept([self = shared_from_this()](error_code ec, tcp::socket s) {
      if (ec || self->stopping) return;
      if (!self->allowed(s)) return self->accept();
      // One PMS link per port: a PMS that reconnects has given up its old one.
      if (self->socket.is_open()) self->drop("a new PMS connection replaces this one");
      self->adopt(std::move(s));
      self->accept();
    });
  }

  bool allowed(tcp::socket& s) {
    if (settings.peers.empty()) return true;
    error_code ec;
    const auto remote = s.remote_endpoint(ec);
    if (ec) return false;
    auto address = remote.address();
    // An IPv6 listener may see an IPv4 peer as a mapped address, which would not compare equal to
    // the plain IPv4 address in peers.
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

  // Resolves the name again for each attempt, so a changed DNS entry can be picked up, then tries
  // the endpoints found in turn. A failure of either step goes to retry(), which leads back here.
  void connect() {
    if (stopping) return;
    resolver.async_resolve(
        settings.host, std::to_string(settings.port),
        [self = shared_from_this()](error_code ec, tcp::resolver::results_type endpoints) {
          if (self->stopping) return;
          if (ec) return self->retry("cannot resolve " + self->settings.host + ": " + ec.message());
          auto s = std::make_shared<tcp::socket>(self->io);
          // Kept where end() can close it, which aborts the attempt; otherwise stop() would have
          // to wait until the system gave up connecting.
          self->connecting = s;
          asio::async_connect(*s, endpoints, [self, s](error_code ec2, const tcp::endpoint&) {
            self->connecting.reset();
            if (self->stopping) return;
            if (ec2) return self->retry("cannot reach the PMS at " + self->peer() + ": " + ec2.message());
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
    socket = std::move(s);
    error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    // From here on, handlers started for an earlier socket see a different number and return
    // without touching the new connection's state.
    ++connection;
    splitter.reset();
    outgoing.clear();
    writing = false;
    close_when_sent = false;
    const auto remote = socket.remote_endpoint(ec);
    say("PMS connected" + (ec ? std::string() : " from " + remote.address().to_string() + ":" +
                                                     std::to_string(remote.port())));
    // The link ignores records while Down, so it has to learn of the connection before a read
    // delivers one.
    act(link.connected(std::chrono::steady_clock::now()));
    read();
  }

  // Closes the connection now; a client then reconnects.
  void drop(const std::string& why) {
    if (!socket.is_open()) return;
    say("link closed: " + why);
    error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
    flush_timer.cancel();
    // The aborted read and write still have their handlers called; the changed number makes those
    // return at once.
    ++connection;
    link.disconnected();
    splitter.reset();
    outgoing.clear();
    writing = false;
    if (settings.role == Role::Client && !stopping) retry("reconnecting to the PMS at " + peer());
  }

  // Closes once what is queued has been written, or after kFlushLimit.
  void close_after_flush(const std::string& why) {
    // With nothing queued, no write handler would run to notice close_when_sent. Otherwise the
    // close comes from write_next() once the queue is empty, or from the flush timer, whichever is
    // first.
    if (!writing && outgoing.empty()) return drop(why);
    close_when_sent = true;
    flush_timer.expires_after(kFlushLimit);
    flush_timer.async_wait([self = shared_from_this(), why, c = connection](error_code ec) {
      if (!ec && c == self->connection) self->drop(why + " (the PMS did not take our last records)");
    });
    pending_close_reason = why;
  }
  std::string pending_close_reason;

  // ---- reading and writing ----------------------------------------------------

  void read() {
    socket.async_read_some(asio::buffer(buffer), [self = shared_from_this(), c = connection](error_code ec,
                                                                                             std::size_t n) {
      if (c != self->connection) return;
      if (ec) return self->drop(ec == asio::error::eof ? "the PMS closed the connection" : ec.message());
      Splitter::Result split;
      self->splitter.feed(std::string_view(self->buffer.data(), n), split);
      for (const auto& line : split.discarded) self->say(line);
      for (const auto& record : split.records) {
        // A record can close the connection, for instance an LE while nothing is queued; the
        // records left from this read are then dropped with it.
        if (c != self->connection) return;
        self->act(self->link.received(record, std::chrono::steady_clock::now()));
      }
      if (c == self->connection && self->socket.is_open()) self->read();
    });
  }

  void send(const Record& record) {
    outgoing.push_back(encode(record));
    // One async_write at a time: a second one started alongside could mix its bytes into the
    // first. While one runs, its handler picks up what is queued here.
    if (!writing) write_next();
  }

  void write_next() {
    if (outgoing.empty()) {
      writing = false;
      if (close_when_sent) drop(pending_close_reason);
      return;
    }
    writing = true;
    asio::async_write(socket, asio::buffer(outgoing.front()),
                      [self = shared_from_this(), c = connection](error_code ec, std::size_t) {
                        if (c != self->connection) return;
                        if (ec) return self->drop("writing to the PMS failed: " + ec.message());
                        self->outgoing.pop_front();
                        self->write_next();
                      });
  }

  // Carries out what the link asked for.
  void act(Link::Output out) {
    for (const auto& line : out.log) say(line);
    for (const auto& record : out.send) send(record);
    if (link.state() == LinkState::Up) backoff.reset();
    for (const auto& record : out.requests) handle(record);
    // Comes last so that records queued above, such as the LE from Link::end, can still leave
    // before the socket closes.
    if (out.close) close_after_flush(*out.close);
  }

  void tick() {
    tick_timer.expires_after(kTick);
    tick_timer.async_wait([self = shared_from_this()](error_code ec) {
      if (ec || self->stopping) return;
      if (self->socket.is_open() && !self->close_when_sent)
        self->act(self->link.tick(std::chrono::steady_clock::now()));
      self->tick();
    });
  }

  // ---- key requests -------------------------------------------------------------

  void handle(const Record& received) {
    say("received " + describe(received));
    auto request = to_request(received, settings.mapping, local_now());
    if (!request) return answer(received, nullptr, request.error());

    const std::uint64_t id = ++next_request;
    auto flight = std::make_shared<InFlight>(InFlight{received, *request, {}, asio::steady_timer(io), false});
    in_flight[id] = flight;
    // done may be called from any thread, even inside submit(). Posting moves the result to the io
    // thread and holds finish() back until handle() has returned, with the ticket stored. The weak
    // pointers let the desk keep the callback without keeping Impl alive.
    std::weak_ptr<Impl> weak = shared_from_this();
    flight->ticket = desk.submit(flight->request, [weak, id](KeyResult result) {
      if (auto self = weak.lock())
        asio::post(self->io, [weak, id, result = std::move(result)] {
          if (auto alive = weak.lock()) alive->finish(id, result);
        });
    });
    // Without cancel the job cannot be taken back, and a Busy answer could be followed by a card
    // written after all. Such a request waits for done, however long it takes.
    if (!flight->ticket.cancel) return;
    flight->busy_timer.expires_after(settings.busy_wait);
    flight->busy_timer.async_wait([self = shared_from_this(), id](error_code ec) {
      if (ec) return;
      const auto it = self->in_flight.find(id);
      // cancel() returning true means done will not be called, so the Busy answer has to be given
      // here. False leaves the answer to done. The lookup comes first because finish() may have
      // run while this handler was queued.
      if (it == self->in_flight.end() || it->second->answered || !it->second->ticket.cancel()) return;
      const auto& ws = it->second->request.workstation;
      self->finish(id, KeyResult{Status::Busy, clear_text("Encoder " + ws + " busy: send the key again"), {}, {}, {},
                                 {}, 0});
    });
  }

  // Erasing the entry makes the first result the only one: a later call with the same id finds
  // nothing. The copied pointer keeps the request alive past the erase.
  void finish(std::uint64_t id, const KeyResult& result) {
    const auto it = in_flight.find(id);
    if (it == in_flight.end()) return;
    const auto flight = it->second;
    in_flight.erase(it);
    flight->busy_timer.cancel();
    flight->answered = true;
    answer(flight->received, &flight->request, result);
  }

  void answer(const Record& received, const KeyRequest* request, const KeyResult& result) {
    const Record reply = to_answer(received, result, local_now());
    say("answered " + describe(received) + ": " + std::string(status_code(result.status)) + " " + result.text);
    // Requests are not dropped with their connection, so a result that comes after a reconnect
    // goes out on the new link. While the link is down, Link::answer only logs the reply, and the
    // journal call is made all the same.
    act(link.answer(reply, std::chrono::steady_clock::now()));
    desk.journal(request, result, received, reply);
  }

  // ---- start and stop -----------------------------------------------------------

  void begin() {
    if (settings.role == Role::Server)
      listen();
    else
      asio::post(io, [self = shared_from_this()] {
        self->say("connecting to the PMS at " + self->peer());
        self->connect();
      });
    tick();
  }

  // Runs on the io thread and clears the way for run() to return: timers, the resolver and a
  // connect under way are cancelled, since a busy timer alone could hold it for minutes. stopping
  // is set first so that drop() schedules no reconnect. An open connection still gets its LE, with
  // kFlushLimit as the longest wait for it to leave.
  void end() {
    stopping = true;
    error_code ec;
    acceptor.close(ec);
    resolver.cancel();
    if (connecting) connecting->close(ec);
    reconnect_timer.cancel();
    tick_timer.cancel();
    for (auto& [id, flight] : in_flight) flight->busy_timer.cancel();
    if (socket.is_open()) act(link.end(std::chrono::steady_clock::now()));
    work.reset();
  }
};

Interface::Interface(Settings settings, KeyDesk& desk, Log log)
    : impl_(std::make_shared<Impl>(std::move(settings), desk, std::move(log))) {}

Interface::~Interface() { stop(); }

void Interface::start() {
  if (impl_->thread.joinable()) return;
  // If this throws, no thread is started, and stop() has nothing to join.
  impl_->begin();
  impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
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

}  // namespace kelbra::fias
