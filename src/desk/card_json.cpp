/*
 * Turns an explained card into JSON: its kind, its image as hex, its labelled fields, its notes
 * and, when the explanation holds a card, that card's values under short keys. values() visits the
 * card type at hand and writes the members it finds there, with header() and staff() adding theirs
 * to the same flat object. variant_key() and parse_variant() convert the guest variant to its key
 * and back.
 */
#include "desk/card_json.hpp"

namespace kelbra::desk::json {

namespace {

void header(Json& j, const CardHeader& h) {
  j["site"] = h.site.value();
  j["seq"] = h.sequence.value();
  j["card_no"] = h.number;
}

void staff(Json& j, const StaffFields& s) {
  j["flag"] = s.flag;
  j["doors"] = s.doors.value();
  j["byte4"] = s.byte4.value();
  j["begin"] = s.begin.iso();
  j["time_of_day"] = s.time_of_day.text();
  j["end"] = s.end.iso();
}

}  // namespace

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

// Members are found by name at compile time, so a new card type needs no case here if it reuses
// these names; a member with a new name is left out until it gets a line.
Json values(const Card& card) {
  Json j = Json::object();
  std::visit(
      [&](const auto& c) {
        if constexpr (requires { c.header; }) header(j, c.header);
        if constexpr (requires { c.site; }) j["site"] = c.site.value();
        if constexpr (requires { c.variant; }) j["variant"] = variant_key(c.variant);
        if constexpr (requires { c.flag; }) j["flag"] = c.flag;
        // The comma keeps both writes under the one condition. A type with begin must therefore
        // have end as well, or this does not compile.
        if constexpr (requires { c.begin; }) j["begin"] = c.begin.iso(), j["end"] = c.end.iso();
        if constexpr (requires { c.staff; }) staff(j, c.staff);
        if constexpr (requires { c.lock; }) j["lock"] = c.lock.text();
        if constexpr (requires { c.doors; }) j["doors"] = c.doors.value();
        if constexpr (requires { c.group; }) j["group"] = c.group;
        if constexpr (requires { c.building; }) j["building"] = c.building.value();
        if constexpr (requires { c.floor; }) j["floor"] = c.floor;
        if constexpr (requires { c.record_byte; }) j["record_byte"] = c.record_byte;
        if constexpr (requires { c.week_day; }) j["week_day"] = c.week_day.value();
        if constexpr (requires { c.limit; }) j["limit"] = hex_text(c.limit);
        if constexpr (requires { c.byte6; }) j["byte6"] = c.byte6, j["byte7"] = c.byte7;
        if constexpr (requires { c.issue; }) j["issue"] = c.issue.iso();
      },
      card);
  return j;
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
