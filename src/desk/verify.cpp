// Verified issuing: write, read back, compare; and the validity a card may carry.
#include <algorithm>

#include "desk/desk.hpp"

namespace kelbra::desk {

std::string label_of(EncoderKind kind) {
  std::string name(name_of(kind));
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
  return name;
}

// The kelbra:: prefix makes the call reach the core's check and not this function. Its message is
// kept, under the desk's own Refused failure.
DeskResult<void> check_validity(const Card& card, const DateTime& now) {
  if (auto v = kelbra::check_validity(card, now); !v) return fail(Failure::Refused, v.error().message);
  return {};
}

bool may_have_written(Failure failure) { return failure == Failure::ReadBackFailed || failure == Failure::Mismatch; }

std::string card_summary(const CardImage& image) {
  if (std::ranges::all_of(image, [](std::uint8_t b) { return b == 0; })) return "a blank card";
  const CardExplanation x = decode(image);
  if (!x.card) return "a card kelbra does not know (image " + hex_text(image) + ")";
  const std::string name(name_of(x.kind));
  const bool vowel = std::string_view("aeiou").find(name.front()) != std::string_view::npos;
  std::string out = (vowel ? "an " : "a ") + name;
  if (const auto* g = std::get_if<GuestCard>(&*x.card))
    out += " for lock " + g->lock.text() + " until " + g->end.text();
  return out;
}

DeskResult<Written> write_verified(const Encoder& encoder, const CardImage& image, bool verify,
                                   std::optional<CardRead>* read_back) {
  const std::string name = label_of(encoder.kind());
  if (auto w = encoder.write_card(image); !w)
    return fail(Failure::WriteFailed,
                "The card could not be written: " + w.error().message + ". Check that the " + name +
                    " encoder is connected, then try again",
                w.error().code);
  Written written;
  if (!verify) return written;
  const auto read = encoder.read_card();
  if (!read) {
    if (read.error().code == KELBRA_CARD_NOT_READ)
      return fail(Failure::NoCard, "No card on the " + name + " encoder: place a card and try again",
                  read.error().code);
    return fail(Failure::ReadBackFailed,
                "The card was written but could not be read back (" + read.error().message + "): leave it on the " +
                    name + " encoder and try again",
                read.error().code);
  }
  const auto diff = std::mismatch(image.begin(), image.end(), read->image.begin());
  if (diff.first != image.end() && read_back) *read_back = *read;
  if (diff.first != image.end())
    return fail(Failure::Mismatch, "The card on the " + name + " encoder does not hold what was written (image byte " +
                                       std::to_string(diff.first - image.begin()) + " reads " +
                                       hex_text(std::span(&*diff.second, 1)) + ", written " +
                                       hex_text(std::span(&*diff.first, 1)) + "): take another card and try again");
  written.verified = true;
  written.serial = read->serial;
  return written;
}

}  // namespace kelbra::desk
