// kelbra serve under systemd (Type=notify): readiness, stopping and the
// watchdog, told to the service manager with its datagram protocol
// (sd_notify(3)) on $NOTIFY_SOCKET. Without that variable nothing is sent.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kelbra::cli {

class SystemdNotifier {
 public:
  // Reads $NOTIFY_SOCKET and $WATCHDOG_USEC (with $WATCHDOG_PID, if set,
  // naming this process).
  SystemdNotifier();
  ~SystemdNotifier();
  SystemdNotifier(const SystemdNotifier&) = delete;
  SystemdNotifier& operator=(const SystemdNotifier&) = delete;

  // READY=1, and from then on WATCHDOG=1 at half the watchdog's interval.
  void ready(std::string_view status);
  // STOPPING=1; the watchdog stops with it.
  void stopping(std::string_view status);
  // The watchdog's interval the manager asked for, if any.
  std::optional<std::chrono::microseconds> watchdog() const;
  // False without $NOTIFY_SOCKET (a terminal, or Type=simple).
  bool active() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One datagram to the socket $NOTIFY_SOCKET names ("/path" or "@abstract");
// false when it is unset or the send failed. why says what failed.
bool notify_systemd(std::string_view state, std::string* why = nullptr);

}  // namespace kelbra::cli
