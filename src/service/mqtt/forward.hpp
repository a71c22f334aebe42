// Jobs of workstations on other desk PCs. Each such job is sent, signed, to
// that desk's key service over the hotel's broker, as any PMS client's
// request; the desk runs it on its own encoder and its answer becomes the
// job's outcome here. A desk that is off or does not answer in time is
// answered "cannot be reached", never waited for without end.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "service/executor.hpp"
#include "service/log.hpp"
#include "service/mqtt/settings.hpp"
#include "util/clock.hpp"

namespace kelbra::service::mqtt {

struct RemoteWorkstation {
  std::string workstation;  // its encoder's name here, as FIAS's WS names it
  std::string desk;         // the desk's place in the topics
  std::string encoder;      // the desk's encoder; empty: the desk's default
};

// Runs local jobs on `local`, forwards the remote workstations' jobs. The
// client signs with its key from the keys file ([mqtt] forward_as).
std::expected<std::unique_ptr<Executor>, std::string> make_forwarding_executor(Executor& local,
                                                                               std::vector<RemoteWorkstation> remotes,
                                                                               const Settings& settings, Log log,
                                                                               const util::Clock& clock);

}  // namespace kelbra::service::mqtt
