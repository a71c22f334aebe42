#include "desk/json.hpp"

#include <charconv>
#include <cstdint>

namespace kelbra::desk::json {

namespace {

// DateTime is written through iso() and other types through text(). The choice must be made with
// if constexpr, because the discarded branch is then not instantiated and T needs just one of the
// two members.
template <typename T>
Json or_null(const std::optional<T>& v) {
  if (!v) return nullptr;
  if constexpr (std::is_same_v<T, DateTime>)
    return v->iso();
  else
    return v->text();
}

// Both arms are spelled as Json because the conditional operator needs one common type.
Json text_or_null(const std::string& s) { return s.empty() ? Json(nullptr) : Json(s); }

// The service's job id: kept as text in the journal, given as the number its
// API gives everywhere else; null for an operation no job made.
Json job_or_null(const std::string& s) {
  std::uint64_t id = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), id);
  if (s.empty() || ec != std::errc{} || end != s.data() + s.size() || id == 0) return nullptr;
  return id;
}

}  // namespace

Json issued(const Issued& i, EncoderKind encoder) {
  return {{"operation", i.operation},
          {"entry", i.entry},
          {"encoder", name_of(encoder)},
          {"room", text_or_null(i.room)},
          {"written", true},
          {"verified", i.written.verified},
          {"serial", i.written.verified ? Json(hex_text(i.written.serial)) : Json(nullptr)},
          {"card", card(decode(i.image))},
          {"still_valid", i.still_valid ? entry(*i.still_valid) : Json(nullptr)},
          // Only which entry, never its guest: results are kept in the service's journal too.
          {"made_from", i.made_from ? Json{{"id", i.made_from->id}, {"status", i.made_from->status}} : Json(nullptr)},
          {"warning", i.warning ? Json(*i.warning) : Json(nullptr)}};
}

Json composed(const CardExplanation& e) {
  return {{"operation", "compose"}, {"entry", nullptr},     {"encoder", nullptr}, {"room", nullptr},
          {"written", false},       {"verified", false},    {"serial", nullptr},  {"card", card(e)},
          {"still_valid", nullptr}, {"made_from", nullptr}, {"warning", nullptr}};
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
          {"job", job_or_null(e.job)},
          {"guest", text_or_null(e.guest)}};
}

Json record(const OpeningRecord& r) {
  return {{"index", r.index}, {"time", or_null(r.time)}, {"seconds", r.seconds}, {"record", r.hex()}};
}

Json stored_record(const StoredRecord& r) {
  return {{"entry", r.entry},        {"room", text_or_null(r.room)}, {"downloaded", r.downloaded}, {"index", r.index},
          {"time", or_null(r.time)}, {"seconds", r.seconds},         {"record", r.record}};
}

Json room(const Room& r) {
  return {{"room", r.number},
          {"lock", r.lock.text()},
          {"building", text_or_null(r.building)},
          {"floor", text_or_null(r.floor)}};
}

// Everything sits under the single key "error", which tells a failure apart from an answer.
Json error(const DeskError& e) {
  return {{"error", {{"failure", key_of(e.failure)}, {"driver_result", e.driver_result}, {"message", e.message}}}};
}

Json config(const Config& c, const std::vector<config::ShownValue>& values) {
  Json list = Json::array();
  for (const config::ShownValue& v : values) list.push_back({{"key", v.key}, {"value", v.value}, {"origin", v.origin}});
  return {{"file", text_or_null(c.file)}, {"values", list}};
}

}  // namespace kelbra::desk::json
