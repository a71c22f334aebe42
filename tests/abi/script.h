/*
 * The script and trace behind the scripted d12.dll and d12c.dll of the ABI
 * suite. Both stand-ins hand every transfer to abi_script.dll, which records
 * it in one trace shared by the two drivers and every thread, and answers
 * reads from the answers the test queued for that driver.
 */
#ifndef KELBRA_ABI_SCRIPT_H
#define KELBRA_ABI_SCRIPT_H

#include <stdint.h>

#ifdef KELBRA_BUILDING_ABI_SCRIPT
#define ABI_SCRIPT_API __declspec(dllexport)
#else
#define ABI_SCRIPT_API __declspec(dllimport)
#endif

#ifdef __cplusplus
extern "C" {
#endif

enum { ABI_D12 = 0, ABI_D12C = 1 };
enum { ABI_OPEN = 'O', ABI_READ = 'R', ABI_WRITE = 'W' };
enum { ABI_REPORT_BYTES = 64 };

/* What a read returns when no answer is queued for its driver; the buffer is
 * left as it was. */
#define ABI_NO_ANSWER 0x4E

typedef struct {
  int32_t driver;                  /* ABI_D12 or ABI_D12C */
  int32_t op;                      /* ABI_OPEN, ABI_READ or ABI_WRITE */
  int32_t count;                   /* as the library passed it */
  uint8_t bytes[ABI_REPORT_BYTES]; /* a write's bytes (count of them), or what a read delivered */
  uint32_t thread;                 /* GetCurrentThreadId of the caller */
} AbiTransfer;

/* Empties the trace and the queues; opens and writes succeed again. */
ABI_SCRIPT_API void __cdecl abi_reset(void);
/* What the driver's open and write operations return from now on. */
ABI_SCRIPT_API void __cdecl abi_set_results(int32_t driver, int32_t open_result, int32_t write_result);
/* The next unanswered read of the driver returns 0 with these bytes (at most 64). */
ABI_SCRIPT_API void __cdecl abi_queue_answer(int32_t driver, const uint8_t *bytes, int32_t count);
ABI_SCRIPT_API int32_t __cdecl abi_trace_size(void);
/* Copies entry i of the trace; 0 when there is no such entry. */
ABI_SCRIPT_API int32_t __cdecl abi_trace_at(int32_t i, AbiTransfer *out);

/* The stand-in drivers' one entry. */
ABI_SCRIPT_API int32_t __cdecl abi_transfer(int32_t driver, int32_t op, int32_t count, uint8_t *buffer);

#ifdef __cplusplus
}
#endif

#endif
