// The service manager's notification protocol, without libsystemd: a
// datagram of "NAME=value" lines on the Unix socket $NOTIFY_SOCKET.
#include "systemd_notify.hpp"

#include "util/platform.hpp"

#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace kelbra::cli {

bool notify_systemd(std::string_view state, std::string* why) {
#ifdef _WIN32
  (void)state;
  if (why) *why = "no service manager socket on Windows";
  return false;
#else
  const char* socket_name = std::getenv("NOTIFY_SOCKET");
  if (!socket_name || !*socket_name) {
    if (why) *why = "NOTIFY_SOCKET is not set";
    return false;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t length = std::strlen(socket_name);
  if ((socket_name[0] != '/' && socket_name[0] != '@') || length >= sizeof(address.sun_path)) {
    if (why) *why = std::string("NOTIFY_SOCKET is no socket path: ") + socket_name;
    return false;
  }
  std::memcpy(address.sun_path, socket_name, length);
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';  // the abstract namespace
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (why) *why = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  const ssize_t sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&address), size);
  const int error = errno;
  ::close(fd);
  if (sent < 0 && why) *why = std::string("sending to ") + socket_name + ": " + std::strerror(error);
  return sent >= 0;
#endif
}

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
