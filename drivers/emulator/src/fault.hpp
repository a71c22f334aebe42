// What can go wrong inside the emulator, and how each entry point reports it.
#pragma once

#include <cstdint>

namespace kelbra::emulator {

enum class Fault : std::uint8_t { corrupt_state, io_error, bad_argument, queue_full, nothing_to_read, busy, staged };

// Result of a control function (negative) and of a driver function (positive).
std::int32_t control_result(Fault fault);
std::int32_t driver_result(Fault fault);

}  // namespace kelbra::emulator
