// The MQTT front end as `kelbra serve` starts it: the [mqtt] section of the
// service's configuration file, the bridge to the broker, and the key
// service's job queues behind it.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "service/front_end.hpp"

namespace kelbra::service::mqtt {

// nullptr when the configuration has no [mqtt] section; throws
// std::runtime_error with front_end_settings' refusal when it is wrong.
std::unique_ptr<service::FrontEnd> make_front_end(ServiceContext& ctx);

// The [mqtt] section of file checked, with the key window it needs of
// service (see key_window_problem), and its values as `config show` prints
// them; none without the section. The refusal names file, line and key.
std::expected<std::vector<ShownSetting>, std::string> front_end_settings(const std::filesystem::path& file,
                                                                          const ServiceSettings& service);

}  // namespace kelbra::service::mqtt
