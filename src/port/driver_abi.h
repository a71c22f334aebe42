/*
 * The six functions the library imports from the two encoder drivers
 * (libd12/d12.dll and libd12c/d12c.dll). Caller-pops on every platform.
 * read: count is always 64; 0 means the buffer now holds one report.
 * write: count is 1 to 64; 0 means the bytes were sent.
 */
#ifndef KELBRA_DRIVER_ABI_H
#define KELBRA_DRIVER_ABI_H

#include <stdint.h>

#ifdef _WIN32
#define KELBRA_DRIVER_CALL __cdecl
#else
#define KELBRA_DRIVER_CALL
#endif

#if defined(KELBRA_BUILDING_DRIVER)
#ifdef _WIN32
#define KELBRA_DRIVER_API __declspec(dllexport)
#else
#define KELBRA_DRIVER_API __attribute__((visibility("default")))
#endif
#else
#define KELBRA_DRIVER_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

KELBRA_DRIVER_API int32_t KELBRA_DRIVER_CALL IniUsb(void);
KELBRA_DRIVER_API int32_t KELBRA_DRIVER_CALL readPortb(int32_t count, uint8_t *buffer);
KELBRA_DRIVER_API int32_t KELBRA_DRIVER_CALL writePortb(int32_t count, uint8_t *bytes);

KELBRA_DRIVER_API int32_t KELBRA_DRIVER_CALL IniUsbKel(void);
KELBRA_DRIVER_API int32_t KELBRA_DRIVER_CALL readPortKel(int32_t count, uint8_t *buffer);
KELBRA_DRIVER_API int32_t KELBRA_DRIVER_CALL writePortKel(int32_t count, uint8_t *bytes);

#ifdef __cplusplus
}
#endif

#endif
