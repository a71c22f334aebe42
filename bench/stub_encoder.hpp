// A stand-in for both encoder drivers that costs next to nothing: no trace,
// no lock, no allocation. Every read is answered at once from a fixed table,
// so a benchmark measures the library and not its fake.
#pragma once

#include <cstdint>

namespace kelbra::bench {

// What the stub has seen since the last reset; the recording wait adds to
// waited_ms instead of sleeping.
struct StubCounters {
  std::uint64_t writes = 0;
  std::uint64_t reads = 0;
  std::uint64_t waits = 0;
  std::uint64_t waited_ms = 0;
};

StubCounters& stub_counters();

}  // namespace kelbra::bench
