// The wait for benchmarks: counted, never slept.
#include "port/port.hpp"
#include "stub_encoder.hpp"

namespace kelbra::port {

void wait_ms(std::uint32_t ms) {
  auto& c = bench::stub_counters();
  ++c.waits;
  c.waited_ms += ms;
}

}  // namespace kelbra::port
