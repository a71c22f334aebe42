// The configuration's sections, one small parser each. A new section is a
// struct in Config, a parse and a show function here, and one row of kSections.
#include "desk/config.hpp"

#include <algorithm>
#include <cctype>

namespace kelbra::desk {

namespace {

HourMinute hour_minute(SectionReader& r, std::string_view key, HourMinute fallback) {
  const auto text = r.text(key);
  if (!text) return fallback;
  const auto t = parse_hour_minute(*text);
  if (!t) r.refuse(key, "\"" + *text + "\" is no time of day; write it as \"hh:mm\", e.g. \"12:00\"");
  return *t;
}

EncoderKind encoder_kind(SectionReader& r, std::string_view key, const std::string& text) {
  const auto kind = parse_encoder_kind(text);
  if (!kind) r.refuse(key, "\"" + text + "\" is no encoder kind; it is \"d12\" or \"d12c\"");
  return *kind;
}

void parse_hotel(SectionReader& r, Config& c) {
  if (const auto site = r.integer("site", 0, SiteCode::kMax)) {
    const auto code = SiteCode::make(*site);
    if (!code) r.refuse("site", code.error().message);
    c.site = *code;
  }
  c.check_in = hour_minute(r, "check_in", c.check_in);
  c.check_out = hour_minute(r, "check_out", c.check_out);
  if (const auto name = r.text("time_zone")) {
    auto zone = util::TimeZone::named(*name);
    if (!zone) r.refuse("time_zone", zone.error());
    c.time_zone = *zone;
  } else {
    c.origins["hotel.time_zone"] = "default: " + c.time_zone.found_in();
  }
}

std::vector<std::pair<std::string, std::string>> show_hotel(const Config& c) {
  return {{"site", c.site ? std::to_string(c.site->value()) : "(not set)"},
          {"check_in", c.check_in.text()},
          {"check_out", c.check_out.text()},
          {"time_zone", c.time_zone.name()}};
}

void parse_desk(SectionReader& r, Config& c) {
  if (const auto kind = r.text("encoder")) c.encoder = encoder_kind(r, "encoder", *kind);
  if (const auto name = r.text("workstation")) {
    if (name->empty() || name->size() > 64) r.refuse("workstation", "a workstation name is 1 to 64 characters");
    c.workstation = *name;
  }
  if (const auto verify = r.boolean("verify")) c.verify = *verify;
  if (const auto language = r.text("language")) {
    // A language tag as browsers give them: "de", "en-GB".
    const bool tag = language->size() >= 2 && language->size() <= 35 &&
                     std::ranges::all_of(*language, [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)) || ch == '-'; });
    if (!tag) r.refuse("language", "give a language tag such as \"en\" or \"de\"");
    c.language = *language;
  }
}

std::vector<std::pair<std::string, std::string>> show_desk(const Config& c) {
  return {{"encoder", std::string(name_of(c.encoder))},
          {"workstation", c.workstation},
          {"verify", c.verify ? "true" : "false"},
          {"language", c.language.empty() ? "(not set)" : c.language}};
}

void parse_journal(SectionReader& r, Config& c) {
  if (const auto path = r.text("path")) {
    if (path->empty()) r.refuse("path", "give the path of the journal's database file");
    c.journal = *path;
  }
}

std::vector<std::pair<std::string, std::string>> show_journal(const Config& c) { return {{"path", c.journal}}; }

void parse_workstations(SectionReader& r, Config& c) {
  for (const std::string& name : r.keys()) {
    const auto kind = r.text(name);
    c.workstations[name] = encoder_kind(r, name, *kind);
  }
}

std::vector<std::pair<std::string, std::string>> show_workstations(const Config& c) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, kind] : c.workstations) out.emplace_back(name, std::string(name_of(kind)));
  return out;
}

const ConfigSection kSections[] = {
    {"hotel", parse_hotel, show_hotel},
    {"desk", parse_desk, show_desk},
    {"journal", parse_journal, show_journal},
    {"workstations", parse_workstations, show_workstations},
};

}  // namespace

std::span<const ConfigSection> config_sections() { return kSections; }

}  // namespace kelbra::desk
