// Every card builder, and the two initialisations that take text, with any
// bytes at the fixed positions of their text arguments and NULs anywhere.
// A text that ends early is refused before anything is written or sent;
// otherwise the hex text fills exactly its 41 bytes and the one report sent
// carries exactly that image in a well-formed write-card frame.
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "exact_buffer.hpp"
#include "hex_value.hpp"
#include "kelbra/kelbra.h"
#include "protocol/frame.hpp"
#include "stub_encoder.hpp"

using namespace kelbra::fuzz;

namespace {

// The most texts a builder takes: BuildingCard and FloorCard use all four.
constexpr std::size_t kTexts = 4;

// One argument set serves every row of the table, and each lambda picks what its builder needs.
// The pointers own nothing, so the texts and raw bytes behind them must outlive the call.
struct Args {
  std::array<std::int32_t, 8> v;
  std::array<const char*, kTexts> t;
  const std::uint8_t* raw;  // LimitCard's 4 bytes, WriteCard's 32
};

// The text lengths must stand without gaps, because build() stops at the first 0. Shorter lists
// are filled up with zeros: {10, 10, 8} leaves the fourth length 0.
struct Builder {
  std::array<std::size_t, kTexts> text_chars;  // 0: no such argument
  std::size_t raw_bytes;
  std::int32_t (*call)(const Args& a, char* out);
};

// Texts in argument order: date-times 10, time of day 4, lock number 8, building 2, building-floor 4.
const Builder kBuilders[] = {
    {{10, 10, 8},
     0,
     [](const Args& a, char* o) {
       return GuestCard(a.v[0], a.v[1], a.v[2], a.v[3], a.v[4], a.v[5], a.t[0], a.t[1], a.t[2], o);
     }},
    {{10, 10, 8},
     0,
     [](const Args& a, char* o) {
       return GuestCard1(a.v[0], a.v[1], a.v[2], a.v[3], a.v[4], a.v[5], a.t[0], a.t[1], a.t[2], o);
     }},
    {{10, 10, 8},
     0,
     [](const Args& a, char* o) {
       return GuestCard2(a.v[0], a.v[1], a.v[2], a.v[3], a.v[4], a.v[5], a.t[0], a.t[1], a.t[2], o);
     }},
    {{10}, 0, [](const Args& a, char* o) { return CheckOutCard(a.v[0], a.v[1], a.v[2], a.v[3], a.t[0], o); }},
    {{10, 4, 10},
     0,
     [](const Args& a, char* o) {
       // The one row that uses all eight integers; v[7] goes after the texts.
       return GroupCard(a.v[0], a.v[1], a.v[2], a.v[3], a.v[4], a.v[5], a.v[6], a.t[0], a.t[1], a.t[2], a.v[7], o);
     }},
    {{10, 4, 10},
     0,
     [](const Args& a, char* o) {
       return EmergencyCard(a.v[0], a.v[1], a.v[2], a.v[3], a.v[4], a.v[5], a.v[6], a.t[0], a.t[1], a.t[2], o);
     }},
    {{10, 4, 10},
     0,
     [](const Args& a, char* o) {
       return MasterCard(a.v[0], a.v[1], a.v[2], a.v[3], a.v[4], a.v[5], a.v[6], a.t[0], a.t[1], a.t[2], o);
     }},
    {{10, 4, 10, 2},
     0,
     [](const Args& a, char* o) {
       return BuildingCard(a.v[0], a.v[1], a.v[2], a.v[3], a.v[4], a.v[5], a.v[6], a.t[0], a.t[1], a.t[2], a.t[3], o);
     }},
    {{10, 4, 10, 4},
     0,
     [](const Args& a, char* o) {
       return FloorCard(a.v[0], a.v[1], a.v[2], a.v[3], a.v[4], a.v[5], a.v[6], a.t[0], a.t[1], a.t[2], a.t[3], o);
     }},
    {{10}, 0, [](const Args& a, char* o) { return RecordCard(a.v[0], a.v[1], a.v[2], a.v[3], a.v[4], a.t[0], o); }},
    {{10, 8},
     0,
     [](const Args& a, char* o) { return RoomSetCard(a.v[0], a.v[1], a.v[2], a.v[3], a.v[4], a.t[0], a.t[1], o); }},
    {{10}, 0, [](const Args& a, char* o) { return TimeSetCard(a.v[0], a.v[1], a.v[2], a.v[3], a.v[4], a.t[0], o); }},
    {{10}, 4, [](const Args& a, char* o) { return LimitCard(a.v[0], a.v[1], a.v[2], a.v[3], a.t[0], a.raw, o); }},
    {{10},
     0,
     [](const Args& a, char* o) { return GroupSetCard(a.v[0], a.v[1], a.v[2], a.v[3], a.t[0], a.v[4], a.v[5], o); }},
    {{10},
     0,
     [](const Args& a, char* o) { return ResetCard(a.v[0], a.v[1], a.v[2], a.v[3], a.v[4], a.v[5], a.t[0], o); }},
    {{10}, 0, [](const Args& a, char* o) { return CloseCard(a.v[0], a.v[1], a.v[2], a.v[3], a.t[0], o); }},
    {{}, 0, [](const Args& a, char* o) { return CardErase(a.v[0], a.v[1], o); }},
};
// Also fixes what the input's first byte selects, so a new row changes which target existing
// inputs reach.
constexpr std::size_t kBuilderCount = std::size(kBuilders);

using kelbra::kFiller;
using kelbra::protocol::kFrameStart;
using kelbra::protocol::xor_of;
constexpr std::size_t kImageBytes = kelbra::kCardImageSize;
constexpr std::size_t kPayloadBytes = kelbra::kWritePayloadSize;

// The one report sent: AA, length, code, the payload, the check byte, filler.
void check_frame(std::uint8_t code, const std::uint8_t* payload, std::size_t n) {
  // The count of writes covers a single call only because each caller resets the stub just before
  // it.
  const StubEncoder& s = stub();
  KELBRA_FUZZ_CHECK(s.writes == 1 && s.last_write_count == 64);
  const auto& w = s.last_write;
  // The length byte counts the code and the payload but not the check byte: 32 payload bytes give
  // 33.
  KELBRA_FUZZ_CHECK(w[0] == kFrameStart && w[1] == n + 1 && w[2] == code);
  for (std::size_t i = 0; i < n; ++i) KELBRA_FUZZ_CHECK(w[3 + i] == payload[i]);
  // The check byte covers everything before it, the start byte included. With 32 payload bytes it
  // is the XOR of bytes 0 to 34, stands at 35, and filler runs from 36 to the end.
  KELBRA_FUZZ_CHECK(w[3 + n] == xor_of(std::span(w).first(3 + n)));
  for (std::size_t i = 4 + n; i < w.size(); ++i) KELBRA_FUZZ_CHECK(w[i] == kFiller);
}

void build(const Builder& b, Input& in) {
  Args a{};
  for (auto& v : a.v) v = in.int32();
  // Bit i leaves out the NUL of text i: 0x05 leaves texts 0 and 2 without one.
  const std::uint8_t unterminated = in.byte();
  // Held by pointer so that the texts stay in place, and the pointers in a.t valid, while the
  // vector grows.
  std::vector<std::unique_ptr<ExactText>> texts;
  bool ends_early = false;
  for (std::size_t i = 0; i < kTexts && b.text_chars[i] != 0; ++i) {
    // Starts as all '0', so an input that runs out still makes a text of full length.
    std::vector<std::uint8_t> chars(b.text_chars[i], '0');
    const auto given = in.take(chars.size());
    std::copy(given.begin(), given.end(), chars.begin());
    // A NUL at any fixed position counts, the last one included.
    for (const std::uint8_t c : chars) ends_early |= c == 0;
    // Exactly the fixed length with no NUL after it is enough.
    texts.push_back(std::make_unique<ExactText>(chars, (unterminated >> i & 1) == 0));
    a.t[i] = texts.back()->c_str();
  }
  std::array<std::uint8_t, kPayloadBytes> raw_fill{};
  const auto raw_given = in.take(b.raw_bytes);
  std::copy(raw_given.begin(), raw_given.end(), raw_fill.begin());
  // A heap block of exactly the bytes the builder may read, not the larger array, so that a memory
  // checker can see a read past them. It is empty for all rows but LimitCard's, the only one that
  // passes it on.
  const std::vector<std::uint8_t> raw(raw_fill.begin(), raw_fill.begin() + b.raw_bytes);
  a.raw = raw.data();

  stub_reset();
  ExactBuffer out(KELBRA_CARD_HEX_SIZE);
  const std::int32_t r = b.call(a, out.data());
  if (ends_early) {
    KELBRA_FUZZ_CHECK(r == KELBRA_INVALID_ARGUMENT);
    KELBRA_FUZZ_CHECK(out.untouched() && stub().writes == 0);
    return;
  }
  KELBRA_FUZZ_CHECK(r == KELBRA_OK);
  KELBRA_FUZZ_CHECK(out.data()[2 * kImageBytes] == '\0' && is_hex_text(out.view().substr(0, 2 * kImageBytes)));
  std::array<std::uint8_t, kPayloadBytes> payload;
  // The image fills only the front of the payload; the bytes after it must have been sent as
  // filler.
  payload.fill(kFiller);
  for (std::size_t i = 0; i < kImageBytes; ++i)
    payload[i] = static_cast<std::uint8_t>(hex_value(out.data()[2 * i]) * 16 + hex_value(out.data()[2 * i + 1]));
  // Holds for every row, CardErase included: the text has to begin with "C9", as 12 * 16 + 9 =
  // 0xC9.
  KELBRA_FUZZ_CHECK(payload[0] == 0xC9);
  check_frame(0xEC, payload.data(), payload.size());
}

// No kind and no image bytes are refused here, and the bytes must arrive in the frame unchanged.
void write_card(Input& in) {
  const std::int32_t kind = in.int32();
  std::array<std::uint8_t, kPayloadBytes> fill{};
  const auto given = in.take(kPayloadBytes);
  std::copy(given.begin(), given.end(), fill.begin());
  const std::vector<std::uint8_t> image(fill.begin(), fill.end());  // exactly 32 bytes on the heap
  stub_reset();
  KELBRA_FUZZ_CHECK(WriteCard(kind, image.data()) == KELBRA_OK);
  check_frame(0xEC, image.data(), image.size());
}

// IniCard1/IniCard2: a text of any length; only one that starts with 8 or 12
// hex digits, with a card type of 0 or 1, is sent, and nothing after those
// digits is read (a text of exactly that length needs no NUL).
void init_with_text(bool long_form, Input& in) {
  const std::int32_t kind = in.int32();
  // The remainder keeps its sign, so the type is between -2 and 2, and -2, -1 and 2 must be
  // refused.
  const std::int32_t card_type = in.int32() % 3;
  // The low four bits ask for 0 to 15 characters and the top bit for no NUL. 0x8C asks for 12
  // without a NUL: IniCard2 gets all 12, IniCard1 the first 8.
  const std::uint8_t length_and_end = in.byte();
  const std::size_t bytes = long_form ? 6 : 4;
  const auto chars = in.take(length_and_end % 16);
  // A text too short for its digits keeps its NUL whatever the top bit says, since nothing else
  // would mark its end.
  const bool terminated = (length_and_end & 0x80) == 0 || chars.size() < 2 * bytes;
  const ExactText text(chars.first(terminated ? chars.size() : 2 * bytes), terminated);
  // With a NUL, the text ends at the first one, which may be one from the input. Without one,
  // strlen would run past the block, so the length is given.
  const std::string_view s(text.c_str(), terminated ? std::strlen(text.c_str()) : 2 * bytes);
  bool valid = (card_type == 0 || card_type == 1) && s.size() >= 2 * bytes;
  // The size test comes first and a false valid stops the loop, so s is never indexed past its
  // end.
  for (std::size_t i = 0; valid && i < 2 * bytes; ++i) valid = hex_value(s[i]) >= 0;

  stub_reset();
  ExactBuffer out(KELBRA_ANSWER_HEX_SIZE);
  const std::int32_t r = (long_form ? IniCard2 : IniCard1)(kind, card_type, text.c_str(), out.data());
  if (!valid) {
    KELBRA_FUZZ_CHECK(r == KELBRA_INVALID_ARGUMENT && out.untouched() && stub().writes == 0);
    return;
  }
  KELBRA_FUZZ_CHECK(r == KELBRA_OK);
  std::vector<std::uint8_t> payload;
  for (std::size_t i = 0; i < bytes; ++i)
    payload.push_back(static_cast<std::uint8_t>(hex_value(s[2 * i]) * 16 + hex_value(s[2 * i + 1])));
  // Twelve digits make six bytes and this mark is the seventh; the short form sends its four bytes
  // alone.
  if (long_form) payload.push_back(0x3B);
  // Indexed by card type, which valid has already limited to 0 or 1.
  const std::uint8_t codes[] = {0x94, 0x49};
  check_frame(codes[card_type], payload.data(), payload.size());
  KELBRA_FUZZ_CHECK(out.data()[KELBRA_ANSWER_HEX_SIZE - 1] == '\0');
  for (std::size_t i = 0; i < (KELBRA_ANSWER_HEX_SIZE - 1) / 2; ++i)
    KELBRA_FUZZ_CHECK(hex_value(out.data()[2 * i]) * 16 + hex_value(out.data()[2 * i + 1]) == stub().answer[i]);
}

}  // namespace

// The 17 builders take selector values 0 to 16, then 17 is WriteCard, 18 IniCard1 and 19 IniCard2.
// A first byte of 38 gives 38 % 20 = 18. The remaining bytes supply the arguments in the order the
// chosen function takes them.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const std::size_t which = in.byte() % (kBuilderCount + 3);
  if (which < kBuilderCount) {
    build(kBuilders[which], in);
  } else if (which == kBuilderCount) {
    write_card(in);
  } else {
    init_with_text(which == kBuilderCount + 2, in);
  }
  return 0;
}
