// Finding the encoder drivers at run time (see drivers.hpp): what is the same
// on every system.
#include "drivers.hpp"

namespace kelbra::cli {

std::vector<DriverState> driver_states() { return {driver_state(EncoderKind::D12), driver_state(EncoderKind::D12C)}; }

}  // namespace kelbra::cli
