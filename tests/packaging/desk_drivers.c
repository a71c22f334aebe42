/* Drivers of a desk without our emulator, for the scratch-root test: they
 * open and take writes, and every read fails with DESK_DRIVER_NO_CARD, as a
 * real encoder with no card on it might. Built as libd12.so and libd12c.so. */
#include "driver_abi.h"

#define DESK_DRIVER_NO_CARD 7

int32_t IniUsb(void) { return 0; }
int32_t readPortb(int32_t count, uint8_t *buffer) { return (void)count, (void)buffer, DESK_DRIVER_NO_CARD; }
int32_t writePortb(int32_t count, uint8_t *bytes) { return (void)count, (void)bytes, 0; }
int32_t IniUsbKel(void) { return 0; }
int32_t readPortKel(int32_t count, uint8_t *buffer) { return (void)count, (void)buffer, DESK_DRIVER_NO_CARD; }
int32_t writePortKel(int32_t count, uint8_t *bytes) { return (void)count, (void)bytes, 0; }
