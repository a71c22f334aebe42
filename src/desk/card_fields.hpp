// Each card kind's fields, described once: names, types, limits and defaults.
// The command line's options, the key service's JSON reader (HTTP, FIAS,
// MQTT) and the JSON writer all go by this one description, so a card is
// read with the same names and refused with the same words on every path.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kelbra/kelbra.hpp"

namespace kelbra::desk {

enum class FieldType {
  Number,     // a whole number from min to max
  Flag,       // true or false; false unless given
  DateTime,   // YYYY-MM-DDThh:mm or YYMMDDhhmm, or "now"
  TimeOfDay,  // hh:mm in steps of ten minutes
  Lock,       // 8 digits, "0102-0304"
  Variant,    // guest, guest1 or guest2
  Bytes4,     // 4 bytes as 8 hex digits
};

struct CardField {
  std::string_view key;  // "card_no": the JSON name; the command line's option is --card-no
  FieldType type;
  std::int64_t min = 0, max = 0;  // of a Number
  std::string_view fallback;      // taken when the field is not given; empty: it must be given
  std::string_view help;          // "Card number", for people
};

// The kinds a card can be written as: every alternative of Card, in its order.
std::span<const CardKind> writable_kinds();
// The kind a key names ("check-out"), if one of writable_kinds().
std::optional<CardKind> writable_kind(std::string_view key);
// The fields of kind, in the order the JSON writer gives them.
std::span<const CardField> fields_of(CardKind kind);

// Where a card's fields come from: options typed on the command line, or a
// JSON object. The source converts its own raw form (text to a number, a
// JSON value's type) and words that; the reader checks every value and words
// what it refuses through refuse(), the same on every path.
class CardFieldSource {
 public:
  virtual ~CardFieldSource() = default;
  virtual bool has(std::string_view key) const = 0;
  // A whole number, of any size; min and max only word a value that is none.
  virtual std::int64_t integer(std::string_view key, std::int64_t min, std::int64_t max) const = 0;
  virtual std::string text(std::string_view key) const = 0;
  virtual bool boolean(std::string_view key) const = 0;
  // The hotel's wall time now, for a date-time given as "now".
  virtual Result<DateTime> now() const = 0;
  // The value of key refused, for reason: shown as refusal(value, reason).
  [[noreturn]] virtual void refuse(std::string_view key, const std::string& reason) const = 0;
  [[noreturn]] virtual void missing(std::string_view key) const = 0;
};

// A card of kind from the fields source holds (a writable kind). Each field
// not given takes its fallback. Throws whatever source.refuse() throws.
Card read_card(CardKind kind, const CardFieldSource& source);

// The one shape of a refused value: `"2000-0000" refused: <reason>`; shown is
// the value as it was given (quoted text, or a JSON number as it is).
std::string refusal(std::string_view shown, std::string_view reason);
// "out of range; give a number from 0 to 15"
std::string out_of_range(std::int64_t min, std::int64_t max);

}  // namespace kelbra::desk
