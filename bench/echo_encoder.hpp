// An encoder that keeps the last image written and answers the read-card
// command with it, as a card on the encoder would, so verified writes pass;
// its mandated waits are counted, not slept. It defines the six driver
// functions and the port's wait: link it instead of the drivers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace kelbra::bench {

struct EchoCounters {
  std::uint64_t waited_ms = 0;
  std::uint64_t transfers = 0;
};

EchoCounters& echo_counters();

// The p-th quantile (0 to 1) of the timings.
inline double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace kelbra::bench
