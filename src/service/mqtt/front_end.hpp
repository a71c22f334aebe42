// The MQTT front end as `kelbra serve` starts it: the [mqtt] section of the
// service's configuration file, the bridge to the broker, and the key
// service's job queues behind it.
#pragma once

#include <memory>

#include "service/front_end.hpp"

namespace kelbra::service::mqtt {

// nullptr when the configuration has no [mqtt] section.
std::unique_ptr<service::FrontEnd> make_front_end(ServiceContext& ctx);

}  // namespace kelbra::service::mqtt
