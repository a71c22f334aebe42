// The D12 driver: its three functions, forwarded to the emulated D12.
#include "driver_abi.h"
#include "driver_entry.h"

namespace {
constexpr int32_t kD12 = 0;
}

extern "C" {
int32_t KELBRA_DRIVER_CALL IniUsb(void) { return kelbra_emulator_driver_open(kD12); }
int32_t KELBRA_DRIVER_CALL readPortb(int32_t count, uint8_t *buffer) {
  return kelbra_emulator_driver_read(kD12, count, buffer);
}
int32_t KELBRA_DRIVER_CALL writePortb(int32_t count, uint8_t *bytes) {
  return kelbra_emulator_driver_write(kD12, count, bytes);
}
}
