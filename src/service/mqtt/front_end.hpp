// The MQTT front end as `kelbra serve` starts it: its [mqtt] settings, the
// bridge to the broker, and the key service's job queues behind it.
#pragma once

#include <memory>

#include "service/front_end.hpp"
#include "service/mqtt/bridge.hpp"
#include "service/mqtt/settings.hpp"

namespace kelbra::service::mqtt {

std::unique_ptr<service::FrontEnd> make_front_end(ServiceContext& ctx, Settings settings);

// The job queues as the bridge sees them: what each verified request is
// handed to.
std::unique_ptr<Jobs> make_jobs(JobService& jobs, EventBus& events);

}  // namespace kelbra::service::mqtt
