// The stop and reload requests of kelbra serve, and the signals that make a stop.
#include <utility>  // before Asio's headers with GCC 12

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <thread>

#include "service_host.hpp"

namespace kelbra::cli {

void StopRequest::request(const std::string& by) {
  std::vector<std::function<void(const std::string&)>> acts;
  {
    const std::lock_guard lock(mutex_);
    if (by_) return;
    by_ = by;
    acts.swap(acts_);
  }
  for (auto& act : acts) act(by);
}

std::optional<std::string> StopRequest::requested() const {
  const std::lock_guard lock(mutex_);
  return by_;
}

void StopRequest::when_requested(std::function<void(const std::string&)> act) {
  std::unique_lock lock(mutex_);
  if (!by_) {
    acts_.push_back(std::move(act));
    return;
  }
  const std::string by = *by_;
  lock.unlock();
  act(by);
}

bool ReloadRequest::request(const std::string& by) const {
  const std::lock_guard lock(mutex_);
  if (!reload_) return false;
  reload_(by);
  return true;
}

void ReloadRequest::take(std::function<void(const std::string&)> reload) {
  const std::lock_guard lock(mutex_);
  reload_ = std::move(reload);
}

// Asio's signal set, on a thread of its own: the handler runs there, not in
// the signal's context, so it may lock and log.
struct ServeSignals::Impl {
  StopRequest& stop;
  ReloadRequest& reload;
  std::function<void(const std::string&)> log;
  boost::asio::io_context ioc;
  boost::asio::signal_set signals{ioc, SIGINT, SIGTERM};
  std::thread thread;

  Impl(StopRequest& s, ReloadRequest& r, std::function<void(const std::string&)> l)
      : stop(s), reload(r), log(std::move(l)) {}
  void wait() {
    signals.async_wait([this](const boost::system::error_code& ec, int n) {
      if (ec) return;
      if (n == SIGINT || n == SIGTERM)
        stop.request(n == SIGTERM ? "SIGTERM" : "SIGINT");  // a further one is caught too, and changes nothing
      else if (!reload.request("SIGHUP"))
        log("warning: reload asked (SIGHUP) while the service is starting or stopping; passed over");
      wait();
    });
  }
};

ServeSignals::ServeSignals(StopRequest& stop, ReloadRequest& reload, std::function<void(const std::string&)> log)
    : impl_(std::make_unique<Impl>(stop, reload, std::move(log))) {
#ifdef SIGHUP
  impl_->signals.add(SIGHUP);
#endif
  impl_->wait();
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

ServeSignals::~ServeSignals() {
  boost::system::error_code ec;
  impl_->signals.cancel(ec);
  impl_->ioc.stop();
  impl_->thread.join();
}

}  // namespace kelbra::cli
