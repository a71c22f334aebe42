#include "desk/json.hpp"

namespace kelbra::desk::json {

namespace {

template <typename T>
Json or_null(const std::optional<T>& v) {
  if (!v) return nullptr;
  if constexpr (std::is_same_v<T, DateTime>)
    return v->iso();
  else
    return v->text();
}

Json text_or_null(const std::string& s) { return s.empty() ? Json(nullptr) : Json(s); }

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
  return "guest";
}

std::optional<GuestVariant> parse_variant(std::string_view key) {
  for (const GuestVariant v : {GuestVariant::Guest, GuestVariant::Guest1, GuestVariant::Guest2})
    if (variant_key(v) == key) return v;
  return std::nullopt;
}

Json values(const Card& card) {
  Json j = Json::object();
  std::visit(
      [&](const auto& c) {
        if constexpr (requires { c.header; }) header(j, c.header);
        if constexpr (requires { c.site; }) j["site"] = c.site.value();
        if constexpr (requires { c.variant; }) j["variant"] = variant_key(c.variant);
        if constexpr (requires { c.flag; }) j["flag"] = c.flag;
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

Json issued(const Issued& i, EncoderKind encoder) {
  return {{"operation", i.operation},
          {"entry", i.entry},
          {"encoder", name_of(encoder)},
          {"room", text_or_null(i.room)},
          {"written", true},
          {"verified", i.written.verified},
          {"serial", i.written.verified ? Json(hex_text(i.written.serial)) : Json(nullptr)},
          {"card", card(decode(i.image))},
          {"still_valid", i.still_valid ? entry(*i.still_valid) : Json(nullptr)}};
}

Json composed(const CardExplanation& e) {
  return {{"operation", "compose"}, {"entry", nullptr},  {"encoder", nullptr},
          {"room", nullptr},        {"written", false},  {"verified", false},
          {"serial", nullptr},      {"card", card(e)},   {"still_valid", nullptr}};
}

Json entry(const Entry& e) {
  return {{"id", e.id},
          {"time", e.time},
          {"completed", text_or_null(e.completed)},
          {"workstation", e.workstation},
          {"encoder", e.encoder},
          {"operation", e.operation},
          {"room", text_or_null(e.room)},
          {"kind", text_or_null(e.kind)},
          {"lock", or_null(e.lock)},
          {"begin", or_null(e.begin)},
          {"end", or_null(e.end)},
          {"serial", text_or_null(e.serial)},
          {"image", text_or_null(e.image)},
          {"status", e.status},
          {"verified", e.verified},
          {"failure", text_or_null(e.failure)},
          {"driver_result", e.driver_result},
          {"message", text_or_null(e.message)},
          {"actor", e.actor},
          {"reference", text_or_null(e.reference)},
          {"job", text_or_null(e.job)},
          {"guest", text_or_null(e.guest)}};
}

Json record(const OpeningRecord& r) {
  return {{"index", r.index}, {"time", or_null(r.time)}, {"seconds", r.seconds}, {"record", r.hex()}};
}

Json stored_record(const StoredRecord& r) {
  return {{"entry", r.entry},          {"room", text_or_null(r.room)}, {"downloaded", r.downloaded},
          {"index", r.index},          {"time", or_null(r.time)},      {"seconds", r.seconds},
          {"record", r.record}};
}

Json room(const Room& r) {
  return {{"room", r.number},
          {"lock", r.lock.text()},
          {"building", text_or_null(r.building)},
          {"floor", text_or_null(r.floor)}};
}

Json error(const DeskError& e) {
  return {{"error", {{"failure", key_of(e.failure)}, {"driver_result", e.driver_result}, {"message", e.message}}}};
}

Json config(const Config& c) {
  Json list = Json::array();
  for (const ShownValue& v : show_config(c)) list.push_back({{"key", v.key}, {"value", v.value}, {"origin", v.origin}});
  return {{"file", text_or_null(c.file)}, {"values", list}};
}

}  // namespace kelbra::desk::json
