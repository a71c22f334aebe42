// The FIAS interface: one PMS link over TCP, in the client or the server
// role, feeding key records to the key service and sending its answers. It
// runs on a thread of its own; nothing of Asio shows here.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "keys.hpp"
#include "link.hpp"
#include "util/clock.hpp"

namespace kelbra::fias {

enum class Role {
  Client,  // we connect to the PMS's interface port (what most PMSs expect)
  Server,  // the PMS connects to us
};

struct Settings {
  Role role = Role::Client;
  std::string host = "127.0.0.1";  // client: the PMS; server: the address to listen on
  std::uint16_t port = 0;          // server: 0 takes a free port (see Interface::port)
  // Server: the only addresses a PMS may connect from; this computer unless
  // the configuration names others. FIAS has no login: whoever may connect
  // may make keys.
  std::vector<std::string> peers = {"127.0.0.1", "::1"};
  LinkSettings link;
  MappingSettings mapping;
  // A request whose job has not started after this long is answered BY.
  std::chrono::milliseconds busy_wait{std::chrono::seconds(20)};
  std::chrono::milliseconds reconnect_max{std::chrono::seconds(30)};
  // kelbra serve starts without the interface when it cannot (its port taken).
  bool optional = false;
};

using Log = std::function<void(std::string_view line)>;

class Interface {
 public:
  // clock: the hotel's wall time the PMS's dates and times are read in.
  Interface(Settings settings, KeyDesk& desk, Log log, const util::Clock& clock = util::machine_clock());
  ~Interface();
  Interface(const Interface&) = delete;
  Interface& operator=(const Interface&) = delete;

  // Server: listens before returning, and throws std::runtime_error when the
  // port cannot be had. Client: the first connection attempt is under way.
  void start();
  // Ends an open link with LE and waits for the interface's thread.
  void stop();
  // Server: the port listened on.
  std::uint16_t port() const;

  // Told of every record received from the PMS (incoming) and sent to it,
  // by its type, on the interface's thread; set before start().
  using RecordSeen = std::function<void(bool incoming, std::string_view type)>;
  void count_records(RecordSeen seen);

  // Whether the PMS's link is up (its link start done), and since when it
  // has been as it is: since start() while it never came up. Safe from any thread.
  struct LinkStatus {
    bool up = false;
    util::Instant since{};
  };
  LinkStatus link_status() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kelbra::fias
