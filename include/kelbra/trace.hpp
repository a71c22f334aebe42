// Kelbra typed C++ API: the device-traffic trace.
//
// KELBRA_TRACE=stderr or KELBRA_TRACE=PATH, set before the library is loaded,
// makes it write one time-stamped line for every open, write, read and wait
// of the encoder drivers (docs/support.md). A program that decides later, as
// `kelbra --trace` does, starts it here before its first device call.
#pragma once

#include <string_view>

#include "kelbra/values.hpp"

namespace kelbra {

// target: "stderr", or a file appended to (created readable by its owner
// only). Once on, the trace stays on; a second call changes nothing.
KELBRA_CXX_API Result<void> trace_to(std::string_view target);

}  // namespace kelbra
