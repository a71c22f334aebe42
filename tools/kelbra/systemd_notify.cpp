// The service manager's notification protocol, without libsystemd: a
// datagram of "NAME=value" lines on the Unix socket $NOTIFY_SOCKET (sent by
// notify_systemd(), in service_host_posix.cpp).
#include "systemd_notify.hpp"

#include "util/platform.hpp"

#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace kelbra::cli {

struct SystemdNotifier::Impl {
  bool active = false;
  std::optional<std::chrono::microseconds> watchdog;
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
  std::thread pinger;

  void end_watchdog() {
    {
      const std::lock_guard lock(mutex);
      stop = true;
    }
    wake.notify_all();
    if (pinger.joinable() && pinger.get_id() != std::this_thread::get_id()) pinger.join();
  }
};

SystemdNotifier::SystemdNotifier() : impl_(std::make_unique<Impl>()) {
  const char* socket_name = std::getenv("NOTIFY_SOCKET");
  impl_->active = socket_name && *socket_name;
  const char* usec = std::getenv("WATCHDOG_USEC");
  const char* pid = std::getenv("WATCHDOG_PID");
  // A watchdog set for another process (a parent that kept its environment) is not ours.
  const bool ours = !pid || !*pid || std::strtoll(pid, nullptr, 10) == util::current_process_id();
  if (impl_->active && usec && ours) {
    char* end = nullptr;
    const unsigned long long value = std::strtoull(usec, &end, 10);
    if (end && *end == '\0' && value > 0) impl_->watchdog = std::chrono::microseconds(value);
  }
}

SystemdNotifier::~SystemdNotifier() { impl_->end_watchdog(); }

bool SystemdNotifier::active() const { return impl_->active; }

std::optional<std::chrono::microseconds> SystemdNotifier::watchdog() const { return impl_->watchdog; }

void SystemdNotifier::ready(std::string_view status) {
  if (!impl_->active) return;
  notify_systemd("READY=1\nSTATUS=" + std::string(status));
  if (!impl_->watchdog || impl_->pinger.joinable()) return;
  const auto half = *impl_->watchdog / 2;
  impl_->pinger = std::thread([impl = impl_.get(), half] {
    std::unique_lock lock(impl->mutex);
    while (!impl->stop) {
      lock.unlock();
      notify_systemd("WATCHDOG=1");
      lock.lock();
      impl->wake.wait_for(lock, half, [impl] { return impl->stop; });
    }
  });
}

void SystemdNotifier::stopping(std::string_view status) {
  if (!impl_->active) return;
  impl_->end_watchdog();
  notify_systemd("STOPPING=1\nSTATUS=" + std::string(status));
}

}  // namespace kelbra::cli
