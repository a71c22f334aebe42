// What the service (service.hpp) gives every front end (HTTP, FIAS, MQTT, the
// web desk), and what a front end gives back. A front end turns its requests
// into jobs on the JobService and listens to its events; it is handed its own
// parsed section of the configuration and never reads the file, nor touches
// an encoder or the job journal itself.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "service/events.hpp"
#include "service/job_service.hpp"
#include "service/settings.hpp"
#include "service/tokens.hpp"

namespace kelbra::service {

class EmulatorControl;
class DeskDirectory;
class ServiceHealth;
class ServiceMetrics;
namespace web {
class WebDesk;
}

struct ServiceContext {
  JobService& jobs;
  EventBus& events;
  TokenStore& tokens;
  const ServiceSettings& settings;
  Log log;
  EmulatorControl* emulator = nullptr;  // only when the emulated drivers are served
  DeskDirectory* desk = nullptr;        // rooms and keys, when the desk layer is configured
  web::WebDesk* web = nullptr;          // the web desk's page and sessions, served beside /v1
  // The hotel's clock: every time a front end reads or shows.
  const util::Clock& clock = util::machine_clock();
  // Uptime, listeners, the front ends' states, readiness: kept by the service.
  ServiceHealth* health = nullptr;
  // Where the front ends count their traffic for GET /metrics: set by the Service.
  ServiceMetrics* metrics = nullptr;
};

class FrontEnd {
 public:
  virtual ~FrontEnd() = default;
  virtual std::string name() const = 0;
  // Starts its own threads and returns; the reason when it cannot run
  // ("fias: cannot listen on 127.0.0.1:5010: ..."), which kelbra serve logs.
  virtual std::expected<void, std::string> start() = 0;
  // Stops taking requests; jobs already submitted run on.
  virtual void stop() = 0;
  // Its section's `optional = true`: kelbra serve starts without it when it
  // cannot start; otherwise the whole start fails.
  virtual bool optional() const = 0;
  // What GET /v1/service shows of it once started: its link to its peer
  // ({"link": "up", "since": ...}, {"connected": true}). Called from the
  // HTTP threads while it runs and while it stops.
  virtual Json state() const = 0;
};

}  // namespace kelbra::service
