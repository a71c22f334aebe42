// The six driver functions of an encoder stand-in, both drivers answered
// alike. Included once, at the end of the stand-in's file, after it defines
// kelbra::bench::on_read and on_write: the calls stay direct, so the
// instruction counts measure the library and not a forwarding layer.
#pragma once

#include <cstdint>

#include "port/driver_abi.h"

extern "C" {
int32_t IniUsb(void) { return 0; }
int32_t readPortb(int32_t count, uint8_t* buffer) { return kelbra::bench::on_read(buffer, count); }
int32_t writePortb(int32_t count, uint8_t* bytes) { return kelbra::bench::on_write(bytes, count); }
int32_t IniUsbKel(void) { return 0; }
int32_t readPortKel(int32_t count, uint8_t* buffer) { return kelbra::bench::on_read(buffer, count); }
int32_t writePortKel(int32_t count, uint8_t* bytes) { return kelbra::bench::on_write(bytes, count); }
}
