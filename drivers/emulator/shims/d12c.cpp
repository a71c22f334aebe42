// The D12C driver: its three functions, forwarded to the emulated D12C.
#include "driver_abi.h"
#include "driver_entry.h"

namespace {
constexpr int32_t kD12C = 1;
}

extern "C" {
int32_t KELBRA_DRIVER_CALL IniUsbKel(void) { return kelbra_emulator_driver_open(kD12C); }
int32_t KELBRA_DRIVER_CALL readPortKel(int32_t count, uint8_t *buffer) {
  return kelbra_emulator_driver_read(kD12C, count, buffer);
}
int32_t KELBRA_DRIVER_CALL writePortKel(int32_t count, uint8_t *bytes) {
  return kelbra_emulator_driver_write(kD12C, count, bytes);
}
}
