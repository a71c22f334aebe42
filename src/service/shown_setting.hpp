// The service's name for the one shown-value type of the configuration.
#pragma once

#include "config/shown_value.hpp"

namespace kelbra::service {

using ShownSetting = config::ShownValue;

}  // namespace kelbra::service
