/*
 * What the stand-in driver libraries forward their three functions to, with
 * their encoder kind. Exported by the emulator library for the shims only.
 */
#ifndef KELBRA_EMULATOR_DRIVER_ENTRY_H
#define KELBRA_EMULATOR_DRIVER_ENTRY_H

#include "kelbra/emulator.h"

#ifdef __cplusplus
extern "C" {
#endif

KELBRA_EMULATOR_API int32_t KELBRA_EMULATOR_CALL kelbra_emulator_driver_open(int32_t encoder_kind);
KELBRA_EMULATOR_API int32_t KELBRA_EMULATOR_CALL kelbra_emulator_driver_read(int32_t encoder_kind, int32_t count,
                                                                             uint8_t *buffer);
KELBRA_EMULATOR_API int32_t KELBRA_EMULATOR_CALL kelbra_emulator_driver_write(int32_t encoder_kind, int32_t count,
                                                                              const uint8_t *bytes);

#ifdef __cplusplus
}
#endif

#endif
