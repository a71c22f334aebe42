// FIAS key records mapped to key requests, and outcomes to the PMS's answers.
#include "keys.hpp"

#include "kelbra/kelbra.hpp"

namespace kelbra::fias {
namespace {

// Turns a PMS record into a checked KeyRequest, and a KeyResult into the record sent back. A
// refusal travels as a value: departure and to_request return a KeyResult in place of what was
// asked, holding a status and a text for the clerk, so to_answer can treat it like the result of a
// finished job. No state is kept between calls, and the caller passes the current time in as now.
KeyResult refuse(Status status, std::string text) { return KeyResult{status, clear_text(text), {}, {}, {}, {}, 0}; }

// An absent field and an empty one both come back as an empty string, so callers test only for
// empty.
std::string value_of(const Record& r, std::string_view id) { return std::string(r.get(id).value_or("")); }

// GD with DT, or with the configured check-out time.
std::expected<WallTime, KeyResult> departure(const Record& r, const MappingSettings& settings, const WallTime& now) {
  const auto gd = r.get("GD");
  if (!gd || gd->empty()) return std::unexpected(refuse(Status::Refused, "No departure (GD): set it in the PMS"));
  const auto date = parse_date(*gd, now.year);
  if (!date) return std::unexpected(refuse(Status::Refused, "Departure " + std::string(*gd) + " is not a date"));
  WallTime time = settings.checkout_time;
  if (const auto dt = r.get("DT"); dt && !dt->empty()) {
    const auto parsed = parse_departure_time(*dt);
    if (!parsed) return std::unexpected(refuse(Status::Refused, "Departure time " + std::string(*dt) + " unreadable"));
    time = *parsed;
  }
  const WallTime end = on_date(*date, time);
  // An end equal to now counts as past: with a check-out time of 11:00, a key for today is refused
  // from 11:00:00 on.
  if (end <= now) return std::unexpected(refuse(Status::Refused, "Departure is past: correct it in the PMS"));
  if (end.year > DateTime::kLastYear)
    return std::unexpected(
        refuse(Status::Refused, "Cards end by " + std::to_string(DateTime::kLastYear) + ": correct the departure"));
  return end;
}

}  // namespace

std::string_view status_code(Status status) {
  switch (status) {
    case Status::Ok: return "OK";
    case Status::Busy: return "BY";
    case Status::UnknownRoom: return "NG";
    case Status::Refused: return "DN";
    case Status::Failed: return "UR";
  }
  // Reached only by a value outside the enumerators, which is then answered as a failure.
  return "UR";
}

std::string clear_text(std::string_view text) {
  if (text.size() <= kClearTextMax) return std::string(text);
  std::string_view cut = text.substr(0, kClearTextMax);
  // Cuts at the last space only when it lies in the second half, so one long word cannot cost most
  // of the text. With a limit of 40, a space at index 30 ends the text there, while one at 12 is
  // ignored and the word is split at 40. Separators left at the end are then dropped.
  if (const auto space = cut.rfind(' '); space != std::string_view::npos && space > kClearTextMax / 2)
    cut = cut.substr(0, space);
  while (!cut.empty() && (cut.back() == ' ' || cut.back() == ',' || cut.back() == ':')) cut.remove_suffix(1);
  return std::string(cut);
}

// The first check that fails decides the answer: workstation, then room, then what the record type
// itself needs. A record of an unknown type without a workstation is thus refused for the
// workstation.
std::expected<KeyRequest, KeyResult> to_request(const Record& r, const MappingSettings& settings, const WallTime& now) {
  KeyRequest request;
  request.requested = now;
  request.workstation = value_of(r, "WS");
  if (request.workstation.empty()) request.workstation = value_of(r, "KC");
  request.room = value_of(r, "RN");
  request.reservation = value_of(r, "G#");
  request.guest_name = value_of(r, "GN");

  // With key_delete_checkout off, a KD becomes Forget, which writes no card, so it may come
  // without a workstation.
  const bool needs_encoder = r.type != "KD" || settings.key_delete_checkout;
  if (needs_encoder && request.workstation.empty())
    return std::unexpected(refuse(Status::Failed, "No workstation (WS): set it in the PMS"));
  // A read may leave the room out, since the room is found from the card.
  if (r.type != "KZ" && request.room.empty())
    return std::unexpected(refuse(Status::Failed, "No room number (RN): set it in the PMS"));

  if (r.type == "KR") {
    if (const auto si = r.get("SI"); si && !si->empty())
      return std::unexpected(refuse(Status::Refused, "Extra rooms (SI): send one KR per room"));
    // An absent or empty count passes as one key; the comparison is by text, so "01" is refused.
    if (const auto count = r.get("K#"); count && *count != "1" && !count->empty())
      return std::unexpected(refuse(Status::Refused, "One key per request: send K#1"));
    const std::string type = value_of(r, "KT");
    if (type == "N") {
      request.kind = KeyRequest::Kind::New;
    } else if (type == "D") {
      request.kind = KeyRequest::Kind::Duplicate;
    } else if (type == "O") {
      return std::unexpected(refuse(Status::Refused, "One-shot keys not supported: use KT N"));
    } else {
      return std::unexpected(
          refuse(Status::Failed, "Key type (KT) " + (type.empty() ? "missing" : type) + ": send N or D"));
    }
    // A duplicate is the room's current key again, its begin and end included:
    // so both keys open, whatever GD the PMS repeats.
    if (request.kind == KeyRequest::Kind::New) {
      auto end = departure(r, settings, now);
      if (!end) return std::unexpected(end.error());
      request.end = *end;
    }
  } else if (r.type == "KM") {
    request.kind = KeyRequest::Kind::Extend;
    auto end = departure(r, settings, now);
    if (!end) return std::unexpected(end.error());
    request.end = *end;
  } else if (r.type == "KD") {
    request.kind = settings.key_delete_checkout ? KeyRequest::Kind::CheckOut : KeyRequest::Kind::Forget;
  } else if (r.type == "KZ") {
    request.kind = KeyRequest::Kind::Read;
  } else {
    return std::unexpected(refuse(Status::Failed, "Record " + r.type + " is not a key request"));
  }
  return request;
}

// For a read, room, reservation and guest come from the result; for a key request, G# is echoed
// from the received record, so a refusal carries it too.
Record to_answer(const Record& received, const KeyResult& result, const WallTime& now) {
  const bool read = received.type == "KZ";
  Record answer(read ? "KZ" : "KA");
  // Both names of the workstation, as the PMS gave either.
  std::string ws = value_of(received, "WS"), kc = value_of(received, "KC");
  // A name given in one field fills both: WS "3" without KC is answered with WS and KC "3".
  answer.add("WS", ws.empty() ? kc : ws).add("KC", kc.empty() ? ws : kc);
  if (read) {
    answer.add("RN", result.room);
    if (result.end) {
      const std::string hhmmss = time_field(*result.end);
      // Takes hours and minutes from the time field, so "110000" is sent as "11:00".
      answer.add("GD", date_field(*result.end)).add("DT", hhmmss.substr(0, 2) + ":" + hhmmss.substr(2, 2));
    }
    if (!result.reservation.empty()) answer.add("G#", result.reservation);
    if (!result.guest_name.empty()) answer.add("GN", result.guest_name);
  } else {
    answer.add("G#", value_of(received, "G#"));
  }
  // Shortened here again because a result's text can be set without passing through clear_text.
  answer.add("AS", status_code(result.status)).add("CT", clear_text(result.text));
  answer.add("DA", date_field(now)).add("TI", time_field(now));
  return answer;
}

}  // namespace kelbra::fias
