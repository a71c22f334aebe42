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
#define KELBRA_INVALID_ARGUMENT (-87)  /* refused argument; nothing was sent */
#define KELBRA_CARD_NOT_READ (-1)      /* read status byte other than 0x01 */
#define KELBRA_BAD_STATUS 1            /* decoder: status character not "1", or text too short */
#define KELBRA_NOT_GUEST_CARD 3        /* decoder: kind character not "6" */
#define KELBRA_TEST_VALUE 2011         /* what kelTest returns */

/* Output sizes in bytes, the terminating NUL included. */
#define KELBRA_CARD_HEX_SIZE 41     /* hex text of a 20-byte card image */
#define KELBRA_ANSWER_HEX_SIZE 73   /* hex text of the first 36 answer bytes */
#define KELBRA_REPORT_HEX_SIZE 129  /* hex text of a whole 64-byte report */
#define KELBRA_BLOCK_HEX_SIZE 17    /* WriteBlock's fixed text */
#define KELBRA_VERSION_SIZE 19      /* GetDLLVersion's text */
#define KELBRA_KIND_SIZE 1          /* GetCardTypeByCardDataStr: one character, no NUL */
#define KELBRA_LOCK_NO_SIZE 9       /* 8 digits */
#define KELBRA_DATE_TIME_SIZE 11    /* YYMMDDhhmm */
#define KELBRA_RECORD_TIME_SIZE 14  /* mark, YYMMDDhhmm, seconds */
#define KELBRA_RECORDS_SIZE 18945   /* 256 record texts of 74 characters */
#define KELBRA_REPORTED_HEX_SIZE 9  /* ReadWriteCardFlag: 4 bytes as hex */
#define KELBRA_WRITE_PAYLOAD_SIZE 32 /* WriteCard reads this many bytes */

/* ---- Encoder port ------------------------------------------------------ */

/* Opens the selected encoder; returns the driver's open result unchanged. */
KELBRA_API int32_t KELBRA_CALL initializeUSB(int32_t encoderKind);
/* Releases nothing (the library holds no handle); returns 0. */
KELBRA_API int32_t KELBRA_CALL CloseUSB(int32_t encoderKind);
/* Sends the low 8 bits of count (1 to 64) bytes as they are; other counts
 * are refused with KELBRA_INVALID_ARGUMENT. */
KELBRA_API int32_t KELBRA_CALL DirectWriteUSB(int32_t encoderKind, int32_t count, const uint8_t *bytes);
/* Reads one report; on success writes KELBRA_REPORT_HEX_SIZE bytes of hex text. */
KELBRA_API int32_t KELBRA_CALL DirectReadUSB(int32_t encoderKind, char *hexOut);

/* ---- Encoder commands -------------------------------------------------- */

KELBRA_API int32_t KELBRA_CALL Buzzer(int32_t encoderKind, int32_t beep);
KELBRA_API int32_t KELBRA_CALL SetReaderMode(int32_t encoderKind, int32_t mode1, int32_t mode2);
/* The answer commands write KELBRA_ANSWER_HEX_SIZE bytes into hexOut on success. */
KELBRA_API int32_t KELBRA_CALL ReadE2(int32_t encoderKind, int32_t address, char *hexOut);
/* data: count raw bytes; a count (low 8 bits) above 59 is refused. */
KELBRA_API int32_t KELBRA_CALL WriteE2(int32_t encoderKind, int32_t address, int32_t count, const uint8_t *data);
KELBRA_API int32_t KELBRA_CALL ReadRID(int32_t encoderKind, char *hexOut);
KELBRA_API int32_t KELBRA_CALL ReadCardID_T5557(int32_t encoderKind, char *hexOut);
KELBRA_API int32_t KELBRA_CALL ReadBlock(int32_t encoderKind, int32_t blockNo, char *hexOut);
/* No device access: writes "55050100F000006A" (KELBRA_BLOCK_HEX_SIZE bytes). */
KELBRA_API int32_t KELBRA_CALL WriteBlock(int32_t encoderKind, int32_t blockNo, char *hexOut);

/* ---- Utilities --------------------------------------------------------- */

/* count bytes (low 16 bits, 0 to 16384) to 2*count upper-case hex characters
 * and a NUL. Returns 1, or 0 for a count out of range (nothing written). */
KELBRA_API int16_t KELBRA_CALL hex_a(const uint8_t *bytes, char *hexOut, int32_t count);
/* count characters (low 16 bits, even, 0 to 32766) to count/2 bytes and a zero
 * byte. Returns 1, or 0 at the first pair that is not hex (the bytes before it
 * are kept, no zero byte is written) or for a count out of range. */
KELBRA_API int16_t KELBRA_CALL a_hex(const char *hexText, uint8_t *bytesOut, int32_t count);
/* Writes the version text (KELBRA_VERSION_SIZE bytes); returns 0. */
KELBRA_API int32_t KELBRA_CALL GetDLLVersion(char *textOut);
/* Returns KELBRA_TEST_VALUE. */
KELBRA_API int32_t KELBRA_CDECL kelTest(void);

/* ---- Card writing ------------------------------------------------------ */
/* Every builder writes the image's hex text (KELBRA_CARD_HEX_SIZE bytes) into
 * hexOut, then sends the write-card command and returns its result. Date-time
 * texts are YYMMDDhhmm (10 characters), lock numbers 8 digits. */

/* Sends the KELBRA_WRITE_PAYLOAD_SIZE bytes at image as they are. */
KELBRA_API int32_t KELBRA_CALL WriteCard(int32_t encoderKind, const uint8_t *image);

KELBRA_API int32_t KELBRA_CALL GuestCard(int32_t encoderKind, int32_t siteCode, int32_t cardSeq, int32_t cardNo,
                                         int32_t cardFlag, int32_t doorsNibble, const char *beginTime,
                                         const char *endTime, const char *lockNo, char *hexOut);
KELBRA_API int32_t KELBRA_CALL GuestCard1(int32_t encoderKind, int32_t siteCode, int32_t cardSeq, int32_t cardNo,
                                          int32_t cardFlag, int32_t doorsNibble, const char *beginTime,
                                          const char *endTime, const char *lockNo, char *hexOut);
KELBRA_API int32_t KELBRA_CALL GuestCard2(int32_t encoderKind, int32_t siteCode, int32_t cardSeq, int32_t cardNo,
                                          int32_t cardFlag, int32_t doorsNibble, const char *beginTime,
                                          const char *endTime, const char *lockNo, char *hexOut);
KELBRA_API int32_t KELBRA_CALL CheckOutCard(int32_t encoderKind, int32_t siteCode, int32_t cardSeq, int32_t cardNo,
                                            const char *issueTime, char *hexOut);

/* Staff cards: timeOfDay is hhmm (4 characters). */
KELBRA_API int32_t KELBRA_CALL GroupCard(int32_t encoderKind, int32_t siteCode, int32_t cardSeq, int32_t cardNo,
                                         int32_t cardFlag, int32_t doorsNibble, int32_t byte4Value,
                                         const char *beginTime, const char *timeOfDay, const char *endTime,
                                         int32_t groupByte, char *hexOut);
KELBRA_API int32_t KELBRA_CALL EmergencyCard(int32_t encoderKind, int32_t siteCode, int32_t cardSeq, int32_t cardNo,
                                             int32_t cardFlag, int32_t doorsNibble, int32_t byte4Value,
                                             const char *beginTime, const char *timeOfDay, const char *endTime,
                                             char *hexOut);
KELBRA_API int32_t KELBRA_CALL MasterCard(int32_t encoderKind, int32_t siteCode, int32_t cardSeq, int32_t cardNo,
                                          int32_t cardFlag, int32_t doorsNibble, int32_t byte4Value,
                                          const char *beginTime, const char *timeOfDay, const char *endTime,
                                          char *hexOut);
/* building: 2 characters. */
KELBRA_API int32_t KELBRA_CALL BuildingCard(int32_t encoderKind, int32_t siteCode, int32_t cardSeq, int32_t cardNo,
                                            int32_t cardFlag, int32_t doorsNibble, int32_t byte4Value,
                                            const char *beginTime, const char *timeOfDay, const char *endTime,
                                            const char *building, char *hexOut);
/* buildingFloor: 4 characters BBFF. */
KELBRA_API int32_t KELBRA_CALL FloorCard(int32_t encoderKind, int32_t siteCode, int32_t cardSeq, int32_t cardNo,
                                         int32_t cardFlag, int32_t doorsNibble, int32_t byte4Value,
                                         const char *beginTime, const char *timeOfDay, const char *endTime,
                                         const char *buildingFloor, char *hexOut);

/* Setting and control cards. */
KELBRA_API int32_t KELBRA_CALL RecordCard(int32_t encoderKind, int32_t siteCode, int32_t cardSeq, int32_t cardNo,
                                          int32_t recordByte, const char *issueTime, char *hexOut);
KELBRA_API int32_t KELBRA_CALL RoomSetCard(int32_t encoderKind, int32_t siteCode, int32_t cardSeq, int32_t cardNo,
                                           int32_t doorsNibble, const char *issueTime, const char *lockNo,
                                           char *hexOut);
/* weekDay: low 3 bits. */
KELBRA_API int32_t KELBRA_CALL TimeSetCard(int32_t encoderKind, int32_t siteCode, int32_t cardSeq, int32_t cardNo,
                                           int32_t weekDay, const char *issueTime, char *hexOut);
/* limitBytes: 4 raw bytes, copied as they are (a zero byte included). */
KELBRA_API int32_t KELBRA_CALL LimitCard(int32_t encoderKind, int32_t siteCode, int32_t cardSeq, int32_t cardNo,
                                         const char *issueTime, const uint8_t *limitBytes, char *hexOut);
KELBRA_API int32_t KELBRA_CALL GroupSetCard(int32_t encoderKind, int32_t siteCode, int32_t cardSeq, int32_t cardNo,
                                            const char *issueTime, int32_t groupByte6, int32_t groupByte7,
                                            char *hexOut);
KELBRA_API int32_t KELBRA_CALL ResetCard(int32_t encoderKind, int32_t siteCode, int32_t cardSeq, int32_t cardNo,
                                         int32_t resetByte6, int32_t resetByte7, const char *issueTime,
                                         char *hexOut);
KELBRA_API int32_t KELBRA_CALL CloseCard(int32_t encoderKind, int32_t siteCode, int32_t cardSeq, int32_t cardNo,
                                         const char *issueTime, char *hexOut);
KELBRA_API int32_t KELBRA_CALL CardErase(int32_t encoderKind, int32_t siteCode, char *hexOut);

/* ---- Card reading ------------------------------------------------------ */

/* Reads the card; on success writes the card data string
 * (KELBRA_ANSWER_HEX_SIZE bytes). The read status byte is not examined. */
KELBRA_API int32_t KELBRA_CALL ReadCard(int32_t encoderKind, char *dataOut);
/* The decoders write nothing unless they return 0; a data string that ends
 * before the last character a decoder reads gives KELBRA_BAD_STATUS. */
KELBRA_API int32_t KELBRA_CALL GetCardTypeByCardDataStr(const char *dataStr, char *kindOut);
KELBRA_API int32_t KELBRA_CALL GetGuestLockNoByCardDataStr(int32_t ignored, const char *dataStr, char *lockOut);
KELBRA_API int32_t KELBRA_CALL GetGuestSTimeByCardDataStr(int32_t ignored, const char *dataStr, char *timeOut);
KELBRA_API int32_t KELBRA_CALL GetGuestETimeByCardDataStr(int32_t ignored, const char *dataStr, char *timeOut);

/* Downloads up to 256 opening records as back-to-back 74-character texts
 * (KELBRA_RECORDS_SIZE bytes at most), each record's text followed by a NUL
 * that the next one overwrites. When no record arrives nothing is written, not
 * even a NUL: set recordsOut[0] to 0 before the call. Returns 0 once the
 * command was sent, however many records arrived. */
KELBRA_API int32_t KELBRA_CALL ReadRecord(int32_t encoderKind, char *recordsOut);
/* Writes KELBRA_RECORD_TIME_SIZE bytes; a record text shorter than 16
 * characters gives KELBRA_BAD_STATUS and writes nothing. */
KELBRA_API int32_t KELBRA_CALL GetOpenRecordByDataStr(const char *recordText, char *timeOut);

/* ---- Card initialisation and kind rewrite ------------------------------ */

/* cardType 0, 1 or 2; hexOut receives KELBRA_ANSWER_HEX_SIZE bytes. */
KELBRA_API int32_t KELBRA_CALL IniCard(int32_t encoderKind, int32_t cardType, char *hexOut);
/* cardType 0 or 1; initHex starts with 8 (IniCard1) or 12 (IniCard2) hex
 * digits of either case; nothing after them is read. */
KELBRA_API int32_t KELBRA_CALL IniCard1(int32_t encoderKind, int32_t cardType, const char *initHex, char *hexOut);
KELBRA_API int32_t KELBRA_CALL IniCard2(int32_t encoderKind, int32_t cardType, const char *initHex, char *hexOut);
/* mode 3 reads only; 1 rewrites the kind to guest, 0 to 0xF, others write the
 * card back unchanged. hexOut receives KELBRA_REPORTED_HEX_SIZE bytes once the
 * card was read with status 0x01, even if writing it back then fails. */
KELBRA_API int32_t KELBRA_CALL ReadWriteCardFlag(int32_t encoderKind, char *hexOut, int32_t mode);

#ifdef __cplusplus
}
#endif

#endif /* KELBRA_KELBRA_H */
