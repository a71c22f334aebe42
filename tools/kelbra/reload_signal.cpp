// SIGHUP as a reload request.
#include <utility>  // before Asio's headers with GCC 12

#include "reload_signal.hpp"

#include <thread>

#ifndef _WIN32
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#endif

namespace kelbra::cli {

namespace svc = kelbra::service;

#ifndef _WIN32

struct ReloadSignal::Impl {
  ReloadRequest& requests;
  svc::Log log;
  boost::asio::io_context ioc;
  boost::asio::signal_set signals{ioc, SIGHUP};
  std::thread thread;

  Impl(ReloadRequest& r, svc::Log l) : requests(r), log(std::move(l)) {}
  void wait() {
    signals.async_wait([this](const boost::system::error_code& ec, int) {
      if (ec) return;
      if (!requests.request("SIGHUP"))
        log("warning: reload asked (SIGHUP) while the service is starting or stopping; passed over");
      wait();
    });
  }
};

ReloadSignal::ReloadSignal(ReloadRequest& requests, svc::Log log)
    : impl_(std::make_unique<Impl>(requests, std::move(log))) {
  impl_->wait();
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

ReloadSignal::~ReloadSignal() {
  boost::system::error_code ec;
  impl_->signals.cancel(ec);
  impl_->ioc.stop();
  impl_->thread.join();
}

#else

struct ReloadSignal::Impl {};
ReloadSignal::ReloadSignal(ReloadRequest&, svc::Log) {}
ReloadSignal::~ReloadSignal() = default;

#endif

}  // namespace kelbra::cli
