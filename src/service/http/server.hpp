// The HTTP and WebSocket server of the API (Boost.Beast): the listeners, one
// session per connection with its read timeouts and body limit, the waits of
// deferred responses, and the event stream. Only server.cpp includes Beast.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "service/front_end.hpp"
#include "service/http/api.hpp"

namespace kelbra::service::http {

class Server {
 public:
  // settings.port 0: a free port is chosen at start and written back.
  // serves: the API on settings.listen, or /metrics alone (service.metrics_listen).
  Server(ServiceContext& ctx, ServiceSettings& settings, Serves serves = Serves::Api);
  ~Server();

  // Binds every listen address and starts the server's threads; false (why
  // filled) when an address cannot be bound, and then nothing is bound, so
  // start may be tried again.
  bool start(std::string& why);
  // After a failed start: the address is not on this computer (yet).
  bool address_not_here() const;
  // After a start: the addresses bound, "127.0.0.1:8717", "[::1]:8717".
  std::vector<std::string> listening() const;
  // Blocks until request_stop() (kelbra serve calls it at SIGTERM and at the
  // Windows service manager's stop control).
  void wait_for_stop();
  // Safe from any thread.
  void request_stop();
  // Stops listening, lets replies in flight go out, closes the event streams
  // and joins the threads.
  void stop();

  struct Impl;  // the sessions reach it

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelbra::service::http
