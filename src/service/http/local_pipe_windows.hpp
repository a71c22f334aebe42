// The key service's named pipe on Windows, the local socket's counterpart:
// its instances made for this service alone, and a connection handed over
// as an Asio stream on the loop that serves it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/windows/stream_handle.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace kelbra::service::http {

class PipeListener {
 public:
  using Connected = std::function<void(boost::system::error_code, boost::asio::windows::stream_handle)>;

  PipeListener() = default;
  ~PipeListener();
  PipeListener(const PipeListener&) = delete;
  PipeListener& operator=(const PipeListener&) = delete;

  // Makes the pipe's first instance, so that no other program can take the
  // name while this one serves; false (why filled) when one holds it.
  bool open(const std::wstring& name, std::string& why);
  bool is_open() const;
  // One client at a time: connected(ec, pipe) runs on serving once one has
  // connected (the pipe then serves there), or with the error.
  void async_accept(const boost::asio::any_io_executor& serving, Connected connected);
  // Ends the wait for a client; connected gets operation_aborted.
  void close();

 private:
  std::wstring name_;
  void* first_ = nullptr;                                         // the first instance, until its wait begins
  std::shared_ptr<boost::asio::windows::stream_handle> waiting_;  // the instance a client may connect to
  std::shared_ptr<void> security_;                                // the instances' security descriptor
  bool open_ = false;
  mutable std::mutex mutex_;  // the waiting instance is closed from the acceptors' loop, taken on the session's
};

}  // namespace kelbra::service::http
