/*
 * Kelbra: card-encoder library for RF hotel door locks.
 *
 * The C ABI. Every function is exported under its plain name. On 32-bit
 * Windows every function uses the standard calling convention (the callee
 * removes its arguments) except kelTest, which is caller-pops.
 *
 * Conventions that hold for every function below:
 *  - Every argument is 32 bits wide. encoderKind uses its low 8 bits: 0 is the
 *    D12 encoder (d12 driver), 1 to 255 the D12C encoder (d12c driver).
 *    Byte-valued arguments use their low 8 bits, sequence and nibble
 *    arguments their low 4 bits.
 *  - Buffers belong to the caller and must hold the size documented on each
 *    function; the library writes exactly that many bytes at most.
 *  - A device operation that fails at the driver returns the driver's
 *    non-zero result unchanged. A failed operation leaves its output buffer
 *    untouched, except that a card builder has already written its hex text
 *    and ReadWriteCardFlag its reported bytes when only the card write failed.
 *  - The selectors cardType and mode are compared as whole 32-bit values.
 *  - A NULL buffer or text, or a text shorter than its fixed length, is
 *    refused with KELBRA_INVALID_ARGUMENT before any driver call.
 *  - Text arguments are read at fixed positions and are not validated beyond
 *    their length: the two-digit rules turn any character into a number.
 *  - One encoder serves one program at a time. These functions hand over
 *    whatever the encoder answered, so while a second program talks to the
 *    same encoder a call can return 0 with that program's answer (a ReadCard
 *    holding E2 bytes), and a ReadRecord loses the records the other program
 *    read. To share an encoder between programs, let the key service drive
 *    it; the typed C++ API (kelbra.hpp) refuses such answers.
 */
#ifndef KELBRA_KELBRA_H
#define KELBRA_KELBRA_H

#include <stdint.h>

#if (defined(_WIN32) && defined(__i386__)) || defined(_M_IX86)
#define KELBRA_CALL __stdcall
#define KELBRA_CDECL __cdecl
#else
#define KELBRA_CALL
#define KELBRA_CDECL
#endif

#if defined(KELBRA_BUILDING) && !defined(_WIN32)
#define KELBRA_API __attribute__((visibility("default")))
#else
#define KELBRA_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Results of the library's own. Any other non-zero result is a driver's. */
#define KELBRA_OK 0
#define KELBRA_INVALID_ARGUMENT (-87) /* refused argument; nothing was sent */
#define KELBRA_CARD_NOT_READ (-1)     /* read status byte other than 0x01 */
#define KELBRA_BAD_STATUS 1           /* decoder: status character not "1", or text too short */
#define KELBRA_NOT_GUEST_CARD 3       /* decoder: kind character not "6" */
#define KELBRA_TEST_VALUE 2011        /* what kelTest returns */

/* Output sizes in bytes, the terminating NUL included. */
#define KELBRA_CARD_HEX_SIZE 41      /* hex text of a 20-byte card image */
#define KELBRA_ANSWER_HEX_SIZE 73    /* hex text of the first 36 answer bytes */
#define KELBRA_REPORT_HEX_SIZE 129   /* hex text of a whole 64-byte report */
#define KELBRA_BLOCK_HEX_SIZE 17     /* WriteBlock's fixed text */
#define KELBRA_VERSION_SIZE 19       /* GetDLLVersion's text */
#define KELBRA_KIND_SIZE 1           /* GetCardTypeByCardDataStr: one character, no NUL */
#define KELBRA_LOCK_NO_SIZE 9        /* 8 digits */
#define KELBRA_DATE_TIME_SIZE 11     /* YYMMDDhhmm */
#define KELBRA_RECORD_TIME_SIZE 14   /* mark, YYMMDDhhmm, seconds */
#define KELBRA_RECORDS_SIZE 18945    /* 256 record texts of 74 characters */
#define KELBRA_REPORTED_HEX_SIZE 9   /* ReadWriteCardFlag: 4 bytes as hex */
#define KELBRA_WRITE_PAYLOAD_SIZE 32 /* WriteCard reads this many bytes */

/* ---- Encoder port ------------------------------------------------------ */

/* Opens the selected encoder; returns the driver's open result unchanged. */
KELBRA_API int32_t KELBRA_CALL initializeUSB(int32_t encoderKind);
/* Releases nothing and never calls a driver (the library holds no handle);
 * returns 0 for any encoderKind. */
KELBRA_API int32_t KELBRA_CALL CloseUSB(int32_t encoderKind);
/* Sends the low 8 bits of count (1 to 64) bytes as they are, with no frame,
 * padding or check; other counts and a NULL bytes are refused with
 * KELBRA_INVALID_ARGUMENT. Returns the driver's write result. */
KELBRA_API int32_t KELBRA_CALL DirectWriteUSB(int32_t encoderKind, int32_t count, const uint8_t *bytes);
/* Reads one report; on success writes KELBRA_REPORT_HEX_SIZE bytes of hex text
 * (a report the driver did not fill reads as the filler CC). */
KELBRA_API int32_t KELBRA_CALL DirectReadUSB(int32_t encoderKind, char *hexOut);

/* ---- Encoder commands -------------------------------------------------- */
/* The answer commands write KELBRA_ANSWER_HEX_SIZE bytes into hexOut on
 * success, the encoder's answer as it came (it is not checked to answer the
 * command sent); hexOut is untouched otherwise. */

/* Sends the beep command with the low 8 bits of beep; no answer is read. */
KELBRA_API int32_t KELBRA_CALL Buzzer(int32_t encoderKind, int32_t beep);
/* Sends the reader-mode command with the low 8 bits of mode1 and mode2; no
 * answer is read. */
KELBRA_API int32_t KELBRA_CALL SetReaderMode(int32_t encoderKind, int32_t mode1, int32_t mode2);
/* Reads the encoder's E2 memory at the low 8 bits of address. */
KELBRA_API int32_t KELBRA_CALL ReadE2(int32_t encoderKind, int32_t address, char *hexOut);
/* Writes the low 8 bits of count (0 to 59) raw bytes of data at the low 8 bits
 * of address; a larger count, or a NULL data with a count above 0, is refused
 * with KELBRA_INVALID_ARGUMENT. No answer is read. */
KELBRA_API int32_t KELBRA_CALL WriteE2(int32_t encoderKind, int32_t address, int32_t count, const uint8_t *data);
/* Reads the encoder's RID. */
KELBRA_API int32_t KELBRA_CALL ReadRID(int32_t encoderKind, char *hexOut);
/* Reads the ID of a T5557 card on the encoder. */
KELBRA_API int32_t KELBRA_CALL ReadCardID_T5557(int32_t encoderKind, char *hexOut);
/* Reads the card block at the low 8 bits of blockNo. */
KELBRA_API int32_t KELBRA_CALL ReadBlock(int32_t encoderKind, int32_t blockNo, char *hexOut);
/* Never calls a driver and ignores encoderKind and blockNo: writes
 * "55050100F000006A" (KELBRA_BLOCK_HEX_SIZE bytes) and returns 0. */
KELBRA_API int32_t KELBRA_CALL WriteBlock(int32_t encoderKind, int32_t blockNo, char *hexOut);

/* ---- Utilities --------------------------------------------------------- */

/* count bytes (low 16 bits, 0 to 16384) to 2*count upper-case hex characters
 * and a NUL. Returns 1, or 0 for a count out of range or a NULL pointer
 * (nothing written). */
KELBRA_API int16_t KELBRA_CALL hex_a(const uint8_t *bytes, char *hexOut, int32_t count);
/* count characters (low 16 bits, even, 0 to 32766) of either case to count/2
 * bytes and a zero byte. Returns 1, or 0 at the first pair that is not hex
 * (the bytes before it are kept, no zero byte is written, nothing after that
 * pair is read) or for a count out of range or a NULL pointer. */
KELBRA_API int16_t KELBRA_CALL a_hex(const char *hexText, uint8_t *bytesOut, int32_t count);
/* Writes the version text (KELBRA_VERSION_SIZE bytes, NUL included); returns 0. */
KELBRA_API int32_t KELBRA_CALL GetDLLVersion(char *textOut);
/* Returns KELBRA_TEST_VALUE; caller-pops on 32-bit Windows. */
KELBRA_API int32_t KELBRA_CDECL kelTest(void);

/* ---- Card writing ------------------------------------------------------ */
/* Every builder writes the image's hex text (KELBRA_CARD_HEX_SIZE bytes) into
 * hexOut, then sends the write-card command and returns its result; a failed
 * write leaves the text written. Arguments, where a builder takes them:
 *  - siteCode: split into image bytes 1 to 3 by signed 32-bit division, so
 *    bits 14 and 15 (and every bit above 23) are lost;
 *  - cardSeq: its low 4 bits, the low nibble of image byte 9 (under the kind
 *    code); cardNo: its low 8 bits, image byte 8;
 *  - cardFlag: its low 8 bits non-zero adds 0x80 to image byte 4;
 *  - date-time texts: YYMMDDhhmm, 10 characters, packed into 3 bytes (the
 *    year as a 4-bit count from 2009); lockNo: 8 digits L1 L2 L3 L4, of which
 *    the card keeps the low 4 bits of L1; timeOfDay: hhmm, kept in steps of
 *    ten minutes. Each two characters are read as ((c0-48)*10 + (c1-48))
 *    modulo 256: no character is refused, out-of-range values spill over.
 * Some kinds carry pseudo-random bytes, drawn from the calling thread's
 * generator (each thread starts from the same state). */

/* Sends the KELBRA_WRITE_PAYLOAD_SIZE bytes at image as they are; nothing
 * is checked or written back. */
KELBRA_API int32_t KELBRA_CALL WriteCard(int32_t encoderKind, const uint8_t *image);

/* Guest card (kind 6): lock number in bytes 4 to 7, begin in bytes 10 to 12,
 * end in bytes 13 to 15; no pseudo-random byte. Ignores doorsNibble. */
KELBRA_API int32_t KELBRA_CALL GuestCard(int32_t encoderKind, int32_t siteCode, int32_t cardSeq, int32_t cardNo,
                                         int32_t cardFlag, int32_t doorsNibble, const char *beginTime,
                                         const char *endTime, const char *lockNo, char *hexOut);
/* As GuestCard, with 0x40 added to image byte 2. */
KELBRA_API int32_t KELBRA_CALL GuestCard1(int32_t encoderKind, int32_t siteCode, int32_t cardSeq, int32_t cardNo,
                                          int32_t cardFlag, int32_t doorsNibble, const char *beginTime,
                                          const char *endTime, const char *lockNo, char *hexOut);
/* As GuestCard, with bit 7 of image byte 6 clear. */
KELBRA_API int32_t KELBRA_CALL GuestCard2(int32_t encoderKind, int32_t siteCode, int32_t cardSeq, int32_t cardNo,
                                          int32_t cardFlag, int32_t doorsNibble, const char *beginTime,
                                          const char *endTime, const char *lockNo, char *hexOut);
/* Check-out card (kind 7): the issue time; bytes 4 to 7 and 13 to 15 are
 * pseudo-random. */
KELBRA_API int32_t KELBRA_CALL CheckOutCard(int32_t encoderKind, int32_t siteCode, int32_t cardSeq, int32_t cardNo,
                                            const char *issueTime, char *hexOut);

/* Staff cards (kinds 8, A, B, C, D): byte4Value's low 8 bits in image byte 4
 * (plus 0x80 with cardFlag), timeOfDay (hhmm, 4 characters) in byte 5, the
 * low 4 bits of doorsNibble in the high nibble of byte 7, begin in bytes 10
 * to 12 and end in 13 to 15. */
/* Group card: the low 8 bits of groupByte in image byte 6. */
KELBRA_API int32_t KELBRA_CALL GroupCard(int32_t encoderKind, int32_t siteCode, int32_t cardSeq, int32_t cardNo,
                                         int32_t cardFlag, int32_t doorsNibble, int32_t byte4Value,
                                         const char *beginTime, const char *timeOfDay, const char *endTime,
                                         int32_t groupByte, char *hexOut);
/* Emergency card: 0x40 added to image byte 2; byte 6 pseudo-random. */
KELBRA_API int32_t KELBRA_CALL EmergencyCard(int32_t encoderKind, int32_t siteCode, int32_t cardSeq, int32_t cardNo,
                                             int32_t cardFlag, int32_t doorsNibble, int32_t byte4Value,
                                             const char *beginTime, const char *timeOfDay, const char *endTime,
                                             char *hexOut);
/* Master card: byte 6 pseudo-random. */
KELBRA_API int32_t KELBRA_CALL MasterCard(int32_t encoderKind, int32_t siteCode, int32_t cardSeq, int32_t cardNo,
                                          int32_t cardFlag, int32_t doorsNibble, int32_t byte4Value,
                                          const char *beginTime, const char *timeOfDay, const char *endTime,
                                          char *hexOut);
/* Building card: building is 2 characters, read as a two-digit field whose
 * low 4 bits go into the low nibble of image byte 7; byte 6 pseudo-random. */
KELBRA_API int32_t KELBRA_CALL BuildingCard(int32_t encoderKind, int32_t siteCode, int32_t cardSeq, int32_t cardNo,
                                            int32_t cardFlag, int32_t doorsNibble, int32_t byte4Value,
                                            const char *beginTime, const char *timeOfDay, const char *endTime,
                                            const char *building, char *hexOut);
/* Floor card: buildingFloor is 4 characters BBFF; the building as in
 * BuildingCard, the floor (a two-digit field) in image byte 6. */
KELBRA_API int32_t KELBRA_CALL FloorCard(int32_t encoderKind, int32_t siteCode, int32_t cardSeq, int32_t cardNo,
                                         int32_t cardFlag, int32_t doorsNibble, int32_t byte4Value,
                                         const char *beginTime, const char *timeOfDay, const char *endTime,
                                         const char *buildingFloor, char *hexOut);

/* Setting and control cards: the issue time in image bytes 10 to 12; bytes
 * 13 to 15 pseudo-random unless said otherwise. */
/* Record card (kind 1): the low 8 bits of recordByte in image byte 7; bytes 4
 * to 6 pseudo-random. */
KELBRA_API int32_t KELBRA_CALL RecordCard(int32_t encoderKind, int32_t siteCode, int32_t cardSeq, int32_t cardNo,
                                          int32_t recordByte, const char *issueTime, char *hexOut);
/* Room-set card (kind 2): the lock number in bytes 4 to 7, the low 4 bits of
 * doorsNibble in the high nibble of byte 7. */
KELBRA_API int32_t KELBRA_CALL RoomSetCard(int32_t encoderKind, int32_t siteCode, int32_t cardSeq, int32_t cardNo,
                                           int32_t doorsNibble, const char *issueTime, const char *lockNo,
                                           char *hexOut);
/* Time-set card (kind 3): the low 3 bits of weekDay in image byte 13; bytes 4
 * to 7, 14 and 15 pseudo-random. */
KELBRA_API int32_t KELBRA_CALL TimeSetCard(int32_t encoderKind, int32_t siteCode, int32_t cardSeq, int32_t cardNo,
                                           int32_t weekDay, const char *issueTime, char *hexOut);
/* Limit card (kind 4): limitBytes are 4 raw bytes for image bytes 4 to 7,
 * copied as they are (a zero byte included); NULL is refused. */
KELBRA_API int32_t KELBRA_CALL LimitCard(int32_t encoderKind, int32_t siteCode, int32_t cardSeq, int32_t cardNo,
                                         const char *issueTime, const uint8_t *limitBytes, char *hexOut);
/* Group-set card (kind 5): the low 8 bits of groupByte6 and groupByte7 in
 * image bytes 6 and 7; bytes 4 and 5 pseudo-random. */
KELBRA_API int32_t KELBRA_CALL GroupSetCard(int32_t encoderKind, int32_t siteCode, int32_t cardSeq, int32_t cardNo,
                                            const char *issueTime, int32_t groupByte6, int32_t groupByte7,
                                            char *hexOut);
/* Reset card (kind 0): the complement of site bytes 2 and 3 in image bytes 4
 * and 5, the low 8 bits of resetByte6 and resetByte7 in bytes 6 and 7. */
KELBRA_API int32_t KELBRA_CALL ResetCard(int32_t encoderKind, int32_t siteCode, int32_t cardSeq, int32_t cardNo,
                                         int32_t resetByte6, int32_t resetByte7, const char *issueTime, char *hexOut);
/* Close card (kind 0): image bytes 2 and 3 are 3F FF, the complement of the
 * site's own bytes 2 and 3 in bytes 4 and 5, bytes 6 and 7 zero. */
KELBRA_API int32_t KELBRA_CALL CloseCard(int32_t encoderKind, int32_t siteCode, int32_t cardSeq, int32_t cardNo,
                                         const char *issueTime, char *hexOut);
/* Erase card: the marker and site bytes, then FF in every byte to the end of
 * the image; no sequence, number or time. */
KELBRA_API int32_t KELBRA_CALL CardErase(int32_t encoderKind, int32_t siteCode, char *hexOut);

/* ---- Card reading ------------------------------------------------------ */

/* Reads the card; on success writes the card data string
 * (KELBRA_ANSWER_HEX_SIZE bytes): answer bytes 0 to 35, the read status in
 * byte 2, the image from byte 3. The read status byte is not examined. */
KELBRA_API int32_t KELBRA_CALL ReadCard(int32_t encoderKind, char *dataOut);
/* The decoders take a card data string and write nothing unless they return
 * 0. They return KELBRA_BAD_STATUS when character 5 (the read status's low
 * digit) is not '1' or the text ends before the last character they read; a
 * character that is no hex digit reads as 0. They never call a driver and
 * ignore their first int32_t argument. */
/* Reads 25 characters; writes character 24 (the kind code digit) as it
 * stands, KELBRA_KIND_SIZE byte, no NUL. */
KELBRA_API int32_t KELBRA_CALL GetCardTypeByCardDataStr(const char *dataStr, char *kindOut);
/* Reads 25 characters; KELBRA_NOT_GUEST_CARD unless character 24 is '6'.
 * Writes the lock number of image bytes 4 to 7 (bit 7 of bytes 4 to 6 and the
 * high nibble of byte 7 left out) as 8 digits and a NUL, KELBRA_LOCK_NO_SIZE
 * bytes. */
KELBRA_API int32_t KELBRA_CALL GetGuestLockNoByCardDataStr(int32_t ignored, const char *dataStr, char *lockOut);
/* Read 32 (begin, image bytes 10 to 12) or 38 (end, bytes 13 to 15)
 * characters and write YYMMDDhhmm and a NUL, KELBRA_DATE_TIME_SIZE bytes: the
 * year 24 to 39, the other fields as their bits hold them (not checked to be
 * a calendar date). Any kind of card is decoded. */
KELBRA_API int32_t KELBRA_CALL GetGuestSTimeByCardDataStr(int32_t ignored, const char *dataStr, char *timeOut);
KELBRA_API int32_t KELBRA_CALL GetGuestETimeByCardDataStr(int32_t ignored, const char *dataStr, char *timeOut);

/* Downloads up to 256 opening records as back-to-back 74-character texts
 * (KELBRA_RECORDS_SIZE bytes at most), each record's text followed by a NUL
 * that the next one overwrites. When no record arrives nothing is written, not
 * even a NUL: set recordsOut[0] to 0 before the call. Returns 0 once the
 * command was sent, however many records arrived. */
KELBRA_API int32_t KELBRA_CALL ReadRecord(int32_t encoderKind, char *recordsOut);
/* Reads the first 16 characters of a record text and writes
 * KELBRA_RECORD_TIME_SIZE bytes: character 0 as it stands, YYMMDDhhmm of
 * record bytes 4 to 6, two digits of seconds (twice bits 0-4 of byte 7) and a
 * NUL. A non-hex character reads as 0; a text shorter than 16 characters
 * gives KELBRA_BAD_STATUS and writes nothing. Never calls a driver. */
KELBRA_API int32_t KELBRA_CALL GetOpenRecordByDataStr(const char *recordText, char *timeOut);

/* ---- Card initialisation and kind rewrite ------------------------------ */

/* cardType 0, 1 or 2 (others refused with KELBRA_INVALID_ARGUMENT); hexOut
 * receives KELBRA_ANSWER_HEX_SIZE bytes on success. */
KELBRA_API int32_t KELBRA_CALL IniCard(int32_t encoderKind, int32_t cardType, char *hexOut);
/* cardType 0 or 1; initHex starts with 8 (IniCard1) or 12 (IniCard2) hex
 * digits of either case; nothing after them is read. Another card type, a
 * shorter text or a character that is no hex digit is refused with
 * KELBRA_INVALID_ARGUMENT. hexOut receives KELBRA_ANSWER_HEX_SIZE bytes on
 * success. */
KELBRA_API int32_t KELBRA_CALL IniCard1(int32_t encoderKind, int32_t cardType, const char *initHex, char *hexOut);
KELBRA_API int32_t KELBRA_CALL IniCard2(int32_t encoderKind, int32_t cardType, const char *initHex, char *hexOut);
/* Reads the card, then: mode 3 writes nothing to the card; 1 rewrites its
 * kind code to guest (6), 0 to F; any other mode writes image bytes 0 to 15
 * back unchanged. hexOut receives answer bytes 28 to 31 as hex
 * (KELBRA_REPORTED_HEX_SIZE bytes) once the card was read with status 0x01,
 * even if writing it back then fails; a read status other than 0x01 gives
 * KELBRA_CARD_NOT_READ and writes nothing. */
KELBRA_API int32_t KELBRA_CALL ReadWriteCardFlag(int32_t encoderKind, char *hexOut, int32_t mode);

#ifdef __cplusplus
}
#endif

#endif /* KELBRA_KELBRA_H */
