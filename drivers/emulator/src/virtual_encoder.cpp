#include "virtual_encoder.hpp"

#include <algorithm>
#include <variant>
#include <vector>

namespace kelbra::emulator {

namespace {

constexpr std::uint8_t kReadRidCode = 0x1D;
constexpr std::uint8_t kReadBlockCode = 0x44;
constexpr std::uint8_t kIniCardDataMark = 0x3B;

struct NoAnswer {};
struct Answer {
  std::uint8_t status = status::kDone;
  std::vector<std::uint8_t> data;  // from answer byte 3 on
};
// The stored records follow, one report each.
struct RecordStream {};
using Outcome = std::variant<NoAnswer, Answer, RecordStream>;

using Payload = std::span<const std::uint8_t>;
using Handler = Outcome (*)(EncoderState&, Payload);

// Payload sizes a command accepts, as a bit set (bit n: n bytes).
using Sizes = std::uint64_t;
constexpr Sizes size_of(std::size_t n) { return n < 64 ? Sizes{1} << n : 0; }
constexpr Sizes sizes_from(std::size_t min, std::size_t max) {
  Sizes s = 0;
  for (std::size_t n = min; n <= max; ++n) s |= size_of(n);
  return s;
}

struct Command {
  std::uint8_t code;
  Sizes payload_sizes;
  Handler run;
};

template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};

Answer card_answer(const Card& card) {
  // Bytes 3..22 the image, 23 whether initialised, 28..31 the serial.
  std::vector<std::uint8_t> data(card.image.begin(), card.image.end());
  data.push_back(card.initialised ? 0x01 : 0x00);
  data.resize(25, 0x00);
  data.insert(data.end(), card.serial.begin(), card.serial.end());
  return {status::kDone, data};
}

Outcome beep(EncoderState& s, Payload p) {
  s.last_beep = p[0];
  ++s.beep_count;
  return NoAnswer{};
}

Outcome set_reader_mode(EncoderState& s, Payload p) {
  s.mode1 = p[0];
  s.mode2 = p[1];
  return NoAnswer{};
}

// E2 addresses wrap around within the 256 bytes, like the 8-bit address.
Outcome read_e2(EncoderState& s, Payload p) {
  constexpr std::size_t kBytesPerRead = 32;
  Answer a;
  for (std::size_t i = 0; i < kBytesPerRead; ++i) a.data.push_back(s.e2[(p[0] + i) % kE2Bytes]);
  return a;
}

Outcome write_e2(EncoderState& s, Payload p) {
  for (std::size_t i = 1; i < p.size(); ++i) s.e2[(p[0] + i - 1) % kE2Bytes] = p[i];
  return NoAnswer{};
}

Outcome read_rid(EncoderState& s, Payload) { return Answer{status::kDone, {s.rid.begin(), s.rid.end()}}; }

// The T5557 ID is read off the card, so there is none without a card.
Outcome read_t5557_id(EncoderState& s, Payload) {
  if (!s.card) return Answer{status::kNoCard, {}};
  return Answer{status::kDone, {s.t5557_id.begin(), s.t5557_id.end()}};
}

// Blocks of 4 bytes: 0 to 4 the image, 5 the serial.
Outcome read_block(EncoderState& s, Payload p) {
  constexpr std::size_t kBlockBytes = 4;
  constexpr std::size_t kSerialBlock = kImageBytes / kBlockBytes;
  if (!s.card) return Answer{status::kNoCard, {}};
  const std::size_t block = p[0];
  if (block < kSerialBlock) {
    const auto at = s.card->image.begin() + static_cast<std::ptrdiff_t>(block * kBlockBytes);
    return Answer{status::kDone, {at, at + kBlockBytes}};
  }
  if (block == kSerialBlock) return Answer{status::kDone, {s.card->serial.begin(), s.card->serial.end()}};
  return Answer{status::kBadBlock, {}};
}

// Without a card in the field the image goes nowhere, as on a real encoder;
// nor does it on a card that keeps its bytes (a write-protected one).
Outcome write_card(EncoderState& s, Payload p) {
  if (s.card && !s.faults.card_keeps_bytes) std::copy_n(p.begin(), kImageBytes, s.card->image.begin());
  return NoAnswer{};
}

Outcome read_card(EncoderState& s, Payload) {
  if (!s.card) return Answer{status::kNoCard, {}};
  return card_answer(*s.card);
}

Outcome read_records(EncoderState&, Payload) { return RecordStream{}; }

Outcome initialise_card(EncoderState& s, Payload p) {
  if (!s.card) return Answer{status::kNoCard, {}};
  // The six-byte form carries a fixed 0x3B after its data.
  if (p.size() == 7 && p[6] != kIniCardDataMark) return Answer{status::kBadLength, {}};
  s.card->initialised = true;
  s.card->init_data.assign(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(p.size(), 6)));
  return card_answer(*s.card);
}

constexpr Sizes kInitDataSizes = size_of(4) | size_of(7);

constexpr Command kCommands[] = {
    {0x80, size_of(1), beep},
    {0x4D, size_of(2), set_reader_mode},
    {0x47, size_of(1), read_e2},
    {0x48, sizes_from(1, 60), write_e2},
    {kReadRidCode, size_of(0), read_rid},
    {0x50, size_of(1), read_t5557_id},
    {kReadBlockCode, size_of(1), read_block},
    {0xEC, size_of(32), write_card},
    {0xE4, size_of(0), read_card},
    {0x82, size_of(0), read_records},
    {0x96, size_of(0), initialise_card},
    {0x69, size_of(0), initialise_card},
    {0x56, size_of(0), initialise_card},
    {0x94, kInitDataSizes, initialise_card},
    {0x49, kInitDataSizes, initialise_card},
};

const Command* command_of(std::uint8_t code) {
  const auto* it =
      std::find_if(std::begin(kCommands), std::end(kCommands), [code](const Command& c) { return c.code == code; });
  return it == std::end(kCommands) ? nullptr : it;
}

Report answer_report(std::uint8_t code, std::uint8_t answer_status, std::span<const std::uint8_t> data) {
  Report r{};
  r[0] = kFrameStart;
  r[1] = code;
  r[2] = answer_status;
  std::copy_n(data.begin(), std::min(data.size(), kReportBytes - 3), r.begin() + 3);
  return r;
}

// The D12 sends one extra report before an answer; the library reads and
// discards it everywhere but for the read-block command, which it answers directly.
void acknowledge(EncoderState& s, std::uint8_t code) {
  if (s.kind == Kind::d12 && code != kReadBlockCode) s.pending.push_back(answer_report(code, status::kReceived, {}));
}

void answer(EncoderState& s, std::uint8_t code, const Answer& a) {
  acknowledge(s, code);
  s.pending.push_back(answer_report(code, a.status, a.data));
}

std::uint8_t xor_of(std::span<const std::uint8_t> bytes) {
  std::uint8_t x = 0;
  for (const std::uint8_t b : bytes) x ^= b;
  return x;
}

struct Frame {
  std::uint8_t code;
  Payload payload;
};

// A frame's status, or its code and payload. The RID request is the one whose
// length byte repeats the command code instead of counting.
std::variant<std::uint8_t, Frame> parse_frame(std::span<const std::uint8_t> bytes) {
  const bool rid_request = bytes[1] == kReadRidCode && bytes[2] == kReadRidCode;
  const std::size_t length = rid_request ? 1 : bytes[1];
  const std::size_t frame_bytes = length + 3;
  if (length == 0 || frame_bytes > bytes.size()) return status::kBadLength;
  const std::size_t check_at = frame_bytes - 1;
  if (bytes[check_at] != xor_of(bytes.first(check_at))) return status::kBadCheck;
  return Frame{bytes[2], bytes.subspan(3, length - 1)};
}

}  // namespace

void receive(EncoderState& s, std::span<const std::uint8_t> bytes) {
  s.pending.clear();
  s.downloading = false;
  if (bytes.size() < 3 || bytes[0] != kFrameStart) return;
  const std::uint8_t code = bytes[2];
  const auto parsed = parse_frame(bytes);
  if (const auto* refused = std::get_if<std::uint8_t>(&parsed)) return answer(s, code, {*refused, {}});
  const Frame& frame = std::get<Frame>(parsed);
  const Command* command = command_of(code);
  if (command == nullptr) return answer(s, code, {status::kUnknownCommand, {}});
  if ((command->payload_sizes & size_of(frame.payload.size())) == 0) return answer(s, code, {status::kBadLength, {}});
  std::visit(Overloaded{[](NoAnswer) {}, [&](const Answer& a) { answer(s, code, a); },
                        [&](RecordStream) {
                          acknowledge(s, code);
                          s.downloading = true;
                          s.next_sequence = 0;
                        }},
             command->run(s, frame.payload));
}

std::optional<Report> deliver(EncoderState& s) {
  if (!s.pending.empty()) {
    const Report r = s.pending.front();
    s.pending.pop_front();
    return r;
  }
  if (!s.downloading || s.records.empty() || s.next_sequence >= kRecordsPerDownload) return std::nullopt;
  // A record leaves the store only once delivered, like a real download.
  Report r{};
  std::copy(s.records.front().begin(), s.records.front().end(), r.begin());
  s.records.pop_front();
  r[0] = kRecordMark;
  r[kRecordSequenceByte] = static_cast<std::uint8_t>(s.next_sequence++);
  return r;
}

}  // namespace kelbra::emulator
