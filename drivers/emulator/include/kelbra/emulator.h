/*
 * Control interface of the emulated encoder.
 *
 * The emulated D12 and D12C encoders keep their state (card slot, E2 memory,
 * RID, T5557 ID, beeper and reader mode, queued opening records, pending
 * answers) in one JSON file per encoder kind in a state directory shared by
 * processes:
 *   KELBRA_EMULATOR_DIR if set, else $XDG_STATE_HOME/kelbra/emulator, else
 *   ~/.local/state/kelbra/emulator (%LOCALAPPDATA%\kelbra\emulator on Windows).
 *
 * encoder_kind: only its low 8 bits count; 0 is the D12, anything else the D12C.
 *
 * Every function returns KELBRA_EMULATOR_OK (0) on success or one of the
 * negative results below. Functions that fill a text buffer instead return the
 * number of bytes the text needs including its NUL (so a first call with
 * size 0 sizes the buffer); they write nothing when size is too small.
 */
#ifndef KELBRA_EMULATOR_H
#define KELBRA_EMULATOR_H

#include <stdint.h>

#ifdef _WIN32
#define KELBRA_EMULATOR_CALL __cdecl
#ifdef KELBRA_BUILDING_EMULATOR
#define KELBRA_EMULATOR_API __declspec(dllexport)
#else
#define KELBRA_EMULATOR_API __declspec(dllimport)
#endif
#else
#define KELBRA_EMULATOR_CALL
#define KELBRA_EMULATOR_API __attribute__((visibility("default")))
#endif

#define KELBRA_EMULATOR_OK 0
/* The state file exists but is not a valid state (bad JSON, bytes after it,
 * unknown format, wrong field sizes, larger than 64 MiB), or reading it ran
 * out of memory. It is left as it is; fix or delete it. */
#define KELBRA_EMULATOR_CORRUPT_STATE (-1)
/* The state directory or file could not be created, locked, read or written,
 * or the state file is a symbolic link or not a regular file. A directory this
 * process cannot write to still serves the calls that only read. */
#define KELBRA_EMULATOR_IO_ERROR (-2)
/* A required pointer was NULL or a size was negative. */
#define KELBRA_EMULATOR_BAD_ARGUMENT (-3)
/* The record queue already holds the most records an encoder keeps (65536). */
#define KELBRA_EMULATOR_QUEUE_FULL (-5)
/* Another process held the encoder's lock for longer than the lock wait
 * (KELBRA_EMULATOR_LOCK_WAIT seconds, a decimal number from 0 to 3600; 5 when
 * unset): a call stuck in another program, or one that was stopped. Nothing
 * was changed; try again once the other program is done. */
#define KELBRA_EMULATOR_BUSY (-6)

/* Results of the driver functions (IniUsb/readPortb/writePortb and
 * IniUsbKel/readPortKel/writePortKel) besides 0; positive so that they never
 * look like one of the library's own results. */
/* A read with no report to deliver: the last command has no answer (left), or
 * its answers were all read. Returned at once; a read never blocks. */
#define KELBRA_EMULATOR_DRIVER_NOTHING_TO_READ 1001
/* As KELBRA_EMULATOR_CORRUPT_STATE: the state file is left untouched. */
#define KELBRA_EMULATOR_DRIVER_CORRUPT_STATE 1002
/* As KELBRA_EMULATOR_IO_ERROR. */
#define KELBRA_EMULATOR_DRIVER_IO_ERROR 1003
/* A NULL buffer, or a count outside 1 to 64. */
#define KELBRA_EMULATOR_DRIVER_BAD_ARGUMENT 1004
/* As KELBRA_EMULATOR_BUSY: the encoder is busy with another program. */
#define KELBRA_EMULATOR_DRIVER_BUSY 1005
/* A transfer fault staged with kelbra_emulator_stage_faults fired: this
 * transfer failed and nothing else changed. */
#define KELBRA_EMULATOR_DRIVER_STAGED_FAULT 1006

/* Faults to stage (kelbra_emulator_stage_faults), as bits. */
/* The card takes every write but keeps its bytes (a write-protected card);
 * stays until cleared. */
#define KELBRA_EMULATOR_FAULT_CARD_KEEPS_BYTES 0x1
/* The next driver write fails (KELBRA_EMULATOR_DRIVER_STAGED_FAULT); the
 * encoder never sees it. Fires once. */
#define KELBRA_EMULATOR_FAULT_FAIL_NEXT_WRITE 0x2
/* The next driver read that delivers an answer or a record fails, and that
 * report is lost. The D12's extra report ahead of an answer still arrives (a
 * failure there goes unnoticed). Fires once. */
#define KELBRA_EMULATOR_FAULT_FAIL_NEXT_READ 0x4
#define KELBRA_EMULATOR_FAULT_ALL 0x7

#define KELBRA_EMULATOR_IMAGE_SIZE 20
#define KELBRA_EMULATOR_SERIAL_SIZE 4
#define KELBRA_EMULATOR_RECORD_SIZE 37
#define KELBRA_EMULATOR_E2_SIZE 256
#define KELBRA_EMULATOR_RID_SIZE 4
#define KELBRA_EMULATOR_T5557_SIZE 5

#ifdef __cplusplus
extern "C" {
#endif

/* A fresh encoder: blank card in the slot, E2 zeroed, default RID and T5557
 * ID, no records, nothing pending. The one function that replaces a corrupt
 * state file (deliberately: every other one reports it and leaves it). */
KELBRA_EMULATOR_API int32_t KELBRA_EMULATOR_CALL kelbra_emulator_reset(int32_t encoder_kind);

/* Puts a card in the slot, replacing any card there. image20 NULL: a blank
 * (all zero, uninitialised) card. serial4 NULL: keep the serial of the card in
 * the slot, or the default serial when the slot was empty. */
KELBRA_EMULATOR_API int32_t KELBRA_EMULATOR_CALL kelbra_emulator_place_card(int32_t encoder_kind,
                                                                            const uint8_t *image20,
                                                                            const uint8_t *serial4);

/* Empties the slot (no error when it is already empty). */
KELBRA_EMULATOR_API int32_t KELBRA_EMULATOR_CALL kelbra_emulator_remove_card(int32_t encoder_kind);

/* Queues one 37-byte opening record; the encoder sets its mark (0x55) and
 * sequence number when it delivers it. */
KELBRA_EMULATOR_API int32_t KELBRA_EMULATOR_CALL kelbra_emulator_add_record(int32_t encoder_kind,
                                                                            const uint8_t *record37);

/* Queues count records of 37 bytes each, back to back at records, as one
 * change: all or (KELBRA_EMULATOR_QUEUE_FULL) none. */
KELBRA_EMULATOR_API int32_t KELBRA_EMULATOR_CALL kelbra_emulator_add_records(int32_t encoder_kind,
                                                                             const uint8_t *records, int32_t count);

/* Sets the encoder's RID (4 bytes) and the T5557 card ID (5 bytes) that
 * the encoder answers with. */
KELBRA_EMULATOR_API int32_t KELBRA_EMULATOR_CALL kelbra_emulator_set_rid(int32_t encoder_kind, const uint8_t *rid4);
KELBRA_EMULATOR_API int32_t KELBRA_EMULATOR_CALL kelbra_emulator_set_t5557_id(int32_t encoder_kind, const uint8_t *id5);

/* Replaces the staged faults with faults, a set of KELBRA_EMULATOR_FAULT_*
 * bits; 0 clears them all. Other bits: KELBRA_EMULATOR_BAD_ARGUMENT, nothing
 * changed. A reset clears them too; placing a card does not. */
KELBRA_EMULATOR_API int32_t KELBRA_EMULATOR_CALL kelbra_emulator_stage_faults(int32_t encoder_kind, int32_t faults);

/* The whole state as the JSON text stored in the state file (see
 * drivers/emulator/README.md); a missing state gives the fresh encoder's. */
KELBRA_EMULATOR_API int32_t KELBRA_EMULATOR_CALL kelbra_emulator_state_json(int32_t encoder_kind, char *out,
                                                                            int32_t size);

/* The path of the state file of this encoder kind. */
KELBRA_EMULATOR_API int32_t KELBRA_EMULATOR_CALL kelbra_emulator_state_path(int32_t encoder_kind, char *out,
                                                                            int32_t size);

/* A short English text for any result above, control or driver ("unknown
 * result" for others); the text is static. */
KELBRA_EMULATOR_API const char *KELBRA_EMULATOR_CALL kelbra_emulator_result_text(int32_t result);

#ifdef __cplusplus
}
#endif

#endif
