/*
 * Turns a table of calls into the list of device operations that device_operations() hands out,
 * two for each row: encoder kind 0, then kind 1. A row pairs a call with fixed arguments and a
 * Shape, and make() derives from shape and kind both the reads that answer a clean run and one
 * role letter per transfer. These must stay in step with the transfers the library really makes:
 * one letter too few or too many shifts the meaning of every later failure.
 */
#include "device_operations.hpp"

#include "kelbra/kelbra.h"
#include "worked_values.hpp"

namespace kelbra::test {
namespace {

using namespace worked;

// How an operation talks to the encoder; fixes its roles and script per kind.
enum class Shape {
  Send,          // one write
  Build,         // one write after the hex text is written
  Exchange,      // write; on the D12 a discarded read; the answer read
  ReadAtOnce,    // write and the answer read on both kinds (ReadBlock)
  ReadOnly,      // one read (DirectReadUSB)
  Records,       // write, then record reads
  RewriteRead,   // read-card exchange only
  RewriteWrite,  // read-card exchange, then the card write
};

// call is a plain function pointer, so the lambdas in the table cannot capture, and everything but
// the kind and the buffer is written into them. Calls without a buffer ignore out and have size 0
// and Output::None.
struct OperationRow {
  const char* name;
  int32_t (*call)(int32_t kind, char* out);
  std::size_t out_size;
  Output output;
  Shape shape;
};

constexpr std::size_t kCard = KELBRA_CARD_HEX_SIZE;
constexpr std::size_t kAnswer = KELBRA_ANSWER_HEX_SIZE;

const uint8_t kImage[KELBRA_WRITE_PAYLOAD_SIZE] = {0xC9, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const uint8_t kRaw[5] = {0xAA, 0x01, 0xE4, 0x4F, 0x00};
const uint8_t kLimit[4] = {0x00, 0x7F, 0x80, 0xFF};

// A row's Shape must match the transfers its arguments lead to on both kinds. ReadWriteCardFlag
// therefore has two rows: mode 3 stops after the read, while mode 1 goes on to write the card.
const OperationRow kOperations[] = {
    {"DirectWriteUSB", [](int32_t k, char*) { return DirectWriteUSB(k, 5, kRaw); }, 0, Output::None, Shape::Send},
    {"DirectReadUSB", [](int32_t k, char* o) { return DirectReadUSB(k, o); }, KELBRA_REPORT_HEX_SIZE, Output::Text,
     Shape::ReadOnly},
    {"Buzzer", [](int32_t k, char*) { return Buzzer(k, 5); }, 0, Output::None, Shape::Send},
    {"SetReaderMode", [](int32_t k, char*) { return SetReaderMode(k, 0x10, 0x01); }, 0, Output::None, Shape::Send},
    {"ReadE2", [](int32_t k, char* o) { return ReadE2(k, 0x20, o); }, kAnswer, Output::Text, Shape::Exchange},
    {"WriteE2", [](int32_t k, char*) { return WriteE2(k, 0x10, 3, kRaw); }, 0, Output::None, Shape::Send},
    {"ReadRID", [](int32_t k, char* o) { return ReadRID(k, o); }, kAnswer, Output::Text, Shape::Exchange},
    {"ReadCardID_T5557", [](int32_t k, char* o) { return ReadCardID_T5557(k, o); }, kAnswer, Output::Text,
     Shape::Exchange},
    {"ReadBlock", [](int32_t k, char* o) { return ReadBlock(k, 3, o); }, kAnswer, Output::Text, Shape::ReadAtOnce},
    {"WriteCard", [](int32_t k, char*) { return WriteCard(k, kImage); }, 0, Output::None, Shape::Send},
    {"GuestCard", [](int32_t k, char* o) { return GuestCard(k, kSite, 5, 0x77, 1, 0, kBegin, kEnd, kLock, o); }, kCard,
     Output::Text, Shape::Build},
    {"GuestCard1", [](int32_t k, char* o) { return GuestCard1(k, kSite, 5, 0x77, 0, 0, kBegin, kEnd, kLock, o); },
     kCard, Output::Text, Shape::Build},
    {"GuestCard2", [](int32_t k, char* o) { return GuestCard2(k, kSite, 5, 0x77, 0, 0, kBegin, kEnd, kLock, o); },
     kCard, Output::Text, Shape::Build},
    {"CheckOutCard", [](int32_t k, char* o) { return CheckOutCard(k, kSite, 5, 0x77, kBegin, o); }, kCard, Output::Text,
     Shape::Build},
    {"GroupCard",
     [](int32_t k, char* o) { return GroupCard(k, kSite, 5, 1, 1, 3, 0x44, kBegin, kTimeOfDay, kEnd, 0x55, o); }, kCard,
     Output::Text, Shape::Build},
    {"EmergencyCard",
     [](int32_t k, char* o) { return EmergencyCard(k, kSite, 5, 1, 0, 3, 0x44, kBegin, kTimeOfDay, kEnd, o); }, kCard,
     Output::Text, Shape::Build},
    {"MasterCard",
     [](int32_t k, char* o) { return MasterCard(k, kSite, 5, 1, 0, 3, 0x44, kBegin, kTimeOfDay, kEnd, o); }, kCard,
     Output::Text, Shape::Build},
    {"BuildingCard",
     [](int32_t k, char* o) { return BuildingCard(k, kSite, 5, 1, 0, 3, 0x44, kBegin, kTimeOfDay, kEnd, "07", o); },
     kCard, Output::Text, Shape::Build},
    {"FloorCard",
     [](int32_t k, char* o) { return FloorCard(k, kSite, 5, 1, 0, 3, 0x44, kBegin, kTimeOfDay, kEnd, "0709", o); },
     kCard, Output::Text, Shape::Build},
    {"RecordCard", [](int32_t k, char* o) { return RecordCard(k, kSite, 5, 1, 0x11, kBegin, o); }, kCard, Output::Text,
     Shape::Build},
    {"RoomSetCard", [](int32_t k, char* o) { return RoomSetCard(k, kSite, 5, 1, 3, kBegin, kLock, o); }, kCard,
     Output::Text, Shape::Build},
    {"TimeSetCard", [](int32_t k, char* o) { return TimeSetCard(k, kSite, 5, 1, 3, kBegin, o); }, kCard, Output::Text,
     Shape::Build},
    {"LimitCard", [](int32_t k, char* o) { return LimitCard(k, kSite, 5, 1, kBegin, kLimit, o); }, kCard, Output::Text,
     Shape::Build},
    {"GroupSetCard", [](int32_t k, char* o) { return GroupSetCard(k, kSite, 5, 1, kBegin, 1, 2, o); }, kCard,
     Output::Text, Shape::Build},
    {"ResetCard", [](int32_t k, char* o) { return ResetCard(k, kSite, 5, 1, 6, 7, kBegin, o); }, kCard, Output::Text,
     Shape::Build},
    {"CloseCard", [](int32_t k, char* o) { return CloseCard(k, kSite, 5, 1, kBegin, o); }, kCard, Output::Text,
     Shape::Build},
    {"CardErase", [](int32_t k, char* o) { return CardErase(k, kSite, o); }, kCard, Output::Text, Shape::Build},
    {"ReadCard", [](int32_t k, char* o) { return ReadCard(k, o); }, kAnswer, Output::Text, Shape::Exchange},
    {"ReadRecord", [](int32_t k, char* o) { return ReadRecord(k, o); }, KELBRA_RECORDS_SIZE, Output::Records,
     Shape::Records},
    {"IniCard", [](int32_t k, char* o) { return IniCard(k, 0, o); }, kAnswer, Output::Text, Shape::Exchange},
    {"IniCardType2", [](int32_t k, char* o) { return IniCard(k, 2, o); }, kAnswer, Output::Text, Shape::Exchange},
    {"IniCard1", [](int32_t k, char* o) { return IniCard1(k, 1, "0a0B0c0D", o); }, kAnswer, Output::Text,
     Shape::Exchange},
    {"IniCard2", [](int32_t k, char* o) { return IniCard2(k, 0, "010203040506", o); }, kAnswer, Output::Text,
     Shape::Exchange},
    {"ReadWriteCardFlagReadOnly", [](int32_t k, char* o) { return ReadWriteCardFlag(k, o, 3); },
     KELBRA_REPORTED_HEX_SIZE, Output::Reported, Shape::RewriteRead},
    {"ReadWriteCardFlagToGuest", [](int32_t k, char* o) { return ReadWriteCardFlag(k, o, 1); },
     KELBRA_REPORTED_HEX_SIZE, Output::Reported, Shape::RewriteWrite},
};

// Record reports as the encoder numbers them, then one that carries no record.
constexpr int kRecords = 3;
std::vector<uint8_t> record_report(int sequence) {
  std::vector<uint8_t> r(64, 0xCC);
  const uint8_t opening[] = {0x55, 0x01, 0x02, 0x03, 0x06, 0x7B, 0x9E, 0x17};
  std::copy(std::begin(opening), std::end(opening), r.begin());
  r[4] = static_cast<uint8_t>(sequence * 3);  // records differ beyond their number
  // The download accepts a record only if this byte holds the number it expects next, counting
  // from 0.
  r[36] = static_cast<uint8_t>(sequence);
  return r;
}

// A read-card answer the rewrite accepts: status 0x01 at byte 2.
std::vector<uint8_t> card_answer() {
  auto a = clean_answer();
  // clean_answer() has 0x17 here, which the rewrite would refuse as a card not read, ending the
  // run before the card write.
  a[2] = 0x01;
  return a;
}

// Builds the clean run of one row on one kind. The script and roles start empty and the switch
// fills them; a shape that reads nothing leaves the script empty.
DeviceOperation make(const OperationRow& s, int32_t kind) {
  // Only the low byte of the kind is looked at, so 0x100 would count as a D12 too.
  const bool d12 = (kind & 0xFF) == 0;
  DeviceOperation op{std::string(s.name) + (d12 ? "OnD12" : "OnD12C"), kind, s.call, s.out_size, s.output, {}, {}};
  // The D12's discarded report is the answer again, so that a fault which
  // leaves it unread changes nothing the caller could see.
  const auto exchange = [&](const std::vector<uint8_t>& answer) {
    // One letter per transfer: the command, the discarded read on the D12, the answer read. The
    // script holds one report per read, since writes take none.
    op.roles = d12 ? "SNS" : "SS";
    op.script.assign(d12 ? 2 : 1, answer);
  };
  switch (s.shape) {
    case Shape::Send: op.roles = "S"; break;
    case Shape::Build: op.roles = "K"; break;
    case Shape::Exchange: exchange(clean_answer()); break;
    case Shape::ReadAtOnce:
      // Does not go through exchange(), because ReadBlock discards nothing on the D12 either and
      // one report serves both kinds.
      op.roles = "SS";
      op.script = {clean_answer()};
      break;
    case Shape::ReadOnly:
      op.roles = "S";
      op.script = {clean_answer()};
      break;
    case Shape::Records:
      // The D12 tries every record 50 times; after the last record every try
      // fails anyway (the script has run out), so a fault there changes nothing.
      op.roles = "S" + std::string(kRecords, 'R') + std::string(d12 ? 50 : 1, 'N');
      // Records 0 to 2, then clean_answer(), whose first byte is 0x11 and not the record mark
      // 0x55, so it is refused. That makes 1 + 3 + 1 = 5 transfers on the D12C and 1 + 3 + 50 = 54
      // on the D12, where the last 49 tries find the script empty.
      for (int i = 0; i < kRecords; ++i) op.script.push_back(record_report(i));
      op.script.push_back(clean_answer());
      break;
    case Shape::RewriteRead: exchange(card_answer()); break;
    case Shape::RewriteWrite:
      exchange(card_answer());
      // Gives SNSK on the D12 and SSK on the D12C. The last letter is K because the reported bytes
      // are already in the buffer when the card is written.
      op.roles += "K";
      break;
  }
  return op;
}

}  // namespace

std::vector<uint8_t> clean_answer() {
  std::vector<uint8_t> a(64);
  // The largest value is 0x11 + 3 * 63 = 206, which fits a byte, so nothing wraps and the 64
  // values stay distinct. A byte taken from the wrong position therefore shows.
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(0x11 + 3 * i);
  return a;
}

const std::vector<DeviceOperation>& device_operations() {
  // Built on the first call and kept until the program exits, so references into the list stay
  // valid between calls.
  static const std::vector<DeviceOperation> ops = [] {
    std::vector<DeviceOperation> v;
    for (const OperationRow& s : kOperations)
      for (const int32_t kind : {0, 1}) v.push_back(make(s, kind));
    return v;
  }();
  return ops;
}

}  // namespace kelbra::test
