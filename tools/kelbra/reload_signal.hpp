// SIGHUP (systemctl reload kelbra) as kelbra serve takes it: a request to
// read the configuration again (Service::reload), never the end of the process.
#pragma once

#include <memory>

#include "service/job_service.hpp"
#include "service_host.hpp"

namespace kelbra::cli {

// For as long as it lives, SIGHUP asks requests for a reload instead of
// ending the process, on a thread of its own; one passed over (the service
// starting or stopping) is logged. Nothing on Windows, which has no SIGHUP.
class ReloadSignal {
 public:
  ReloadSignal(ReloadRequest& requests, service::Log log);
  ~ReloadSignal();
  ReloadSignal(const ReloadSignal&) = delete;
  ReloadSignal& operator=(const ReloadSignal&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelbra::cli
