// An encoder that keeps the last image written and answers the read-card
// command with it, as a card on the encoder would, so verified writes pass;
// its mandated waits are counted, not slept. It defines the six driver
// functions and the port's wait: link it instead of the drivers.
#pragma once

#include <cstdint>

namespace kelbra::bench {

struct EchoCounters {
  std::uint64_t waited_ms = 0;
  std::uint64_t transfers = 0;
};

EchoCounters& echo_counters();

}  // namespace kelbra::bench
