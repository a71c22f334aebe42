/*
 * Starts the trace at stderr or a file; an empty target or a failed start becomes a refusal.
 */
#include "kelbra/trace.hpp"

#include "port/trace.hpp"

namespace kelbra {

Result<void> trace_to(std::string_view target) {
  if (target.empty()) return std::unexpected(refused("The trace needs a target: stderr or a file path."));
  if (std::string error = port::trace::start(target); !error.empty()) return std::unexpected(refused(error));
  return {};
}

}  // namespace kelbra
