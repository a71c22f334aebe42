/*
 * Plays back prepared results to two emulated drivers and logs their transfers, with all state
 * behind one lock. A test first clears everything with abi_reset, then sets results and queues
 * answers; each driver call then arrives in abi_transfer, which chooses the result and appends a
 * trace entry in the same locked step. The test reads the entries back by index afterwards.
 */
#include "script.h"

#include <string.h>
#include <windows.h>

enum { kTraceCapacity = 1024, kQueueCapacity = 16 };

typedef struct {
  uint8_t bytes[ABI_REPORT_BYTES];
  int32_t count;
} Answer;

typedef struct {
  int32_t open_result;
  int32_t write_result;
  Answer answers[kQueueCapacity];
  /* Both indexes only rise until abi_reset, so a slot is not reused after delivery and a driver
     gets at most 16 answers per reset. */
  int32_t queued;
  int32_t delivered;
} Driver;

/* The library is called from several threads at once; the trace keeps one order. */
static CRITICAL_SECTION lock;
static AbiTransfer trace[kTraceCapacity];
static int32_t trace_size;
static Driver drivers[2];

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reserved;
  if (reason == DLL_PROCESS_ATTACH) InitializeCriticalSection(&lock);
  if (reason == DLL_PROCESS_DETACH) DeleteCriticalSection(&lock);
  return TRUE;
}

static Driver *driver_of(int32_t driver) { return &drivers[driver == ABI_D12 ? 0 : 1]; }

void __cdecl abi_reset(void) {
  EnterCriticalSection(&lock);
  trace_size = 0;
  memset(drivers, 0, sizeof drivers);
  LeaveCriticalSection(&lock);
}

void __cdecl abi_set_results(int32_t driver, int32_t open_result, int32_t write_result) {
  EnterCriticalSection(&lock);
  driver_of(driver)->open_result = open_result;
  driver_of(driver)->write_result = write_result;
  LeaveCriticalSection(&lock);
}

void __cdecl abi_queue_answer(int32_t driver, const uint8_t *bytes, int32_t count) {
  EnterCriticalSection(&lock);
  Driver *d = driver_of(driver);
  /* An answer that does not fit is dropped without a sign to the caller. */
  if (d->queued < kQueueCapacity && count >= 0 && count <= ABI_REPORT_BYTES) {
    memcpy(d->answers[d->queued].bytes, bytes, (size_t)count);
    d->answers[d->queued].count = count;
    d->queued++;
  }
  LeaveCriticalSection(&lock);
}

int32_t __cdecl abi_trace_size(void) {
  EnterCriticalSection(&lock);
  int32_t size = trace_size;
  LeaveCriticalSection(&lock);
  return size;
}

int32_t __cdecl abi_trace_at(int32_t i, AbiTransfer *out) {
  EnterCriticalSection(&lock);
  int32_t found = i >= 0 && i < trace_size;
  if (found) *out = trace[i];
  LeaveCriticalSection(&lock);
  return found;
}

int32_t __cdecl abi_transfer(int32_t driver, int32_t op, int32_t count, uint8_t *buffer) {
  EnterCriticalSection(&lock);
  Driver *d = driver_of(driver);
  /* The initializer zeroes bytes, so whatever is not copied below reads as 0 in the trace. */
  AbiTransfer entry = {.driver = driver, .op = op, .count = count, .thread = GetCurrentThreadId()};
  int32_t result = 0;
  if (op == ABI_OPEN) {
    result = d->open_result;
  } else if (op == ABI_WRITE) {
    if (buffer != NULL && count > 0 && count <= ABI_REPORT_BYTES) memcpy(entry.bytes, buffer, (size_t)count);
    result = d->write_result;
  } else if (d->delivered < d->queued) {
    const Answer *a = &d->answers[d->delivered++];
    /* A 64-byte answer read with count 8 delivers 8 bytes; the other 56 are lost, since delivered
       has already moved on. */
    const int32_t n = a->count < count ? a->count : count; /* a driver writes at most count bytes */
    if (n > 0) {
      memcpy(buffer, a->bytes, (size_t)n);
      memcpy(entry.bytes, a->bytes, (size_t)n);
    }
  } else {
    result = ABI_NO_ANSWER;
  }
  /* Once 1024 entries are stored, transfers still get their results but are no longer logged. */
  if (trace_size < kTraceCapacity) trace[trace_size++] = entry;
  LeaveCriticalSection(&lock);
  return result;
}
