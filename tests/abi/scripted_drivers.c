/* Both scripted drivers in one source: d12.def and d12c.def pick which three
 * functions each DLL exports, exactly as the library imports them. */
#include "driver_abi.h"
#include "script.h"

int32_t IniUsb(void) { return abi_transfer(ABI_D12, ABI_OPEN, 0, 0); }
int32_t readPortb(int32_t count, uint8_t *buffer) { return abi_transfer(ABI_D12, ABI_READ, count, buffer); }
int32_t writePortb(int32_t count, uint8_t *bytes) { return abi_transfer(ABI_D12, ABI_WRITE, count, bytes); }

int32_t IniUsbKel(void) { return abi_transfer(ABI_D12C, ABI_OPEN, 0, 0); }
int32_t readPortKel(int32_t count, uint8_t *buffer) { return abi_transfer(ABI_D12C, ABI_READ, count, buffer); }
int32_t writePortKel(int32_t count, uint8_t *bytes) { return abi_transfer(ABI_D12C, ABI_WRITE, count, bytes); }
