/*
 * Serves one named pipe name on Windows, one waiting instance at a time. open() builds a security
 * descriptor that later instances reuse and makes the first instance; async_accept() then waits on
 * that one, and makes a new instance for each later call. A client's connection leaves as an Asio
 * stream through the callback, after which the caller must call async_accept() again for the next
 * client. The mutex guards the open flag and the waiting instance between accepting and closing.
 */
#include "service/http/local_pipe_windows.hpp"

#include <sddl.h>
#include <windows.h>

#include <boost/asio/post.hpp>
#include <boost/asio/windows/overlapped_ptr.hpp>
#include <vector>

namespace kelbra::service::http {

namespace asio = boost::asio;

namespace {

constexpr DWORD kBufferSize = 64 * 1024;

std::string message_of(DWORD error) { return std::system_category().message(static_cast<int>(error)); }

// This process's account as SDDL ("S-1-5-21-..."), empty when it cannot be read.
std::wstring own_sid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  // This first call only asks for the size; TOKEN_USER's Sid points into the same buffer, so the
  // vector must outlive the conversion below.
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  std::wstring out;
  LPWSTR text = nullptr;
  if (size && ::GetTokenInformation(token, TokenUser, user.data(), size, &size) &&
      ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &text)) {
    out = text;
    ::LocalFree(text);
  }
  ::CloseHandle(token);
  return out;
}

// Nobody from the network; the system, administrators and the service's own
// account in full; every signed-in user of this computer may read and write,
// but not make instances of the pipe (0x12019b leaves out
// FILE_CREATE_PIPE_INSTANCE), and local_roles decides what they may do.
std::shared_ptr<void> pipe_security() {
  const std::wstring sid = own_sid();
  if (sid.empty()) return nullptr;
  // The deny entry stands first because entries are checked in order: a network logon that is also
  // AU or BA is refused before an allow can match. 0x12019b is generic file read and write,
  // 0x12019f, less the 0x4 bit.
  const std::wstring sddl = L"D:P(D;;GA;;;NU)(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;" + sid + L")(A;;0x12019b;;;AU)";
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
    return nullptr;
  return std::shared_ptr<void>(sd, [](void* p) { ::LocalFree(p); });
}

HANDLE make_instance(const std::wstring& name, void* security, bool first) {
  SECURITY_ATTRIBUTES sa{sizeof sa, security, FALSE};
  // With the first-instance flag the call fails with ERROR_ACCESS_DENIED if the name exists, which
  // open() reports; later instances must go without it or they would fail too.
  const DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  return ::CreateNamedPipeW(name.c_str(), open_mode,
                            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                            PIPE_UNLIMITED_INSTANCES, kBufferSize, kBufferSize, 0, &sa);
}

}  // namespace

PipeListener::~PipeListener() {
  close();
  // Still set only when no async_accept() took the instance over; afterwards a stream owns the
  // handle.
  if (first_) ::CloseHandle(first_);
}

bool PipeListener::is_open() const {
  const std::lock_guard lock(mutex_);
  return open_;
}

bool PipeListener::open(const std::wstring& name, std::string& why) {
  name_ = name;
  security_ = pipe_security();
  if (!security_) {
    why = "its security descriptor cannot be made (" + message_of(::GetLastError()) + ")";
    return false;
  }
  const HANDLE h = make_instance(name_, security_.get(), true);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = ::GetLastError();
    why = e == ERROR_ACCESS_DENIED || e == ERROR_PIPE_BUSY
              ? "another program holds this pipe, most likely another kelbra serve; stop it, or give this one "
                "another state folder or [service] local_socket"
              : "it cannot be made: " + message_of(e);
    return false;
  }
  first_ = h;
  open_ = true;
  return true;
}

void PipeListener::async_accept(const asio::any_io_executor& loop, Connected connected) {
  const std::lock_guard lock(mutex_);
  HANDLE h = first_;
  first_ = nullptr;
  // A null h past this line means closed, INVALID_HANDLE_VALUE that making the instance failed.
  if (!h && open_) h = make_instance(name_, security_.get(), false);
  if (!h || h == INVALID_HANDLE_VALUE) {
    const boost::system::error_code ec =
        h ? boost::system::error_code(static_cast<int>(::GetLastError()), boost::system::system_category())
          : asio::error::operation_aborted;
    // Posted, not called: mutex_ is held here, and connected may call async_accept() again.
    return asio::post(
        loop, [connected = std::move(connected), ec, loop] { connected(ec, asio::windows::stream_handle(loop)); });
  }
  waiting_ = std::make_shared<asio::windows::stream_handle>(loop, h);
  asio::windows::overlapped_ptr wait(
      loop, [this, pipe = waiting_, connected = std::move(connected), loop](boost::system::error_code ec, std::size_t) {
        {
          const std::lock_guard lock(mutex_);
          // close() may have emptied waiting_ already; the captured pipe keeps the stream alive
          // until this handler ends.
          if (waiting_ == pipe) waiting_.reset();
          // Closed by close(), should the wait have ended first.
          if (!ec && !pipe->is_open()) ec = asio::error::operation_aborted;
        }
        // Called with the lock released, since the server's callback accepts again at once and
        // mutex_ is not recursive.
        if (ec) return connected(ec, asio::windows::stream_handle(loop));
        connected(ec, std::move(*pipe));
      });
  const BOOL ok = ::ConnectNamedPipe(h, wait.get());
  const DWORD e = ::GetLastError();
  // Pending, or done at once: its completion comes through the loop.
  if (ok || e == ERROR_IO_PENDING) {
    // The system now owns the OVERLAPPED; without release() the destructor would free it under a
    // pending operation.
    wait.release();
    return;
  }
  // A client came between the instance's making and the wait: no completion comes.
  if (e == ERROR_PIPE_CONNECTED) {
    // complete() queues the handler instead of running it here, where it would block on mutex_.
    wait.complete({}, 0);
    return;
  }
  wait.complete(boost::system::error_code(static_cast<int>(e), boost::system::system_category()), 0);
}

void PipeListener::close() {
  const std::lock_guard lock(mutex_);
  open_ = false;
  if (waiting_) {
    boost::system::error_code ec;
    // Closing the handle cancels the pending wait, whose handler then reports the abort.
    waiting_->close(ec);
    waiting_.reset();
  }
}

}  // namespace kelbra::service::http
