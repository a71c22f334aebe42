/*
 * Answers every call with KELBRA_NO_ENCODER and leaves the buffers it is given untouched.
 */
#include "driver_abi.h"
#include "no_encoder.h"

int32_t IniUsb(void) { return KELBRA_NO_ENCODER; }
int32_t readPortb(int32_t count, uint8_t *buffer) { (void)count; (void)buffer; return KELBRA_NO_ENCODER; }
int32_t writePortb(int32_t count, uint8_t *bytes) { (void)count; (void)bytes; return KELBRA_NO_ENCODER; }
