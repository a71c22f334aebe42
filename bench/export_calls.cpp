/*
 * Binds each export to fixed inputs and puts the result behind a function pointer that takes no
 * arguments, so a runner only has to call it and compare the return value with success. Inputs are
 * constants or computed at compile time; outputs land in a few static buffers that the entries
 * share and overwrite. Calls must therefore not overlap, and an entry that passes text_out as
 * input, such as WriteBlock, hands over whatever an earlier call left there. Lookup by name and
 * the list itself both expose the same static table.
 */
#include "export_calls.hpp"

#include <algorithm>
#include <array>

#include "kelbra/kelbra.h"
#include "util/hex.hpp"

namespace kelbra::bench {

namespace {

// The D12 encoder: its answer commands make the extra read and wait.
constexpr int32_t kEncoder = 0;
// Shared by the card builders below. Fixed values let runs with different iteration counts be
// subtracted from one another, since each call repeats the same work.
constexpr int32_t kSite = 0x345678;
constexpr int32_t kSeq = 5;
constexpr int32_t kCardNo = 0x77;
constexpr int32_t kDoors = 9;
constexpr const char* kBegin = "2506151430";
constexpr const char* kEnd = "2612312359";
constexpr const char* kTimeOfDay = "0830";
constexpr const char* kLockNo = "01020304";
constexpr uint8_t kLimit[4] = {1, 2, 3, 4};

// What ReadCard hands back from the stub: a guest card, read status 1.
constexpr const char* kCardData = "AA2501C9341678048382017765067B9E1CFDFBCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC";
// A record text as ReadRecord stores it: opened 2025-06-15 14:30:46.
constexpr const char* kRecordText = "55010203067B9E17CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC00";
// A digit lost or added in either text stops the build here, before a decoder could be measured on
// input of the wrong length.
static_assert(std::string_view(kCardData).size() == KELBRA_ANSWER_HEX_SIZE - 1);
static_assert(std::string_view(kRecordText).size() == 74);

// The cast keeps the low 8 bits: index 0 gives 11, index 1 gives 48, and index 7 gives 270 - 256 =
// 14. Because 37 is odd, each run of 256 bytes holds every byte value once, so the codec meets all
// digit pairs.
constexpr auto kCodecBytes = [] {
  std::array<std::uint8_t, kCodecMaxBytes> b{};
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 37 + 11);
  return b;
}();

// Derived from kCodecBytes so that both directions work on the same data: bytes 11 and 48 become
// the digits of 0B and 30. The loop fills 32768 characters and leaves the last one zero from the
// initialiser, which is the terminating NUL.
constexpr auto kCodecText = [] {
  std::array<char, 2 * kCodecMaxBytes + 1> t{};
  for (std::size_t i = 0; i < kCodecBytes.size(); ++i) {
    t[2 * i] = hex::digit_char(kCodecBytes[i] >> 4);
    t[2 * i + 1] = hex::digit_char(kCodecBytes[i] & 0x0F);
  }
  return t;
}();

// Outputs, sized for the largest that any export writes.
char text_out[2 * kCodecMaxBytes + 1];
uint8_t bytes_out[kCodecMaxBytes + 1];
char records_out[KELBRA_RECORDS_SIZE];
// The 59 bytes not listed are zero; DirectWriteUSB is given all 64.
uint8_t raw_report[64] = {0xAA, 0x02, 0x80, 0x05, 0x2D};
const uint8_t kWritePayload[KELBRA_WRITE_PAYLOAD_SIZE] = {0xC9, 0x34, 0x16, 0x78};

// The size is a template parameter because a table entry's function takes no arguments: each N
// becomes a function of its own.
template <std::size_t N>
int32_t hex_a_of() {
  return hex_a(kCodecBytes.data(), text_out, N);
}

template <std::size_t N>
int32_t a_hex_of() {
  // The count here is in characters, not bytes as in hex_a_of. For N = 16383 it is 32766, which
  // still fits a signed 16-bit count; 16384 would need 32768, one more than the maximum of 32767.
  return a_hex(kCodecText.data(), bytes_out, 2 * N);
}

// An entry without a last value expects 0. The names are also keys: find_export_call searches
// them, and the benchmark's ratio table matches them as text. A codec entry's suffix must
// therefore equal its template argument and appear in kHexSizes or kUnhexSizes, or its ratio row
// drops out without a message. Benchmarks are registered in this order.
constexpr ExportCall kCalls[] = {
    // Encoder port
    {"initializeUSB", Family::Port, [] { return initializeUSB(kEncoder); }},
    {"CloseUSB", Family::Port, [] { return CloseUSB(kEncoder); }},
    {"DirectWriteUSB", Family::Port, [] { return DirectWriteUSB(kEncoder, 64, raw_report); }},
    {"DirectReadUSB", Family::Port, [] { return DirectReadUSB(kEncoder, text_out); }},
    // Encoder commands
    {"Buzzer", Family::Command, [] { return Buzzer(kEncoder, 5); }},
    {"SetReaderMode", Family::Command, [] { return SetReaderMode(kEncoder, 1, 2); }},
    {"ReadE2", Family::Command, [] { return ReadE2(kEncoder, 0x10, text_out); }},
    {"WriteE2", Family::Command, [] { return WriteE2(kEncoder, 0x10, 16, kCodecBytes.data()); }},
    {"ReadRID", Family::Command, [] { return ReadRID(kEncoder, text_out); }},
    {"ReadCardID_T5557", Family::Command, [] { return ReadCardID_T5557(kEncoder, text_out); }},
    {"ReadBlock", Family::Command, [] { return ReadBlock(kEncoder, 3, text_out); }},
    {"WriteBlock", Family::Command, [] { return WriteBlock(kEncoder, 3, text_out); }},
    // Utilities
    {"hex_a/20", Family::Codec, hex_a_of<20>, 1},
    {"hex_a/36", Family::Codec, hex_a_of<36>, 1},
    {"hex_a/64", Family::Codec, hex_a_of<64>, 1},
    {"hex_a/16384", Family::Codec, hex_a_of<16384>, 1},
    {"a_hex/20", Family::Codec, a_hex_of<20>, 1},
    {"a_hex/36", Family::Codec, a_hex_of<36>, 1},
    {"a_hex/64", Family::Codec, a_hex_of<64>, 1},
    {"a_hex/16383", Family::Codec, a_hex_of<16383>, 1},
    {"GetDLLVersion", Family::Identity, [] { return GetDLLVersion(text_out); }},
    {"kelTest", Family::Identity, [] { return kelTest(); }, KELBRA_TEST_VALUE},
    // Card writing
    {"WriteCard", Family::Write, [] { return WriteCard(kEncoder, kWritePayload); }},
    {"GuestCard", Family::Builder,
     [] { return GuestCard(kEncoder, kSite, kSeq, kCardNo, 0, kDoors, kBegin, kEnd, kLockNo, text_out); }},
    {"GuestCard1", Family::Builder,
     [] { return GuestCard1(kEncoder, kSite, kSeq, kCardNo, 1, kDoors, kBegin, kEnd, kLockNo, text_out); }},
    {"GuestCard2", Family::Builder,
     [] { return GuestCard2(kEncoder, kSite, kSeq, kCardNo, 0, kDoors, kBegin, kEnd, kLockNo, text_out); }},
    {"CheckOutCard", Family::Builder, [] { return CheckOutCard(kEncoder, kSite, kSeq, kCardNo, kBegin, text_out); }},
    {"GroupCard", Family::Builder,
     [] { return GroupCard(kEncoder, kSite, kSeq, kCardNo, 0, kDoors, 7, kBegin, kTimeOfDay, kEnd, 3, text_out); }},
    {"EmergencyCard", Family::Builder,
     [] { return EmergencyCard(kEncoder, kSite, kSeq, kCardNo, 1, kDoors, 7, kBegin, kTimeOfDay, kEnd, text_out); }},
    {"MasterCard", Family::Builder,
     [] { return MasterCard(kEncoder, kSite, kSeq, kCardNo, 0, kDoors, 7, kBegin, kTimeOfDay, kEnd, text_out); }},
    {"BuildingCard", Family::Builder,
     [] {
       return BuildingCard(kEncoder, kSite, kSeq, kCardNo, 0, kDoors, 7, kBegin, kTimeOfDay, kEnd, "03", text_out);
     }},
    {"FloorCard", Family::Builder,
     [] {
       return FloorCard(kEncoder, kSite, kSeq, kCardNo, 0, kDoors, 7, kBegin, kTimeOfDay, kEnd, "0304", text_out);
     }},
    {"RecordCard", Family::Builder, [] { return RecordCard(kEncoder, kSite, kSeq, kCardNo, 2, kBegin, text_out); }},
    {"RoomSetCard", Family::Builder,
     [] { return RoomSetCard(kEncoder, kSite, kSeq, kCardNo, kDoors, kBegin, kLockNo, text_out); }},
    {"TimeSetCard", Family::Builder, [] { return TimeSetCard(kEncoder, kSite, kSeq, kCardNo, 4, kBegin, text_out); }},
    {"LimitCard", Family::Builder, [] { return LimitCard(kEncoder, kSite, kSeq, kCardNo, kBegin, kLimit, text_out); }},
    {"GroupSetCard", Family::Builder,
     [] { return GroupSetCard(kEncoder, kSite, kSeq, kCardNo, kBegin, 6, 7, text_out); }},
    {"ResetCard", Family::Builder, [] { return ResetCard(kEncoder, kSite, kSeq, kCardNo, 6, 7, kBegin, text_out); }},
    {"CloseCard", Family::Builder, [] { return CloseCard(kEncoder, kSite, kSeq, kCardNo, kBegin, text_out); }},
    {"CardErase", Family::Builder, [] { return CardErase(kEncoder, kSite, text_out); }},
    // Card reading
    {"ReadCard", Family::Read, [] { return ReadCard(kEncoder, text_out); }},
    {"GetCardTypeByCardDataStr", Family::Decoder, [] { return GetCardTypeByCardDataStr(kCardData, text_out); }},
    {"GetGuestLockNoByCardDataStr", Family::Decoder,
     [] { return GetGuestLockNoByCardDataStr(0, kCardData, text_out); }},
    {"GetGuestSTimeByCardDataStr", Family::Decoder, [] { return GetGuestSTimeByCardDataStr(0, kCardData, text_out); }},
    {"GetGuestETimeByCardDataStr", Family::Decoder, [] { return GetGuestETimeByCardDataStr(0, kCardData, text_out); }},
    {"ReadRecord", Family::Download, [] { return ReadRecord(kEncoder, records_out); }},
    {"GetOpenRecordByDataStr", Family::Decoder, [] { return GetOpenRecordByDataStr(kRecordText, text_out); }},
    // Card initialisation and kind rewrite
    {"IniCard", Family::Init, [] { return IniCard(kEncoder, 0, text_out); }},
    {"IniCard1", Family::Init, [] { return IniCard1(kEncoder, 0, "12345678", text_out); }},
    {"IniCard2", Family::Init, [] { return IniCard2(kEncoder, 0, "010203040506", text_out); }},
    {"ReadWriteCardFlag", Family::Init, [] { return ReadWriteCardFlag(kEncoder, text_out, 1); }},
};

}  // namespace

// The returned views cover string literals, so they stay valid for the whole run. A new family
// needs a case here, or it is listed as "?".
std::string_view family_name(Family family) {
  switch (family) {
    case Family::Port: return "port";
    case Family::Command: return "command";
    case Family::Codec: return "codec";
    case Family::Identity: return "identity";
    case Family::Write: return "write";
    case Family::Builder: return "builder";
    case Family::Read: return "read";
    case Family::Decoder: return "decoder";
    case Family::Download: return "download";
    case Family::Init: return "init";
  }
  return "?";
}

// The table has static storage, so callers may keep pointers to its entries, as the benchmark
// registration does.
std::span<const ExportCall> export_calls() { return kCalls; }

// The match is exact and on the full name: "hex_a/20" is found, while "hex_a" alone gives nullptr
// because codec entries carry their size. The pointer refers to the table itself and is not to be
// freed.
const ExportCall* find_export_call(std::string_view name) {
  const auto* it = std::ranges::find(kCalls, name, &ExportCall::name);
  return it == std::end(kCalls) ? nullptr : it;
}

std::span<const std::uint8_t, kCodecMaxBytes> codec_bytes() { return kCodecBytes; }
// The extent of 32769 includes the NUL, so the data can also be passed to C string functions.
std::span<const char, 2 * kCodecMaxBytes + 1> codec_text() { return kCodecText; }

}  // namespace kelbra::bench
