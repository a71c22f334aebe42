// What `kelbra serve` gives every front end (HTTP, FIAS, MQTT, the web desk),
// and what a front end gives back. A front end turns its requests into jobs
// on the JobService and listens to its events; it never touches an encoder,
// the journal or the configuration file itself.
#pragma once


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
namespace web {
class WebDesk;
}

struct ServiceContext {
  JobService& jobs;
  EventBus& events;
  TokenStore& tokens;
  const ServiceSettings& settings;
  std::filesystem::path config_file;  // the file `kelbra serve --config` read ("" for none): a front end reads its own section
  Log log;
  EmulatorControl* emulator = nullptr;  // only when the emulated drivers are served
  DeskDirectory* desk = nullptr;        // rooms and keys, when the desk layer is configured
  web::WebDesk* web = nullptr;          // the web desk's page and sessions, served beside /v1
  // The hotel's clock: every time a front end reads or shows.
  const util::Clock& clock = util::machine_clock();
};

class FrontEnd {
 public:
  virtual ~FrontEnd() = default;
  virtual std::string name() const = 0;
  // Starts its own threads and returns; false (with the reason logged) when it cannot run.
  virtual bool start() = 0;
  // Stops taking requests; jobs already submitted run on.
  virtual void stop() = 0;
};

}  // namespace kelbra::service
