/*
 * Both driver pairs end in the same write() and read() over one shared StubEncoder, so the encoder
 * kind changes nothing here. Until stub_reset() runs, reads deliver 64 zero bytes.
 */
#include "stub_encoder.hpp"

#include <algorithm>
#include <cstdlib>

#include "port/driver_abi.h"
#include "port/port.hpp"

namespace kelbra::fuzz {

StubEncoder& stub() {
  static StubEncoder s;
  return s;
}

StubEncoder& stub_reset() {
  StubEncoder& s = stub();
  // Assigns in place, so references already taken from stub() stay valid.
  s = StubEncoder{};
  for (std::size_t i = 0; i < s.answer.size(); ++i) s.answer[i] = static_cast<std::uint8_t>(i);
  return s;
}

namespace {
int32_t write(int32_t count, const uint8_t* bytes) {
  // The port's contract with a driver: 1 to 64 bytes.
  if (count < 1 || count > 64) std::abort();
  StubEncoder& s = stub();
  ++s.writes;
  s.last_write_count = count;
  // A shorter write leaves the older tail: after 64 bytes and then 5, bytes 5 to 63 are still the
  // first write's, so last_write_count bounds what counts.
  std::copy(bytes, bytes + count, s.last_write.begin());
  return 0;
}

int32_t read(int32_t count, uint8_t* buffer) {
  // The whole 64-byte answer is copied whatever the count, so a smaller buffer would be overrun.
  if (count != 64) std::abort();
  std::copy(stub().answer.begin(), stub().answer.end(), buffer);
  return 0;
}
}  // namespace

}  // namespace kelbra::fuzz

extern "C" {
int32_t IniUsb(void) { return 0; }
int32_t IniUsbKel(void) { return 0; }
int32_t readPortb(int32_t count, uint8_t* buffer) { return kelbra::fuzz::read(count, buffer); }
int32_t readPortKel(int32_t count, uint8_t* buffer) { return kelbra::fuzz::read(count, buffer); }
int32_t writePortb(int32_t count, uint8_t* bytes) { return kelbra::fuzz::write(count, bytes); }
int32_t writePortKel(int32_t count, uint8_t* bytes) { return kelbra::fuzz::write(count, bytes); }
}

namespace kelbra::port {
void wait_ms(std::uint32_t) {}
}  // namespace kelbra::port
