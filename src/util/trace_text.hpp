// The readable form of report bytes shared by the device-traffic trace and
// the tests' fake encoder: "AA 02 80 05 2D CC×59" (a run of four or more
// equal bytes as one item). Writes into the caller's buffer: no allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>

namespace kelbra::util {

// Room for the text of a whole 64-byte report (at most 3 characters a byte,
// a run item "CC×64" is shorter than its bytes) and its NUL.
inline constexpr std::size_t kTraceBytesText = 64 * 3 + 1;

// Writes the text (NUL-ended, cut at size) and returns its length.
inline std::size_t format_trace_bytes(char* out, std::size_t size, std::span<const std::uint8_t> bytes) {
  std::size_t used = 0;
  if (size == 0) return 0;
  out[0] = '\0';
  for (std::size_t i = 0; i < bytes.size() && used + 1 < size;) {
    std::size_t run = 1;
    while (i + run < bytes.size() && bytes[i + run] == bytes[i]) ++run;
    const char* separator = used == 0 ? "" : " ";
    int n;
    if (run >= 4) {
      n = std::snprintf(out + used, size - used, "%s%02X\xC3\x97%zu", separator, bytes[i], run);
      i += run;
    } else {
      n = std::snprintf(out + used, size - used, "%s%02X", separator, bytes[i]);
      ++i;
    }
    if (n < 0) break;
    used += static_cast<std::size_t>(n) < size - used ? static_cast<std::size_t>(n) : size - used - 1;
  }
  return used;
}

}  // namespace kelbra::util
