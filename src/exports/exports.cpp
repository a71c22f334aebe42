// The C ABI: the only code that knows about caller buffers, fixed text
// positions and 32-bit argument widths. Each export refuses what it cannot
// use safely, reads its arguments into typed fields and calls the core.
#include "kelbra/kelbra.h"

#include <cstring>
#include <initializer_list>
#include <span>

#include "cards/guest.hpp"
#include "cards/settings.hpp"
#include "cards/staff.hpp"
#include "cards/write_card.hpp"
#include "protocol/encoder_commands.hpp"
#include "reading/card_data.hpp"
#include "reading/init_card.hpp"
#include "reading/read_card.hpp"
#include "reading/records.hpp"
#include "reading/rewrite.hpp"
#include "util/hex.hpp"
#include "util/identity.hpp"
#include "util/text.hpp"

using namespace kelbra;
using cards::kBeginTimeByte;
using cards::kDateTimeChars;
using cards::kEndTimeByte;
using cards::kLockNumberChars;
using cards::kTimeOfDayChars;

namespace {

// Keeps the low eight bits and drops the rest: 257 becomes 1, 256 becomes 0 and -1 becomes 255.
constexpr std::uint8_t low8(std::int32_t v) { return static_cast<std::uint8_t>(v); }

// A text argument and the number of characters read from it.
struct Text {
  const char* text;
  std::size_t chars;
};

// Refuses NULL outputs and texts that end before their fixed length, which
// would otherwise be read past their end.
bool usable(const void* out, std::initializer_list<Text> texts = {}) {
  // A pointer tells nothing about the room behind it, so the size of each output buffer remains
  // the caller's duty.
  if (out == nullptr) return false;
  for (const Text& t : texts)
    if (t.text == nullptr || !has_chars(t.text, t.chars)) return false;
  return true;
}

// Hands a successful answer to the caller as the hex text of its first 36 bytes.
std::int32_t answer_to(std::int32_t result, const RawReport& answer, char* hex_out) {
  // On a failing result hex_out is left untouched, so a caller must look at the result before
  // reading the text.
  if (result == 0) hex::encode(std::span(answer).first(kAnswerSize), hex_out);
  return result;
}

// The last two steps of every builder: hex text first, then the write.
std::int32_t issue(std::int32_t encoder_kind, const CardImage& image, char* hex_out) {
  // hex_out therefore holds the image even when the write fails. The text shows what was composed;
  // the returned result alone tells whether it was written.
  hex::encode(image, hex_out);
  return cards::write_card(encoder_of(encoder_kind), cards::write_payload(image));
}

cards::HeaderFields header(std::int32_t site_code, std::int32_t card_seq, std::int32_t card_no) {
  // The sequence keeps its low four bits, so 0x1A becomes 0x0A and 16 wraps to 0. The card number
  // keeps eight bits, while the site code is passed on whole.
  return {site_code, static_cast<std::uint8_t>(card_seq & 0x0F), low8(card_no)};
}

// guest() and staff() are inlined into each export, so that it gets its own
// copy: its constant variant or kind folds away and its arguments are not
// passed twice.
[[gnu::always_inline]] inline std::int32_t guest(GuestVariant variant, std::int32_t encoder_kind,
                                                 std::int32_t site_code, std::int32_t card_seq, std::int32_t card_no,
                                                 std::int32_t card_flag, const char* begin_time, const char* end_time,
                                                 const char* lock_no, char* hex_out) {
  // Checked before anything is composed, so a refused call changes neither hex_out nor a card.
  if (!usable(hex_out, {{begin_time, kDateTimeChars}, {end_time, kDateTimeChars}, {lock_no, kLockNumberChars}}))
    return KELBRA_INVALID_ARGUMENT;
  // The flag is a yes or no taken from the low byte: 1 and 255 both set it, 256 does not.
  const cards::GuestCardFields f{
      .header = header(site_code, card_seq, card_no),
      .variant = variant,
      .flag = low8(card_flag) != 0,
      .begin = cards::read_date_time(begin_time),
      .end = cards::read_date_time(end_time),
      .lock = cards::read_lock_number(lock_no),
  };
  return issue(encoder_kind, cards::compose_guest(f), hex_out);
}

// building_field: where the building (and floor) card's fields are read from.
[[gnu::always_inline]] inline std::int32_t staff(cards::StaffKind kind, std::int32_t encoder_kind,
                                                 std::int32_t site_code, std::int32_t card_seq, std::int32_t card_no,
                                                 std::int32_t card_flag, std::int32_t doors_nibble,
                                                 std::int32_t byte4_value, const char* begin_time,
                                                 const char* time_of_day, const char* end_time, std::int32_t group_byte,
                                                 Text building_field, char* hex_out) {
  // The length doubles as the selector: 0 means no such field, 2 a building, 4 a building followed
  // by a floor.
  const bool has_building = building_field.chars != 0;
  // The building text is checked apart from the others because its empty form holds a null
  // pointer, which usable() would refuse for card kinds that have no building.
  if (!usable(hex_out, {{begin_time, kDateTimeChars}, {time_of_day, kTimeOfDayChars}, {end_time, kDateTimeChars}}) ||
      (has_building && !usable(hex_out, {building_field})))
    return KELBRA_INVALID_ARGUMENT;
  cards::StaffCardFields f{
      .header = header(site_code, card_seq, card_no),
      .kind = kind,
      .flag = low8(card_flag) != 0,
      .doors_nibble = static_cast<std::uint8_t>(doors_nibble & 0x0F),
      .byte4 = low8(byte4_value),
      .begin = cards::read_date_time(begin_time),
      .time_of_day = cards::read_time_of_day(time_of_day),
      .end = cards::read_date_time(end_time),
      .group = low8(group_byte),
  };
  // From "0312" the building is read from "03" and the floor from "12".
  if (has_building) f.building = cards::two_digit(building_field.text);
  if (building_field.chars == 4) f.floor = cards::two_digit(building_field.text + 2);
  return issue(encoder_kind, cards::compose_staff(f), hex_out);
}

std::int32_t init_with_data(std::int32_t encoder_kind, std::int32_t card_type, const char* init_hex, std::size_t bytes,
                            char* hex_out) {
  const auto command = reading::init_with_data_command(card_type);
  if (!command || !usable(hex_out, {{init_hex, 2 * bytes}})) return KELBRA_INVALID_ARGUMENT;
  std::array<std::uint8_t, reading::kInitBytesLong> data{};
  // A character that is no hex digit would put filler on the card.
  if (hex::decode(init_hex, 2 * bytes, data.data()) != bytes) return KELBRA_INVALID_ARGUMENT;
  RawReport answer{};
  return answer_to(
      reading::init_card_with_data(encoder_of(encoder_kind), card_type, std::span(data).first(bytes), answer), answer,
      hex_out);
}

// Decoders read up to a fixed character; a shorter text is refused as unread.
bool decodable(const char* data, std::size_t chars) {
  // The length is tested first, so the status character is not looked up past the end of a short
  // text. For that to hold, chars must be greater than kStatusChar. Callers have already ruled out
  // NULL.
  return has_chars(data, chars) && data[reading::kStatusChar] == reading::kReadOkChar;
}

// Image bytes first to first + N - 1 of a card data string, turned from text
// once; a character that is no hex digit reads as 0.
template <std::size_t N>
std::array<std::uint8_t, N> image_bytes(const char* data, std::size_t first) {
  std::array<std::uint8_t, N> bytes;
  // chars_through_image_byte counts up to and including the byte's second digit, so stepping back
  // 2 gives its first digit. The length must have been checked for the last byte, first + N - 1,
  // before this is called.
  hex::decode_lenient(data + reading::chars_through_image_byte(first) - 2, N, bytes.data());
  return bytes;
}

// The date-time at image bytes first to first + 2.
std::int32_t decode_time(const char* data, std::size_t first, char* time_out) {
  // A NULL argument and a text that cannot be decoded give different results, so a caller can tell
  // a programming mistake from a card that was not read.
  if (data == nullptr || time_out == nullptr) return KELBRA_INVALID_ARGUMENT;
  // The text must reach the last of the three packed bytes: with first = 8 that is byte 10.
  if (!decodable(data, reading::chars_through_image_byte(first + 2))) return KELBRA_BAD_STATUS;
  cards::write_date_time(cards::unpack_date_time(image_bytes<3>(data, first)), time_out);
  // The terminator comes after the fixed text, so time_out needs kDateTimeChars + 1 characters.
  time_out[kDateTimeChars] = '\0';
  return KELBRA_OK;
}

}  // namespace

extern "C" {

// ---- Encoder port ------------------------------------------------------

int32_t KELBRA_CALL initializeUSB(int32_t encoderKind) { return port::open(encoder_of(encoderKind)); }

// Makes no port call: the encoder kind is ignored and success is reported, whether or not a port
// was opened before.
int32_t KELBRA_CALL CloseUSB(int32_t) { return KELBRA_OK; }

int32_t KELBRA_CALL DirectWriteUSB(int32_t encoderKind, int32_t count, const uint8_t* bytes) {
  // The range is tested on the low byte, not on the full argument: 257 sends one byte, and 256
  // becomes 0 and is refused.
  const std::uint8_t n = low8(count);
  if (n == 0 || n > kReportSize || bytes == nullptr) return KELBRA_INVALID_ARGUMENT;
  return port::write(encoder_of(encoderKind), std::span(bytes, n));
}

int32_t KELBRA_CALL DirectReadUSB(int32_t encoderKind, char* hexOut) {
  if (!usable(hexOut)) return KELBRA_INVALID_ARGUMENT;
  // This raw read starts from filled_report() and not from zeros, and it returns the whole report
  // as text where answer_to() stops at the first kAnswerSize bytes.
  RawReport buffer = filled_report();
  const std::int32_t r = port::read(encoder_of(encoderKind), buffer);
  if (r == 0) hex::encode(buffer, hexOut);
  return r;
}

// ---- Encoder commands --------------------------------------------------

int32_t KELBRA_CALL Buzzer(int32_t encoderKind, int32_t beep) {
  // The beep argument is cut to one byte, as are the mode, address and block numbers in the
  // commands below.
  return protocol::beep(encoder_of(encoderKind), low8(beep));
}

int32_t KELBRA_CALL SetReaderMode(int32_t encoderKind, int32_t mode1, int32_t mode2) {
  return protocol::set_reader_mode(encoder_of(encoderKind), low8(mode1), low8(mode2));
}

int32_t KELBRA_CALL ReadE2(int32_t encoderKind, int32_t address, char* hexOut) {
  if (!usable(hexOut)) return KELBRA_INVALID_ARGUMENT;
  // Zeroed first, so bytes that the command leaves unset do not reach the caller as stray memory.
  RawReport answer{};
  return answer_to(protocol::read_e2(encoder_of(encoderKind), low8(address), answer), answer, hexOut);
}

int32_t KELBRA_CALL WriteE2(int32_t encoderKind, int32_t address, int32_t count, const uint8_t* data) {
  // Zero bytes are allowed, and then data may be NULL, since an empty span reads nothing.
  const std::uint8_t n = low8(count);
  // A longer frame would not fit one report.
  if (n > protocol::kMaxE2WriteBytes || (n != 0 && data == nullptr)) return KELBRA_INVALID_ARGUMENT;
  return protocol::write_e2(encoder_of(encoderKind), low8(address), std::span(data, n));
}

int32_t KELBRA_CALL ReadRID(int32_t encoderKind, char* hexOut) {
  if (!usable(hexOut)) return KELBRA_INVALID_ARGUMENT;
  RawReport answer{};
  return answer_to(protocol::read_rid(encoder_of(encoderKind), answer), answer, hexOut);
}

int32_t KELBRA_CALL ReadCardID_T5557(int32_t encoderKind, char* hexOut) {
  if (!usable(hexOut)) return KELBRA_INVALID_ARGUMENT;
  RawReport answer{};
  return answer_to(protocol::read_t5557_id(encoder_of(encoderKind), answer), answer, hexOut);
}

int32_t KELBRA_CALL ReadBlock(int32_t encoderKind, int32_t blockNo, char* hexOut) {
  if (!usable(hexOut)) return KELBRA_INVALID_ARGUMENT;
  RawReport answer{};
  return answer_to(protocol::read_block(encoder_of(encoderKind), low8(blockNo), answer), answer, hexOut);
}

int32_t KELBRA_CALL WriteBlock(int32_t, int32_t, char* hexOut) {
  if (!usable(hexOut)) return KELBRA_INVALID_ARGUMENT;
  // No encoder is addressed here. The encoder and block numbers are ignored, and the caller gets
  // the fixed bytes of kWriteBlockBytes as text.
  hex::encode(protocol::kWriteBlockBytes, hexOut);
  return KELBRA_OK;
}

// ---- Utilities ---------------------------------------------------------

int16_t KELBRA_CALL hex_a(const uint8_t* bytes, char* hexOut, int32_t count) {
  // The count is cut to 16 bits before it is tested: 65537 counts as 1, while 40000 turns into
  // -25536 and is refused.
  const auto n = static_cast<std::int16_t>(count);
  // In hex_a and a_hex 1 means done and 0 refused, the reverse of the exports that return 0 for
  // success. A count of 0 is accepted.
  if (bytes == nullptr || hexOut == nullptr || n < 0 || n > 16384) return 0;
  hex::encode(std::span(bytes, static_cast<std::size_t>(n)), hexOut);
  return 1;
}

int16_t KELBRA_CALL a_hex(const char* hexText, uint8_t* bytesOut, int32_t count) {
  // Here count is in characters, not bytes, and must be even because two digits make one byte.
  const auto n = static_cast<std::int16_t>(count);
  if (hexText == nullptr || bytesOut == nullptr || n < 0 || n > 32766 || n % 2 != 0) return 0;
  const auto pairs = static_cast<std::size_t>(n / 2);
  // Fewer decoded bytes than pairs means that some character was no hex digit, and the call
  // reports 0.
  if (hex::decode(hexText, static_cast<std::size_t>(n), bytesOut) != pairs) return 0;
  // A zero byte follows the data, so bytesOut needs count / 2 + 1 bytes: 6 characters fill three
  // bytes and the zero goes to index 3.
  bytesOut[pairs] = 0;
  return 1;
}

int32_t KELBRA_CALL GetDLLVersion(char* textOut) {
  if (!usable(textOut)) return KELBRA_INVALID_ARGUMENT;
  // Copied by length, so the terminator has to be added separately.
  std::memcpy(textOut, kVersionText.data(), kVersionText.size());
  textOut[kVersionText.size()] = '\0';
  return KELBRA_OK;
}

int32_t KELBRA_CDECL kelTest(void) { return KELBRA_TEST_VALUE; }

// ---- Card writing ------------------------------------------------------

int32_t KELBRA_CALL WriteCard(int32_t encoderKind, const uint8_t* image) {
  // The image is an input here, and usable() serves as a plain NULL test.
  if (!usable(image)) return KELBRA_INVALID_ARGUMENT;
  cards::WritePayload payload{};
  // Reads exactly payload.size() bytes whatever the caller supplied. They go to the write as they
  // are, with no compose step to build or check fields, and no hex text is returned.
  std::memcpy(payload.data(), image, payload.size());
  return cards::write_card(encoder_of(encoderKind), payload);
}

int32_t KELBRA_CALL GuestCard(int32_t encoderKind, int32_t siteCode, int32_t cardSeq, int32_t cardNo, int32_t cardFlag,
                              int32_t, const char* beginTime, const char* endTime, const char* lockNo, char* hexOut) {
  return guest(GuestVariant::Guest, encoderKind, siteCode, cardSeq, cardNo, cardFlag, beginTime, endTime, lockNo,
               hexOut);
}

int32_t KELBRA_CALL GuestCard1(int32_t encoderKind, int32_t siteCode, int32_t cardSeq, int32_t cardNo, int32_t cardFlag,
                               int32_t, const char* beginTime, const char* endTime, const char* lockNo, char* hexOut) {
  return guest(GuestVariant::Guest1, encoderKind, siteCode, cardSeq, cardNo, cardFlag, beginTime, endTime, lockNo,
               hexOut);
}

int32_t KELBRA_CALL GuestCard2(int32_t encoderKind, int32_t siteCode, int32_t cardSeq, int32_t cardNo, int32_t cardFlag,
                               int32_t, const char* beginTime, const char* endTime, const char* lockNo, char* hexOut) {
  return guest(GuestVariant::Guest2, encoderKind, siteCode, cardSeq, cardNo, cardFlag, beginTime, endTime, lockNo,
               hexOut);
}

int32_t KELBRA_CALL CheckOutCard(int32_t encoderKind, int32_t siteCode, int32_t cardSeq, int32_t cardNo,
                                 const char* issueTime, char* hexOut) {
  if (!usable(hexOut, {{issueTime, kDateTimeChars}})) return KELBRA_INVALID_ARGUMENT;
  return issue(encoderKind,
               cards::compose_check_out({header(siteCode, cardSeq, cardNo), cards::read_date_time(issueTime)}), hexOut);
}

int32_t KELBRA_CALL GroupCard(int32_t encoderKind, int32_t siteCode, int32_t cardSeq, int32_t cardNo, int32_t cardFlag,
                              int32_t doorsNibble, int32_t byte4Value, const char* beginTime, const char* timeOfDay,
                              const char* endTime, int32_t groupByte, char* hexOut) {
  return staff(cards::StaffKind::Group, encoderKind, siteCode, cardSeq, cardNo, cardFlag, doorsNibble, byte4Value,
               beginTime, timeOfDay, endTime, groupByte, {}, hexOut);
}

int32_t KELBRA_CALL EmergencyCard(int32_t encoderKind, int32_t siteCode, int32_t cardSeq, int32_t cardNo,
                                  int32_t cardFlag, int32_t doorsNibble, int32_t byte4Value, const char* beginTime,
                                  const char* timeOfDay, const char* endTime, char* hexOut) {
  return staff(cards::StaffKind::Emergency, encoderKind, siteCode, cardSeq, cardNo, cardFlag, doorsNibble, byte4Value,
               beginTime, timeOfDay, endTime, 0, {}, hexOut);
}

int32_t KELBRA_CALL MasterCard(int32_t encoderKind, int32_t siteCode, int32_t cardSeq, int32_t cardNo, int32_t cardFlag,
                               int32_t doorsNibble, int32_t byte4Value, const char* beginTime, const char* timeOfDay,
                               const char* endTime, char* hexOut) {
  return staff(cards::StaffKind::Master, encoderKind, siteCode, cardSeq, cardNo, cardFlag, doorsNibble, byte4Value,
               beginTime, timeOfDay, endTime, 0, {}, hexOut);
}

int32_t KELBRA_CALL BuildingCard(int32_t encoderKind, int32_t siteCode, int32_t cardSeq, int32_t cardNo,
                                 int32_t cardFlag, int32_t doorsNibble, int32_t byte4Value, const char* beginTime,
                                 const char* timeOfDay, const char* endTime, const char* building, char* hexOut) {
  return staff(cards::StaffKind::Building, encoderKind, siteCode, cardSeq, cardNo, cardFlag, doorsNibble, byte4Value,
               beginTime, timeOfDay, endTime, 0, {building, 2}, hexOut);
}

int32_t KELBRA_CALL FloorCard(int32_t encoderKind, int32_t siteCode, int32_t cardSeq, int32_t cardNo, int32_t cardFlag,
                              int32_t doorsNibble, int32_t byte4Value, const char* beginTime, const char* timeOfDay,
                              const char* endTime, const char* buildingFloor, char* hexOut) {
  return staff(cards::StaffKind::Floor, encoderKind, siteCode, cardSeq, cardNo, cardFlag, doorsNibble, byte4Value,
               beginTime, timeOfDay, endTime, 0, {buildingFloor, 4}, hexOut);
}

int32_t KELBRA_CALL RecordCard(int32_t encoderKind, int32_t siteCode, int32_t cardSeq, int32_t cardNo,
                               int32_t recordByte, const char* issueTime, char* hexOut) {
  if (!usable(hexOut, {{issueTime, kDateTimeChars}})) return KELBRA_INVALID_ARGUMENT;
  return issue(
      encoderKind,
      cards::compose_record({header(siteCode, cardSeq, cardNo), low8(recordByte), cards::read_date_time(issueTime)}),
      hexOut);
}

int32_t KELBRA_CALL RoomSetCard(int32_t encoderKind, int32_t siteCode, int32_t cardSeq, int32_t cardNo,
                                int32_t doorsNibble, const char* issueTime, const char* lockNo, char* hexOut) {
  if (!usable(hexOut, {{issueTime, kDateTimeChars}, {lockNo, kLockNumberChars}})) return KELBRA_INVALID_ARGUMENT;
  return issue(
      encoderKind,
      cards::compose_room_set({header(siteCode, cardSeq, cardNo), static_cast<std::uint8_t>(doorsNibble & 0x0F),
                               cards::read_date_time(issueTime), cards::read_lock_number(lockNo)}),
      hexOut);
}

int32_t KELBRA_CALL TimeSetCard(int32_t encoderKind, int32_t siteCode, int32_t cardSeq, int32_t cardNo, int32_t weekDay,
                                const char* issueTime, char* hexOut) {
  if (!usable(hexOut, {{issueTime, kDateTimeChars}})) return KELBRA_INVALID_ARGUMENT;
  return issue(encoderKind,
               cards::compose_time_set({header(siteCode, cardSeq, cardNo), static_cast<std::uint8_t>(weekDay & 0x07),
                                        cards::read_date_time(issueTime)}),
               hexOut);
}

int32_t KELBRA_CALL LimitCard(int32_t encoderKind, int32_t siteCode, int32_t cardSeq, int32_t cardNo,
                              const char* issueTime, const uint8_t* limitBytes, char* hexOut) {
  // limitBytes are raw: a zero byte is a value, not an end.
  if (!usable(hexOut, {{issueTime, kDateTimeChars}}) || limitBytes == nullptr) return KELBRA_INVALID_ARGUMENT;
  return issue(encoderKind,
               cards::compose_limit({header(siteCode, cardSeq, cardNo),
                                     cards::read_date_time(issueTime),
                                     {limitBytes[0], limitBytes[1], limitBytes[2], limitBytes[3]}}),
               hexOut);
}

int32_t KELBRA_CALL GroupSetCard(int32_t encoderKind, int32_t siteCode, int32_t cardSeq, int32_t cardNo,
                                 const char* issueTime, int32_t groupByte6, int32_t groupByte7, char* hexOut) {
  if (!usable(hexOut, {{issueTime, kDateTimeChars}})) return KELBRA_INVALID_ARGUMENT;
  // The two group bytes follow the time in the fields. In ResetCard the two extra bytes come
  // before it, so the two initialisers are not interchangeable.
  return issue(encoderKind,
               cards::compose_group_set({header(siteCode, cardSeq, cardNo), cards::read_date_time(issueTime),
                                         low8(groupByte6), low8(groupByte7)}),
               hexOut);
}

int32_t KELBRA_CALL ResetCard(int32_t encoderKind, int32_t siteCode, int32_t cardSeq, int32_t cardNo,
                              int32_t resetByte6, int32_t resetByte7, const char* issueTime, char* hexOut) {
  if (!usable(hexOut, {{issueTime, kDateTimeChars}})) return KELBRA_INVALID_ARGUMENT;
  // Both reset bytes are cut to eight bits and passed on without a range check.
  return issue(encoderKind,
               cards::compose_reset({header(siteCode, cardSeq, cardNo), low8(resetByte6), low8(resetByte7),
                                     cards::read_date_time(issueTime)}),
               hexOut);
}

int32_t KELBRA_CALL CloseCard(int32_t encoderKind, int32_t siteCode, int32_t cardSeq, int32_t cardNo,
                              const char* issueTime, char* hexOut) {
  if (!usable(hexOut, {{issueTime, kDateTimeChars}})) return KELBRA_INVALID_ARGUMENT;
  return issue(encoderKind, cards::compose_close({header(siteCode, cardSeq, cardNo), cards::read_date_time(issueTime)}),
               hexOut);
}

int32_t KELBRA_CALL CardErase(int32_t encoderKind, int32_t siteCode, char* hexOut) {
  if (!usable(hexOut)) return KELBRA_INVALID_ARGUMENT;
  // Erasing is a card write like any other: an image is composed from the site code, given back as
  // text, then written.
  return issue(encoderKind, cards::compose_erase(siteCode), hexOut);
}

// ---- Card reading ------------------------------------------------------

int32_t KELBRA_CALL ReadCard(int32_t encoderKind, char* dataOut) {
  if (!usable(dataOut)) return KELBRA_INVALID_ARGUMENT;
  RawReport answer{};
  // The text made here is what the decoders below take as dataStr. They test its status character
  // again, since a caller may pass any text.
  return answer_to(reading::read_card(encoder_of(encoderKind), answer), answer, dataOut);
}

int32_t KELBRA_CALL GetCardTypeByCardDataStr(const char* dataStr, char* kindOut) {
  if (dataStr == nullptr || kindOut == nullptr) return KELBRA_INVALID_ARGUMENT;
  if (!decodable(dataStr, reading::kKindChar + 1)) return KELBRA_BAD_STATUS;
  // Writes a single character with no terminator after it, so kindOut must not be treated as a
  // string unless the caller ends it.
  kindOut[0] = dataStr[reading::kKindChar];
  return KELBRA_OK;
}

int32_t KELBRA_CALL GetGuestLockNoByCardDataStr(int32_t, const char* dataStr, char* lockOut) {
  if (dataStr == nullptr || lockOut == nullptr) return KELBRA_INVALID_ARGUMENT;
  if (!decodable(dataStr, reading::kKindChar + 1)) return KELBRA_BAD_STATUS;
  // Tested after the status, so an unread card gives KELBRA_BAD_STATUS and a readable card of
  // another kind gives KELBRA_NOT_GUEST_CARD. In both cases lockOut is unchanged.
  if (dataStr[reading::kKindChar] != reading::kGuestKindChar) return KELBRA_NOT_GUEST_CARD;
  // The lock number is packed into the four image bytes 4 to 7.
  cards::write_lock_number(cards::unpack_lock(image_bytes<4>(dataStr, 4)), lockOut);
  lockOut[kLockNumberChars] = '\0';
  return KELBRA_OK;
}

int32_t KELBRA_CALL GetGuestSTimeByCardDataStr(int32_t, const char* dataStr, char* timeOut) {
  // The card kind is not checked here or for the end time, unlike the lock number: the three bytes
  // are decoded as a time on a readable card of whatever kind.
  return decode_time(dataStr, kBeginTimeByte, timeOut);
}

int32_t KELBRA_CALL GetGuestETimeByCardDataStr(int32_t, const char* dataStr, char* timeOut) {
  return decode_time(dataStr, kEndTimeByte, timeOut);
}

int32_t KELBRA_CALL ReadRecord(int32_t encoderKind, char* recordsOut) {
  if (!usable(recordsOut)) return KELBRA_INVALID_ARGUMENT;
  // Record i is written at i * kRecordChars, so the texts follow one another with no separator,
  // and recordsOut must have room for every record delivered. Records written before a failing
  // result stay in the buffer.
  return reading::download_records(encoder_of(encoderKind), [recordsOut](std::size_t i, reading::RecordBytes r) {
    hex::encode(r, recordsOut + i * reading::kRecordChars);
    return true;
  });
}

int32_t KELBRA_CALL GetOpenRecordByDataStr(const char* recordText, char* timeOut) {
  if (recordText == nullptr || timeOut == nullptr) return KELBRA_INVALID_ARGUMENT;
  // Two characters are needed for each of the kRecordTimeBytes bytes. A shorter text is refused
  // before anything is written to timeOut.
  if (!has_chars(recordText, 2 * reading::kRecordTimeBytes)) return KELBRA_BAD_STATUS;
  // Only the bytes from kRecordTimeByte on are read.
  std::array<std::uint8_t, reading::kRecordTimeBytes> bytes{};
  // The offset is doubled on the text side and single on the byte side, so each byte lands at its
  // own index; the bytes before kRecordTimeByte stay 0.
  hex::decode_lenient(recordText + 2 * reading::kRecordTimeByte, bytes.size() - reading::kRecordTimeByte,
                      bytes.data() + reading::kRecordTimeByte);
  const reading::RecordTime t = reading::record_time(bytes);
  // The mark character is copied as it stands.
  timeOut[0] = recordText[0];
  // The output is laid out by position: the mark at 0, the date and time from 1, the seconds
  // directly after them. A change to kDateTimeChars moves the seconds along.
  cards::write_date_time(t.time, timeOut + 1);
  cards::write_two_digit(t.seconds, timeOut + 1 + kDateTimeChars);
  timeOut[KELBRA_RECORD_TIME_SIZE - 1] = '\0';
  return KELBRA_OK;
}

// ---- Card initialisation and kind rewrite ------------------------------

int32_t KELBRA_CALL IniCard(int32_t encoderKind, int32_t cardType, char* hexOut) {
  // An unknown card type is refused here, before the encoder is addressed.
  if (!reading::init_command(cardType) || !usable(hexOut)) return KELBRA_INVALID_ARGUMENT;
  RawReport answer{};
  return answer_to(reading::init_card(encoder_of(encoderKind), cardType, answer), answer, hexOut);
}

int32_t KELBRA_CALL IniCard1(int32_t encoderKind, int32_t cardType, const char* initHex, char* hexOut) {
  // The short and long forms share one path; initHex must hold two digits for each byte of the
  // chosen length.
  return init_with_data(encoderKind, cardType, initHex, reading::kInitBytesShort, hexOut);
}

int32_t KELBRA_CALL IniCard2(int32_t encoderKind, int32_t cardType, const char* initHex, char* hexOut) {
  return init_with_data(encoderKind, cardType, initHex, reading::kInitBytesLong, hexOut);
}

int32_t KELBRA_CALL ReadWriteCardFlag(int32_t encoderKind, char* hexOut, int32_t mode) {
  if (!usable(hexOut)) return KELBRA_INVALID_ARGUMENT;
  // Kept apart from the result, because the rewrite can report bytes whatever it returns.
  std::optional<reading::ReportedBytes> reported;
  const std::int32_t r = reading::rewrite_kind(encoder_of(encoderKind), mode, reported);
  // Tests whether bytes were reported, not whether r is 0. hexOut may thus be filled on a failing
  // result, and it stays untouched when nothing was reported.
  if (reported) hex::encode(*reported, hexOut);
  return r;
}

}  // extern "C"
