// What runs kelbra serve: a terminal or systemd, or the Windows service
// manager, which is told when the service runs and stops. Any of them may ask
// it to stop at any moment from the start of serve on.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kelbra::cli {

// A request to stop, kept from the moment it comes: one made during start-up
// is honoured as soon as the service can stop, not lost.
class StopRequest {
 public:
  // Any thread; by says who asked ("SIGTERM", "the service manager"). Only
  // the first request counts.
  void request(const std::string& by);
  // Who asked, or nothing while nobody has.
  std::optional<std::string> requested() const;
  // act(by) runs once: at once (on this thread) when a stop was asked for
  // already, else on the thread that asks.
  void when_requested(std::function<void(const std::string& by)> act);

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> by_;
  std::vector<std::function<void(const std::string&)>> acts_;
};

// A request to read the configuration again, from any thread (SIGHUP, the
// Windows service manager's control): handed to whoever serve has named, one
// at a time, or passed over while nobody takes one (starting, stopping).
class ReloadRequest {
 public:
  // False when it was passed over.
  bool request(const std::string& by) const;
  // Where requests go from now on (empty: nowhere). Returns once a reload
  // under way has ended, so what reload reaches may go after take({}).
  void take(std::function<void(const std::string& by)> reload);

 private:
  mutable std::mutex mutex_;  // held during a reload
  std::function<void(const std::string&)> reload_;
};

// For as long as it lives, SIGINT and SIGTERM (Ctrl-C in a Windows console)
// ask stop to stop instead of ending the process: a job is never cut off by
// a signal, not even a second one. SIGHUP (systemctl reload kelbra), where
// the system has it, asks reload to read the configuration again; one passed
// over (the service starting or stopping) is logged. One thread of their own.
class ServeSignals {
 public:
  ServeSignals(StopRequest& stop, ReloadRequest& reload, std::function<void(const std::string&)> log);
  ~ServeSignals();
  ServeSignals(const ServeSignals&) = delete;
  ServeSignals& operator=(const ServeSignals&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct ServiceHost {
  // Where the host's own stop control goes (the terminal's and systemd's are
  // the signals, which serve catches itself).
  mutable StopRequest stop;
  // Where the host's reload control goes (SIGHUP serve catches itself).
  mutable ReloadRequest reload;
  // Told when the service is ready (every listener up) and when it begins
  // to stop, with a short status.
  std::function<void(const std::string& status)> on_running;
  std::function<void(const std::string& status)> on_stopping;
  void running(const std::string& status) const {
    if (on_running) on_running(status);
  }
  void stopping(const std::string& status) const {
    if (on_stopping) on_stopping(status);
  }
};

// Runs serve under the Windows service manager; elsewhere refuses.
int run_as_windows_service(const std::function<int(const ServiceHost&)>& serve);
bool install_windows_service(const std::string& config, const std::string& state_dir, std::string& why);
bool uninstall_windows_service(std::string& why);
// Asks the running Windows service to read its configuration again.
bool reload_windows_service(std::string& why);

}  // namespace kelbra::cli
