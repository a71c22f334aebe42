// What runs kelbra serve on Linux and macOS: systemd's side (its notify
// socket, the journal on standard error), and what stands in for the Windows
// service manager and its Event Log, which windows_service.cpp has there.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "service_host.hpp"
#include "service_log.hpp"
#include "systemd_notify.hpp"

namespace kelbra::cli {

// ---- systemd

bool notify_systemd(std::string_view state, std::string* why) {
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
  const ssize_t sent =
      ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address), size);
  const int error = errno;
  ::close(fd);
  if (sent < 0 && why) *why = std::string("sending to ") + socket_name + ": " + std::strerror(error);
  return sent >= 0;
}

bool stderr_is_journal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (!stream || !*stream) return false;
  struct stat st{};
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  unsigned long long device = 0, inode = 0;
  char end = 0;
  // "device:inode"; a process whose standard error was redirected since keeps
  // the variable but no longer writes to the journal.
  if (std::sscanf(stream, "%llu:%llu%c", &device, &inode, &end) != 2) return false;
  return device == static_cast<unsigned long long>(st.st_dev) && inode == static_cast<unsigned long long>(st.st_ino);
}

// ---- no Windows service manager here

namespace {
constexpr const char* kNotHere =
    "Windows services exist only on Windows; on Linux install the systemd unit kelbra.service (docs/service.md)";
}

int run_as_windows_service(const std::function<int(const ServiceHost&)>&) { return 2; }

bool install_windows_service(const std::string&, const std::string&, std::string& why) {
  why = kNotHere;
  return false;
}

bool uninstall_windows_service(std::string& why) {
  why = kNotHere;
  return false;
}

bool reload_windows_service(std::string& why) {
  why = "kelbra service reload is for the Windows service; on Linux reload with systemctl reload kelbra (or kill -HUP)";
  return false;
}

EventLog::EventLog() = default;
EventLog::~EventLog() = default;
void EventLog::write(LogLevel, std::string_view) {}

const std::string_view kLogFileLineEnd = "\n";

bool register_event_source(std::string&) { return true; }

void unregister_event_source() {}

}  // namespace kelbra::cli
