// The drivers and the wait for fuzz targets of the library: every write
// succeeds and is kept for inspection, every read delivers one fixed report.
#pragma once

#include <array>
#include <cstdint>

namespace kelbra::fuzz {

struct StubEncoder {
  int writes = 0;
  int last_write_count = 0;
  std::array<std::uint8_t, 64> last_write{};
  std::array<std::uint8_t, 64> answer{};
};

// Forgets the writes; the answer is the bytes 0x00, 0x01, ... 0x3F.
StubEncoder& stub_reset();
StubEncoder& stub();

}  // namespace kelbra::fuzz
