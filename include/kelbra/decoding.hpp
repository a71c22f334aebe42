// Kelbra typed C++ API: what a card image or an opening record holds, field
// by field.
#pragma once

#include "kelbra/cards.hpp"

namespace kelbra {

// ---- Explaining a card -------------------------------------------------------

struct Field {
  std::string key;     // stable name for scripts: "lock", "begin", "site_code", ...
  std::string label;   // for people: "Lock number"
  std::string value;   // "0102-0304"
  std::string detail;  // where and how the card keeps it
};

struct CardExplanation {
  CardImage image{};
  CardKind kind = CardKind::Unknown;
  // The typed card, when composing it gives this image again (pseudo-random
  // bytes aside).
  std::optional<Card> card;
  std::vector<Field> fields;
  std::vector<std::string> notes;  // anything unusual about the image
};

KELBRA_CXX_API CardExplanation decode(const CardImage& image);
// 40 hex digits of a card image, or the 72 of a card data string (ReadCard's
// answer: a data string whose read status is not 0x01 is refused).
KELBRA_CXX_API Result<CardExplanation> decode(std::string_view hex);

// ---- Opening records ---------------------------------------------------------

struct KELBRA_CXX_API OpeningRecord {
  std::size_t index = 0;  // 0 for the first record of a download
  std::array<std::uint8_t, kRecordSize> bytes{};
  std::optional<DateTime> time;  // nothing when bytes 4 to 6 hold no real date-time
  int seconds = 0;
  std::string hex() const;  // the 74-character record text
};

KELBRA_CXX_API OpeningRecord decode_record(std::size_t index, std::span<const std::uint8_t, kRecordSize> bytes);

}  // namespace kelbra
