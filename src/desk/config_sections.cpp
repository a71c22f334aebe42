// The configuration's sections, one small parser each. A new section is a
// struct in Config, a parse and a show function here, and one row of kSections
// with its keys.
#include "desk/config.hpp"

#include "config/section.hpp"
#include "desk/card_wait.hpp"

#include <algorithm>
#include <cctype>

namespace kelbra::desk {

namespace {

// Gives the fallback for a missing key. The callers pass the field's present value, so an absent
// key leaves the default in place.
HourMinute hour_minute(const config::Section& r, std::string_view key, HourMinute fallback) {
  const auto text = r.text(key);
  if (!text) return fallback;
  const auto t = parse_hour_minute(*text);
  // refuse() must not return: the next line dereferences t without another test. The other parsers
  // here lean on it in the same way.
  if (!t) r.refuse(key, "must be a time of day written \"hh:mm\", like \"12:00\", not \"" + *text + "\"");
  return *t;
}

EncoderKind encoder_kind(const config::Section& r, std::string_view key, const std::string& text) {
  const auto kind = parse_encoder_kind(text);
  if (!kind) r.refuse(key, "must be \"d12\" or \"d12c\", not \"" + text + "\"");
  return *kind;
}

void parse_hotel(const config::Section& r, Config& c) {
  // A missing site is accepted here and stays unset; Desk::header() refuses later, when a card
  // needs it.
  if (const auto site = r.integer("site", 0, SiteCode::kMax)) {
    const auto code = SiteCode::make(*site);
    if (!code) r.refuse("site", ": " + code.error().message);
    c.site = *code;
  }
  c.check_in = hour_minute(r, "check_in", c.check_in);
  c.check_out = hour_minute(r, "check_out", c.check_out);
  if (const auto name = r.text("time_zone")) {
    auto zone = util::TimeZone::named(*name);
    if (!zone) r.refuse("time_zone", ": " + zone.error());
    c.time_zone = *zone;
  } else {
    // Records which source the machine's zone was found in. parse_config overwrites origins for
    // the section's present keys alone, so this text survives.
    c.origins["hotel.time_zone"] = "default: " + c.time_zone.found_in();
  }
}

config::SectionValues show_hotel(const Config& c) {
  return {{"site", c.site ? std::to_string(c.site->value()) : "(not set)"},
          {"check_in", c.check_in.text()},
          {"check_out", c.check_out.text()},
          {"time_zone", c.time_zone.name()}};
}

void parse_desk(const config::Section& r, Config& c) {
  if (const auto kind = r.text("encoder")) c.encoder = encoder_kind(r, "encoder", *kind);
  if (const auto name = r.text("workstation")) {
    // The limit counts bytes, so a name with UTF-8 letters outside ASCII reaches 64 sooner than
    // its letters suggest.
    if (name->empty() || name->size() > 64) r.refuse("workstation", "must be a name of 1 to 64 characters");
    c.workstation = *name;
  }
  if (const auto verify = r.boolean("verify")) c.verify = *verify;
  if (const auto language = r.text("language")) {
    // A language tag as browsers give them: "de", "en-GB".
    const bool tag = language->size() >= 2 && language->size() <= 35 && std::ranges::all_of(*language, [](char ch) {
                       // The cast is needed because isalnum is undefined for negative values,
                       // which a plain char holding a byte above 127 may have.
                       return std::isalnum(static_cast<unsigned char>(ch)) || ch == '-';
                     });
    if (!tag) r.refuse("language", "must be a language tag such as \"en\" or \"de\", not \"" + *language + "\"");
    c.language = *language;
  }
  // The range is checked by integer(), so the value fits an int: 0 to 300.
  if (const auto wait = r.integer("card_wait_seconds", 0, kMostCardWaitSeconds))
    c.card_wait_seconds = static_cast<int>(*wait);
}

config::SectionValues show_desk(const Config& c) {
  return {{"encoder", std::string(name_of(c.encoder))},
          {"workstation", c.workstation},
          {"verify", c.verify ? "true" : "false"},
          {"language", c.language.empty() ? "(not set)" : c.language},
          {"card_wait_seconds", std::to_string(c.card_wait_seconds)}};
}

void parse_journal(const config::Section& r, Config& c) {
  if (const auto path = r.path("path")) c.journal = path->string();
  // Days, up to about 30 years; 0 keeps them for ever.
  constexpr std::int64_t kMaxDays = 11000;
  // The bound of 11000 also makes the narrowing from 64 bits to int lossless.
  if (const auto days = r.integer("guest_name_days", 0, kMaxDays)) c.guest_name_days = static_cast<int>(*days);
  if (const auto days = r.integer("keep_days", 0, kMaxDays)) c.keep_days = static_cast<int>(*days);
  // Tested after both values are read, since it compares them. With keep_days 30, guest_name_days
  // 60 is refused and 30 passes; with keep_days 0 entries stay for ever, so any guest_name_days is
  // allowed.
  if (c.keep_days > 0 && c.guest_name_days > c.keep_days)
    r.refuse("guest_name_days", "must be at most keep_days (" + std::to_string(c.keep_days) +
                                    "), which removes the whole entry first, or 0");
}

config::SectionValues show_journal(const Config& c) {
  // Spells out what 0 means, so that it is not read as "removed at once".
  const auto days = [](int n) { return n == 0 ? std::string("0 (kept for ever)") : std::to_string(n); };
  return {{"path", c.journal}, {"guest_name_days", days(c.guest_name_days)}, {"keep_days", days(c.keep_days)}};
}

// A text for name's encoder kind on this PC, or a table for another desk's:
// FRONT2 = { desk = "front2", encoder = "d12c" }.
void parse_workstations(const config::Section& r, Config& c) {
  constexpr std::string_view kRemote[] = {"desk", "encoder"};
  // The keys are the workstations' own names, so they cannot be listed in advance; the shape of
  // the value decides whether the entry is a local encoder or another desk.
  for (const std::string& name : r.keys()) {
    if (const auto* table = r.holds_table(name) ? r.table(name, "{ desk = \"front2\" }") : nullptr) {
      // The inner table is wrapped as a section of its own, named like "workstations.FRONT2", so
      // its refusals point at that entry. Its keys are fixed, unlike those of the map around it,
      // and are checked against kRemote.
      const config::Section remote(*table, std::string(r.name()) + "." + name, r.file());
      remote.refuse_unknown(kRemote);
      const auto desk = remote.filled_text("desk");
      if (!desk) remote.refuse("desk", "must name the desk (its [mqtt] desk) whose service runs " + name + "'s jobs");
      c.remote_workstations[name] = {*desk, remote.text("encoder").value_or("")};
      continue;
    }
    // The name came from r.keys(), so the key is present and text() is not asked for a missing
    // one.
    const auto kind = r.text(name);
    c.workstations[name] = encoder_kind(r, name, *kind);
  }
}

// Local workstations come first, then remote ones, each group in name order because both are
// std::map.
config::SectionValues show_workstations(const Config& c) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, kind] : c.workstations) out.emplace_back(name, std::string(name_of(kind)));
  for (const auto& [name, remote] : c.remote_workstations)
    out.emplace_back(name, "desk " + remote.desk + (remote.encoder.empty() ? "" : ", encoder " + remote.encoder));
  return out;
}

// These lists go to read_section along with the parser. A key added to a parser must be added here
// as well, or a file that uses it is refused as having an unknown key.
constexpr std::string_view kHotel[] = {"site", "check_in", "check_out", "time_zone"};
constexpr std::string_view kDesk[] = {"encoder", "workstation", "verify", "language", "card_wait_seconds"};
constexpr std::string_view kJournal[] = {"path", "guest_name_days", "keep_days"};

// The order of the rows is the order in which show_config prints the sections.
const ConfigSection kSections[] = {
    {"hotel", kHotel, parse_hotel, show_hotel},
    {"desk", kDesk, parse_desk, show_desk},
    {"journal", kJournal, parse_journal, show_journal},
    {"workstations", {}, parse_workstations, show_workstations},  // a map: every key is a workstation
};

}  // namespace

// The span points into a static array and stays valid for the whole run of the program.
std::span<const ConfigSection> config_sections() { return kSections; }

}  // namespace kelbra::desk
