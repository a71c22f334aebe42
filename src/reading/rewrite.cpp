#include "reading/rewrite.hpp"

#include "cards/image.hpp"
#include "cards/write_card.hpp"
#include "kelbra/kelbra.h"
#include "protocol/frame.hpp"
#include "reading/read_card.hpp"

namespace kelbra::reading {

namespace {
// Replaces the high digit only: kind code 6 with byte 0x2A gives 0x6A.
std::uint8_t with_kind(cards::KindCode kind, std::uint8_t byte9) {
  return static_cast<std::uint8_t>(static_cast<std::uint8_t>(kind) << 4 | (byte9 & 0x0F));
}

std::uint8_t rewritten_byte9(std::int32_t mode, std::uint8_t byte9) {
  switch (mode) {
    case kRewriteToGuest: return with_kind(cards::KindCode::Guest, byte9);
    case kRewriteToF: return with_kind(cards::KindCode::Rewritten, byte9);
    // Any other mode writes the card back with its kind unchanged.
    default: return byte9;
  }
}
}  // namespace

std::int32_t rewrite_kind(EncoderKind kind, std::int32_t mode, std::optional<ReportedBytes>& reported, Rewrite check) {
  RawReport answer{};
  const std::int32_t r = read_card(kind, answer);
  port::wait_ms(kRewriteWaitMs);
  if (r != 0) return r;
  if (check == Rewrite::checked && !protocol::answers(answer, protocol::command::kReadCard))
    return protocol::kWrongAnswer;
  if (answer[kReadStatusByte] != kReadOk) return KELBRA_CARD_NOT_READ;

  ReportedBytes kept{};
  for (std::size_t i = 0; i < kept.size(); ++i) kept[i] = answer[kReportedOffset + i];

  if (mode == kRewriteReadOnly) {
    port::wait_ms(kRewriteWaitMs);
    reported = kept;
    return 0;
  }
  // Only image bytes 0 to 15 go back; the rest of the payload is filler.
  cards::WritePayload payload{};
  payload.fill(kFiller);
  for (std::size_t i = 0; i < 16; ++i) payload[i] = answer[kImageOffset + i];
  payload[9] = rewritten_byte9(mode, payload[9]);
  const std::int32_t w = cards::write_card(kind, payload);
  reported = kept;
  port::wait_ms(kRewriteWaitMs);
  return w;
}

}  // namespace kelbra::reading
