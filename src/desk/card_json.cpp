#include "desk/card_json.hpp"

namespace kelbra::desk::json {

std::string_view variant_key(GuestVariant v) {
  switch (v) {
    case GuestVariant::Guest: return "guest";
    case GuestVariant::Guest1: return "guest1";
    case GuestVariant::Guest2: return "guest2";
  }
  // Reached when v holds a number outside the enumerators, which then reads as a plain guest.
  return "guest";
}

// Searches by variant_key(), so the two directions cannot disagree. The match is exact, and a new
// variant must be added to this list to be parsed.
std::optional<GuestVariant> parse_variant(std::string_view key) {
  for (const GuestVariant v : {GuestVariant::Guest, GuestVariant::Guest1, GuestVariant::Guest2})
    if (variant_key(v) == key) return v;
  return std::nullopt;
}

// Fields are stored by key, so of two with the same key the later one stays. Without a card,
// values is null rather than an empty object.
Json card(const CardExplanation& e) {
  Json fields = Json::object();
  for (const Field& f : e.fields) fields[f.key] = {{"label", f.label}, {"value", f.value}, {"detail", f.detail}};
  return {{"kind", key_of(e.kind)},
          {"kind_name", name_of(e.kind)},
          {"image", hex_text(e.image)},
          {"composed_by_library", e.card.has_value()},
          {"values", e.card ? values(*e.card) : Json(nullptr)},
          {"fields", fields},
          {"notes", e.notes}};
}

}  // namespace kelbra::desk::json
