// What runs kelbra serve: a terminal or systemd (nothing to tell), or the
// Windows service manager, which is told when the service runs and stops and
// asks it to stop.
#pragma once

#include <functional>
#include <string>

namespace kelbra::cli {

struct ServiceHost {
  // request_stop: what the service manager's stop control calls.
  std::function<void(std::function<void()> request_stop)> on_running;
  std::function<void()> on_stopping;
  void running(std::function<void()> request_stop) const {
    if (on_running) on_running(std::move(request_stop));
  }
  void stopping() const {
    if (on_stopping) on_stopping();
  }
};

// Runs serve under the Windows service manager; elsewhere refuses.
int run_as_windows_service(const std::function<int(const ServiceHost&)>& serve);
bool install_windows_service(const std::string& config, const std::string& state_dir, std::string& why);
bool uninstall_windows_service(std::string& why);

}  // namespace kelbra::cli
