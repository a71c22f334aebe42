// The last minute a card can keep: its year is a 4-bit count from 2024, so no
// key is valid past the end of 2039. An end worked out from nights (the tool,
// the service, MQTT, the web desk) is refused with this sentence; an end given
// as a date past 2039 is no DateTime at all, and FIAS refuses its departure
// itself in the few words its answer holds.
#pragma once

#include <optional>
#include <string>

#include "kelbra/values.hpp"

namespace kelbra::desk {

// 2039-12-31 23:59.
DateTime last_card_minute();

// The sentence for a key whose end would be `end` (a wall time such as
// "2040-01-01 11:00"), past the last minute.
std::string past_horizon(const std::string& end);

// From the last year on, what the desk tells the clerk on every key it writes.
std::optional<std::string> horizon_warning(const DateTime& now);

}  // namespace kelbra::desk
