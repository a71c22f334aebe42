// The one translation unit of the service with Beast: keep it so, Beast is
// slow to compile.
#include <utility>  // before Beast's headers (GCC 12)

#include "service/http/server.hpp"
#include "service/accept_retry.hpp"
#include "service/http/beast_request.hpp"
#include "service/metrics.hpp"
#include "service/http/local_peer.hpp"
#include "service/web/desk.hpp"
#include "util/platform.hpp"

#include <atomic>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
// GCC 12 at -O3 reports array bounds inside Beast's own inflate tables (a
// false positive on pointer arithmetic it does on purpose).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#include <boost/beast/websocket.hpp>
#pragma GCC diagnostic pop
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#ifdef _WIN32
#include "service/http/local_pipe_windows.hpp"
#else
#include <boost/asio/local/stream_protocol.hpp>
#include <sys/un.h>
#endif

namespace kelbra::service::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
#ifndef _WIN32
using local = asio::local::stream_protocol;
#endif

#ifdef _WIN32
// A connected named pipe as the sessions use a socket's stream: reads and
// writes, and an expiry that closes the pipe. A pipe has no half-close.
class PipeStream {
 public:
  using executor_type = asio::any_io_executor;
  explicit PipeStream(asio::windows::stream_handle pipe) : pipe_(std::move(pipe)), timer_(pipe_.get_executor()) {}
  executor_type get_executor() noexcept { return pipe_.get_executor(); }
  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& b, Handler&& h) {
    return pipe_.async_read_some(b, std::forward<Handler>(h));
  }
  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& b, Handler&& h) {
    return pipe_.async_write_some(b, std::forward<Handler>(h));
  }
  template <class Duration>
  void expires_after(Duration d) {
    timer_.expires_after(d);
    // The pipe outlives the wait: the timer, its member, ends first.
    timer_.async_wait([&pipe = pipe_](beast::error_code ec) {
      if (ec) return;
      beast::error_code ignored;
      pipe.close(ignored);
    });
  }
  void expires_never() { timer_.cancel(); }
  PipeStream& socket() { return *this; }
  void* native_handle() { return pipe_.native_handle(); }
  void shutdown(asio::socket_base::shutdown_type, beast::error_code&) {}
  void close() {
    timer_.cancel();
    beast::error_code ignored;
    pipe_.close(ignored);
  }

 private:
  asio::windows::stream_handle pipe_;
  asio::steady_timer timer_;
};
#endif

namespace {

// Events a slow WebSocket reader may fall behind by before it is closed.
constexpr std::size_t kMostQueuedEvents = 4096;
constexpr std::string_view kEventsPath = "/v1/events";
// How often an open event stream checks that its session or token still
// stands: an expired session or a token revoked by another process is found
// within this; a sign-out or a revocation seen by the service at once.
constexpr auto kStandingCheck = std::chrono::seconds(1);

// head: the answer to HEAD, which has GET's status and headers (its
// Content-Length among them) and no body.
bhttp::response<bhttp::string_body> beast_response(Response r, unsigned version, bool keep_alive, bool head) {
  bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(r.status), version};
  out.set(bhttp::field::server, "kelbra");
  out.set(bhttp::field::cache_control, "no-store");
  if (!r.body.empty()) out.set(bhttp::field::content_type, "application/json");
  for (const auto& [k, v] : r.headers) out.set(k, v);
  out.body() = std::move(r.body);
  out.keep_alive(keep_alive);
  out.prepare_payload();
  if (head) out.body().clear();
  return out;
}

// What the handling of one request let escape: logged in one line, and
// answered 500, so that the connection and the service go on.
std::string escaped_what(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "an exception that is not a std::exception";
  }
}

Response internal_error(const ServiceContext& ctx, std::string_view method, std::string_view target,
                        std::exception_ptr e) {
  ctx.log("error: http: " + std::string(method) + " " + std::string(target.substr(0, 200)) +
          " failed inside the service and was answered 500: " + escaped_what(e));
  return error_response(500, "internal", "",
                        "the service failed to handle this request; it goes on serving. Try again, and if it "
                        "fails again send the service's log to support");
}

// Runs an event loop until it is stopped: a handler that throws is logged,
// and the loop goes on with the next.
void run_guarded(asio::io_context& loop, const Log& log, std::string_view what) {
  for (;;) {
    try {
      loop.run();
      return;
    } catch (...) {
      log("error: " + std::string(what) +
          ": a handler failed and was dropped: " + escaped_what(std::current_exception()));
    }
  }
}

}  // namespace

struct Server::Impl {
  ServiceContext& ctx;
  ServiceSettings& settings;
  const Serves serves;
  Api api;
  // One event loop a thread, each connection on one of them: a connection's
  // work never crosses threads, and the threads share no queue.
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::size_t next_loop = 0;  // the acceptors' loop only
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  // Each acceptor's wait after a failed accept: its own, so that a second
  // one's failure does not cancel it, and as long-lived as the acceptor.
  std::vector<std::unique_ptr<asio::steady_timer>> accept_pauses;
  // The command-line tool's way in, as the user the system says it is.
#ifdef _WIN32
  std::unique_ptr<PipeListener> local_acceptor;
#else
  std::unique_ptr<local::acceptor> local_acceptor;
  std::filesystem::path local_path;
#endif
  std::unique_ptr<asio::steady_timer> local_pause;
  bool bind_local(std::string& why);
  void close_local();
  bool address_not_here = false;       // the last start's failure
  std::vector<std::string> listening;  // "127.0.0.1:8717", as bound
  AcceptRetry accept_retry;            // the acceptors' loop only
  std::vector<std::thread> threads;
  std::atomic<int> waiting_replies{0};
  std::mutex stop_mutex;
  std::condition_variable stop_wake;
  bool stop_requested = false;
  std::atomic<bool> stopping{false};

  // Event streams, closed at stop.
  std::mutex streams_mutex;
  std::set<std::shared_ptr<struct EventStream>> streams;
  void check_streams();

  Impl(ServiceContext& c, ServiceSettings& s, Serves what) : ctx(c), settings(s), serves(what), api(c, s, what) {
    for (int i = 0; i < std::max(1, s.threads); ++i) loops.push_back(std::make_unique<asio::io_context>(1));
  }
  template <class Acceptor>
  void accept(Acceptor& acceptor, asio::steady_timer& pause);
};

// ---- Event stream (WebSocket) ------------------------------------------------

struct EventStream : std::enable_shared_from_this<EventStream> {
  websocket::stream<beast::tcp_stream> ws;
  Server::Impl& server;
  beast::flat_buffer in;
  std::deque<std::string> out;
  bool closing = false;
  EventBus::Subscription subscription;
  Api::Standing standing;
  std::shared_ptr<EventFilter> filter;  // what the caller's role may see
  asio::steady_timer check_timer;

  EventStream(beast::tcp_stream&& s, Server::Impl& srv, Api::Standing st, const Caller& caller)
      : ws(std::move(s)),
        server(srv),
        standing(std::move(st)),
        filter(std::make_shared<EventFilter>(caller)),
        check_timer(ws.get_executor()) {}

  void start(const bhttp::request<bhttp::string_body>& req) {
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    const bool wants_protocol =
        std::string_view(req[bhttp::field::sec_websocket_protocol]).find("kelbra.v1") != std::string_view::npos;
    ws.set_option(websocket::stream_base::decorator([wants_protocol](websocket::response_type& res) {
      res.set(bhttp::field::server, "kelbra");
      if (wants_protocol) res.set(bhttp::field::sec_websocket_protocol, "kelbra.v1");
    }));
    ws.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->forget();
      if (self->server.ctx.metrics) self->server.ctx.metrics->http_answered(101);
      self->subscribe();
      self->read();
      self->watch();
    });
  }

  // Closed with 1008 (policy) and a sentence once its session or token ends,
  // so that a signed-out desk or a revoked token hears nothing more.
  void check() {
    if (closing || standing.holds()) return;
    close({websocket::close_code::policy_error, standing.ended});
  }

  void watch() {
    check_timer.expires_after(kStandingCheck);
    check_timer.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->closing) return;
      self->check();
      if (!self->closing) self->watch();
    });
  }

  void subscribe() {
    std::weak_ptr<EventStream> weak = shared_from_this();
    subscription = server.ctx.events.subscribe([weak, filter = filter](const Event& e) {
      auto self = weak.lock();
      if (!self) return;
      // Called by whoever published the event: what fails here is this
      // stream's, never the publisher's.
      try {
        if (!filter->passes(e.type, e.data)) return;
        asio::post(self->ws.get_executor(),
                   [self, text = json_text(to_json(e))]() mutable { self->send(std::move(text)); });
      } catch (...) {
        self->server.ctx.log("warning: http: an event was not sent to an event stream: " +
                             escaped_what(std::current_exception()));
      }
    });
    {
      const std::lock_guard lock(server.streams_mutex);
      server.streams.insert(shared_from_this());
    }
    send(json_text(Json{{"type", "hello"}, {"sequence", subscription.sequence()}, {"service", "kelbra"}}));
  }

  // Incoming messages are read only to see the client's close.
  void read() {
    ws.async_read(in, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->forget();
      self->in.consume(self->in.size());
      self->read();
    });
  }

  void send(std::string text) {
    if (closing) return;
    if (out.size() >= kMostQueuedEvents) {
      server.ctx.log("warning: an event stream fell too far behind and was closed");
      return close({websocket::close_code::going_away, "fell too far behind; reconnect"});
    }
    out.push_back(std::move(text));
    if (out.size() == 1) write();
  }

  void write() {
    ws.text(true);
    ws.async_write(asio::buffer(out.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->forget();
      self->out.pop_front();
      if (!self->out.empty()) self->write();
    });
  }

  void close(websocket::close_reason why) {
    if (closing) return;
    // A close frame carries 123 bytes of reason at most.
    if (why.reason.size() > 123) why.reason.resize(123);
    closing = true;
    out.clear();
    check_timer.cancel();
    ws.async_close(why, [self = shared_from_this()](beast::error_code) { self->forget(); });
  }

  void forget() {
    check_timer.cancel();
    subscription = {};
    const std::lock_guard lock(server.streams_mutex);
    server.streams.erase(shared_from_this());
  }
};

// ---- HTTP session -------------------------------------------------------------

// One connection: TCP, or the local socket (the named pipe on Windows),
// whose peer is the user the system names (and which carries no event stream).
template <class Stream>
struct Session : std::enable_shared_from_this<Session<Stream>> {
  static constexpr bool kLocal = !std::is_same_v<Stream, beast::tcp_stream>;
  using std::enable_shared_from_this<Session<Stream>>::shared_from_this;
  Stream stream;
  Server::Impl& server;
  beast::flat_buffer buffer;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser;
  std::optional<bhttp::response<bhttp::string_body>> reply;
  bool head = false;  // the request being answered is a HEAD
  bool from_loopback = false;
  std::optional<LocalPeer> peer;  // the local socket's
  bool peer_asked = false;

  template <class Connection>
  Session(Connection&& s, Server::Impl& srv) : stream(std::move(s)), server(srv) {
    if constexpr (kLocal) {
      from_loopback = true;
    } else {
      beast::error_code ec;
      const auto at = stream.socket().remote_endpoint(ec).address();
      from_loopback =
          !ec && (at.is_loopback() || (at.is_v6() && at.to_v6().is_v4_mapped() &&
                                       asio::ip::make_address_v4(asio::ip::v4_mapped, at.to_v6()).is_loopback()));
    }
  }

  void start() {
    asio::dispatch(stream.get_executor(), [self = shared_from_this()] { self->read_header(); });
  }

  void read_header() {
    head = false;
    parser.emplace();
    parser->header_limit(kHeaderLimit);
    parser->body_limit(server.settings.body_limit);
    stream.expires_after(std::chrono::seconds(server.settings.header_timeout_seconds));
    bhttp::async_read_header(stream, buffer, *parser,
                             [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
  }

  void on_header(beast::error_code ec) {
    if (ec == bhttp::error::body_limit) return too_large();
    if (ec) return close();  // the peer left, sent no valid header, or took too long
    if (websocket::is_upgrade(parser->get())) return upgrade();
    if (parser->is_done()) return on_request({});
    stream.expires_after(std::chrono::seconds(server.settings.body_timeout_seconds));
    bhttp::async_read(stream, buffer, *parser,
                      [self = shared_from_this()](beast::error_code e, std::size_t) { self->on_request(e); });
  }

  void too_large() {
    const Response r = error_response(413, "too_large", "body",
                                      "the request body is larger than " + std::to_string(server.settings.body_limit) +
                                          " bytes, the most this service takes");
    send(r, 11, false);
  }

  void on_request(beast::error_code ec) {
    if (ec == bhttp::error::body_limit) return too_large();
    if (ec) return close();
    stream.expires_never();
    const auto& req = parser->get();
    head = req.method() == bhttp::verb::head;
    Outcome o;
    try {
      Request plain = plain_request(req);
      plain.from_loopback = from_loopback;
      // Asked once a request has been read: a pipe's client can be told only then.
      if constexpr (kLocal)
        if (!peer_asked) {
          peer = local_peer_of(stream.socket().native_handle());
          peer_asked = true;
        }
      plain.local_peer = peer;
      if (kLocal && !peer)
        o = error_response(403, "unknown_local_user", "",
                           "the system does not say which user is connected to the local socket; use a token");
      else
        o = server.api.handle(plain);
    } catch (...) {
      o = internal_error(server.ctx, std::string(req.method_string()), std::string(req.target()),
                         std::current_exception());
    }
    if (auto* r = std::get_if<Response>(&o)) return send(std::move(*r), req.version(), req.keep_alive());
    wait_for(std::get<Deferred>(std::move(o)), req.version(), req.keep_alive());
  }

  // Answers once the job is finished or the wait has passed, whichever is first.
  void wait_for(Deferred d, unsigned version, bool keep_alive) {
    struct Wait {
      std::atomic<bool> answered{false};
      asio::steady_timer timer;
      Deferred deferred;
      Wait(asio::any_io_executor ex, Deferred dd) : timer(ex), deferred(std::move(dd)) {}
    };
    // A render that throws is answered 500, like a request's handling.
    d.render = [ctx = &server.ctx, render = std::move(d.render)](const JobSnapshot& job) {
      try {
        return render(job);
      } catch (...) {
        return internal_error(*ctx, "the answer of job", std::to_string(job.id), std::current_exception());
      }
    };
    auto w = std::make_shared<Wait>(stream.get_executor(), std::move(d));
    ++server.waiting_replies;
    auto answer = [self = shared_from_this(), w, version, keep_alive](Response response) {
      if (w->answered.exchange(true)) return;
      w->timer.cancel();
      --self->server.waiting_replies;
      self->send(std::move(response), version, keep_alive);
    };
    w->timer.expires_after(w->deferred.wait);
    w->timer.async_wait([this, w, answer](beast::error_code ec) {
      if (ec) return;
      if (const auto job = server.ctx.jobs.get(w->deferred.job)) answer(w->deferred.render(*job));
    });
    // Rendered where the job finished (render is a pure function), so that
    // only the answer's text crosses to this connection's strand.
    server.ctx.jobs.when_finished(w->deferred.job, [ex = stream.get_executor(), answer, w](const JobSnapshot& job) {
      if (w->answered.load()) return;  // the wait has passed already
      asio::post(ex, [answer, response = w->deferred.render(job)]() mutable { answer(std::move(response)); });
    });
  }

  void send(Response r, unsigned version, bool keep_alive) {
    keep_alive = keep_alive && !server.stopping;
    // The API's answers; the scrapes on a metrics port of their own are not counted.
    if (server.ctx.metrics && server.serves == Serves::Api) server.ctx.metrics->http_answered(r.status);
    reply = beast_response(std::move(r), version, keep_alive, head);
    stream.expires_after(std::chrono::seconds(server.settings.body_timeout_seconds));
    bhttp::async_write(stream, *reply, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      if (!self->reply->keep_alive()) return self->finish();
      self->reply.reset();
      self->read_header();
    });
  }

  // After the last response: no more to send, but what the peer is still
  // sending (an oversized body) is read and dropped for a moment, so that the
  // peer sees the response and not a reset.
  void finish() {
    beast::error_code ec;
    stream.socket().shutdown(asio::socket_base::shutdown_send, ec);
    stream.expires_after(std::chrono::seconds(2));
    drain();
  }

  void drain() {
    buffer.consume(buffer.size());
    stream.async_read_some(buffer.prepare(64 * 1024), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec) return self->close();
      self->buffer.commit(n);
      self->drain();
    });
  }

  void upgrade() {
    const auto& req = parser->get();
    if constexpr (kLocal) {
      return send(
          error_response(404, "not_found", "",
                         "the local socket serves no event stream; connect to /v1/events on the service's port"),
          req.version(), false);
    } else {
      upgrade_tcp(req);
    }
  }

  void upgrade_tcp(const bhttp::request<bhttp::string_body>& req) {
    try {
      Request plain = plain_request(req);
      const auto admitted = server.api.admit(plain);
      if (!admitted) return send(admitted.error(), req.version(), false);
      if (std::string_view(req.target().data(), req.target().size()) != kEventsPath)
        return send(error_response(404, "not_found", "", "WebSocket is served only at /v1/events"), req.version(),
                    false);
      auto standing = server.api.standing(plain);
      stream.expires_never();
      std::make_shared<EventStream>(std::move(stream), server, std::move(standing), *admitted)->start(req);
    } catch (...) {
      send(internal_error(server.ctx, std::string(req.method_string()), std::string(req.target()),
                          std::current_exception()),
           req.version(), false);
    }
  }

  void close() {
    beast::error_code ec;
    stream.socket().shutdown(asio::socket_base::shutdown_both, ec);
    stream.close();
  }
};

void Server::Impl::check_streams() {
  const std::lock_guard lock(streams_mutex);
  for (const auto& stream : streams) asio::post(stream->ws.get_executor(), [stream] { stream->check(); });
}

// What an acceptor hands over, and the stream its session reads.
template <class Acceptor>
struct Accepted {
  using Connection = typename Acceptor::protocol_type::socket;
  using Stream = beast::basic_stream<typename Acceptor::protocol_type>;
};
#ifdef _WIN32
template <>
struct Accepted<PipeListener> {
  using Connection = asio::windows::stream_handle;
  using Stream = PipeStream;
};
#endif

template <class Acceptor>
void Server::Impl::accept(Acceptor& a, asio::steady_timer& pause) {
  using Connection = typename Accepted<Acceptor>::Connection;
  asio::io_context& loop = *loops[next_loop++ % loops.size()];
  a.async_accept(asio::make_strand(loop), [this, &a, &pause](beast::error_code ec, Connection connection) {
    if (ec == asio::error::operation_aborted || !a.is_open() || stopping) return;
    if (!ec) {
      accept_retry.succeeded();
      std::make_shared<Session<typename Accepted<Acceptor>::Stream>>(std::move(connection), *this)->start();
      return accept(a, pause);
    }
    // Out of file descriptors, most often: accepting again at once would
    // fail again at once, a core at 100 %. Wait a little, then go on.
    bool log = false;
    const auto wait = accept_retry.failed(std::chrono::steady_clock::now(), log);
    if (log)
      ctx.log("warning: http: cannot accept a connection (" + ec.message() +
              "); trying again every second at most. If this goes on, raise the service's file limit "
              "(LimitNOFILE) or find what holds its connections");
    pause.expires_after(wait);
    pause.async_wait([this, &a, &pause](beast::error_code e) {
      if (!e && a.is_open() && !stopping) accept(a, pause);
    });
  });
}

#ifdef _WIN32
// The pipe's first instance is this service's: a second service, or any
// other program, cannot take the name while it runs.
bool Server::Impl::bind_local(std::string& why) {
  const std::filesystem::path name = settings.local_socket_path();
  auto listener = std::make_unique<PipeListener>();
  if (!listener->open(name.wstring(), why)) {
    why = "service.local_socket " + name.string() + ": " + why;
    return false;
  }
  ctx.log("listening on the named pipe " + name.string());
  local_acceptor = std::move(listener);
  return true;
}

void Server::Impl::close_local() {
  if (!local_acceptor || !local_acceptor->is_open()) return;
  local_acceptor->close();
  if (local_pause) local_pause->cancel();
}
#else
// The socket file is made for this service alone: a file left by one that
// ended is replaced, one that still answers means another service is there.
bool Server::Impl::bind_local(std::string& why) {
  local_path = settings.local_socket_path();
  const std::string shown = local_path.string();
  const auto refuse = [&](const std::string& what) {
    why = "service.local_socket " + shown + ": " + what;
    return false;
  };
  // sockaddr_un's path, with its terminating NUL.
  if (shown.size() >= sizeof(sockaddr_un::sun_path))
    return refuse("the path is longer than " + std::to_string(sizeof(sockaddr_un::sun_path) - 1) +
                  " bytes, the most a local socket takes; give a shorter [service] local_socket");
  std::error_code fec;
  const auto status = std::filesystem::symlink_status(local_path, fec);
  if (std::filesystem::exists(status)) {
    if (status.type() != std::filesystem::file_type::socket)
      return refuse("a file that is no socket is there; remove it, or give another [service] local_socket");
    local::socket probe(*loops.front());
    beast::error_code ec;
    probe.connect(local::endpoint(shown), ec);
    if (!ec)
      return refuse(
          "another kelbra serve answers there; stop it, or give this one another state folder or "
          "[service] local_socket");
    std::filesystem::remove(local_path, fec);
  }
  auto a = std::make_unique<local::acceptor>(*loops.front());
  beast::error_code ec;
  a->open(local::endpoint(shown).protocol(), ec);
  if (!ec) a->bind(local::endpoint(shown), ec);
  if (!ec) a->listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return refuse("cannot listen there: " + ec.message() +
                  "; check that its folder exists and this account may "
                  "write in it");
  // The service's account and its group: whoever else should reach it is
  // put in that group, and local_roles still decides what they may do.
  using std::filesystem::perms;
  std::filesystem::permissions(local_path,
                               perms::owner_read | perms::owner_write | perms::group_read | perms::group_write, fec);
  if (fec) {
    a->close(ec);
    std::filesystem::remove(local_path, fec);
    return refuse("its permissions cannot be set to 0660: " + fec.message());
  }
  ctx.log("listening on the local socket " + shown);
  local_acceptor = std::move(a);
  return true;
}

void Server::Impl::close_local() {
  if (!local_acceptor || !local_acceptor->is_open()) return;
  beast::error_code ec;
  local_acceptor->close(ec);
  if (local_pause) local_pause->cancel();
  std::error_code fec;
  std::filesystem::remove(local_path, fec);
}
#endif

Server::Server(ServiceContext& ctx, ServiceSettings& settings, Serves serves)
    : impl_(std::make_unique<Impl>(ctx, settings, serves)) {}

Server::~Server() { stop(); }

bool Server::start(std::string& why) {
  Impl& s = *impl_;
  const bool api = s.serves == Serves::Api;
  const std::string setting = api ? "service.listen" : "service.metrics_listen";
  s.address_not_here = false;
  for (const std::string& address : s.settings.listen) {
    beast::error_code ec;
    const auto ip = asio::ip::make_address(address == "localhost" ? "127.0.0.1" : address, ec);
    if (ec) {
      why = setting + ": \"" + address + "\" is no IP address";
      s.acceptors.clear();
      s.listening.clear();
      return false;
    }
    auto a = std::make_unique<tcp::acceptor>(*s.loops.front());
    const tcp::endpoint at(ip, s.settings.port);
    a->open(at.protocol(), ec);
    if (!ec && ip.is_v6()) a->set_option(asio::ip::v6_only(true), ec);
    if (!ec && util::kReuseListeningAddress) a->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) a->bind(at, ec);
    if (!ec) a->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      // A machine without IPv6 still serves on 127.0.0.1.
      if (ip.is_v6() && ip.to_v6().is_loopback() && s.settings.listen.size() > 1) {
        s.ctx.log("not listening on [::1] (" + ec.message() + "); IPv4 only");
        continue;
      }
      why = "cannot listen on " + address + " port " + std::to_string(s.settings.port) + ": " + ec.message();
      if (ec == asio::error::address_in_use)
        why += api ? " (another program, perhaps another kelbra serve, holds it): stop that program, or choose "
                     "another port with --port or [service] port"
                   : " (another program holds it): stop that program, or give another port in service.metrics_listen";
      s.address_not_here = ec == boost::system::errc::address_not_available;
      s.acceptors.clear();
      s.listening.clear();
      return false;
    }
    // Port 0: the first address picks a free port, the others take the same.
    if (s.settings.port == 0) s.settings.port = a->local_endpoint().port();
    const std::string bound = (ip.is_v6() ? "[" + address + "]" : address) + ":" + std::to_string(s.settings.port);
    s.ctx.log(api ? "listening on " + bound : "metrics without a token at http://" + bound + "/metrics");
    s.listening.push_back(bound);
    s.acceptors.push_back(std::move(a));
  }
  if (!s.settings.loopback_only())
    s.ctx.log(
        "warning: listening beyond this computer (service.listen names a non-loopback address); every "
        "request still needs a token");
  // A sign-out or a revoked token closes the streams of its sessions at once.
  if (s.ctx.web && api) s.ctx.web->sessions().on_end([&s] { s.check_streams(); });
  // The API alone: the metrics' own port has no local socket.
  if (api && !s.bind_local(why)) {
    s.acceptors.clear();
    s.listening.clear();
    return false;
  }
  s.accept_pauses.clear();
  for (std::size_t i = 0; i < s.acceptors.size(); ++i) {
    s.accept_pauses.push_back(std::make_unique<asio::steady_timer>(*s.loops.front()));
    s.accept(*s.acceptors[i], *s.accept_pauses[i]);
  }
  if (s.local_acceptor) {
    s.local_pause = std::make_unique<asio::steady_timer>(*s.loops.front());
    s.accept(*s.local_acceptor, *s.local_pause);
  }
  for (auto& loop : s.loops) {
    s.work.push_back(asio::make_work_guard(*loop));
    s.threads.emplace_back([&loop = *loop, &log = s.ctx.log] { run_guarded(loop, log, "http"); });
  }
  return true;
}

bool Server::address_not_here() const { return impl_->address_not_here; }

std::vector<std::string> Server::listening() const { return impl_->listening; }

void Server::wait_for_stop() {
  Impl& s = *impl_;
  std::unique_lock lock(s.stop_mutex);
  s.stop_wake.wait(lock, [&] { return s.stop_requested; });
}

void Server::request_stop() {
  Impl& s = *impl_;
  const std::lock_guard lock(s.stop_mutex);
  s.stop_requested = true;
  s.stop_wake.notify_all();
}

void Server::stop() {
  Impl& s = *impl_;
  if (s.threads.empty()) return;
  s.stopping = true;
  asio::post(*s.loops.front(), [&s] {
    for (auto& a : s.acceptors) {
      beast::error_code ec;
      a->close(ec);
    }
    for (auto& pause : s.accept_pauses) pause->cancel();
    s.close_local();
  });
  // Replies waiting for a job have had their answer once the queues stopped;
  // give them a moment to be written.
  for (int i = 0; i < 200 && s.waiting_replies > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  {
    const std::lock_guard lock(s.streams_mutex);
    for (const auto& stream : s.streams)
      asio::post(stream->ws.get_executor(),
                 [stream] { stream->close({websocket::close_code::going_away, "the key service is stopping"}); });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  s.work.clear();
  for (auto& loop : s.loops) loop->stop();
  for (auto& t : s.threads) t.join();
  s.threads.clear();
  s.close_local();  // had the loops stopped before the post above ran
  if (s.ctx.web) s.ctx.web->sessions().on_end({});
}

}  // namespace kelbra::service::http
