// One subcommand per card kind, its options those of the kind's fields (one
// description, desk/card_fields.hpp): read and checked before anything is
// sent, then the card is composed, written and explained.
#include <iostream>
#include <map>
#include <memory>

#include "cli.hpp"
#include "desk/card_fields.hpp"
#include "desk/json.hpp"
#include "service_desk.hpp"

namespace kelbra::cli {

namespace {

struct KindCommand {
  CardKind kind;
  std::string_view description, example;
};

constexpr KindCommand kCommands[] = {
    {CardKind::Guest, "Issue a guest card: one lock, from a begin to an end time.",
     "kelbra --encoder d12c guest --site 3413624 --lock 0102-0304 --nights 2"},
    {CardKind::CheckOut, "Issue a check-out card.", "kelbra check-out --site 3413624 --issue 2025-06-17T12:00"},
    {CardKind::Group, "Issue a group card.",
     "kelbra group --site 3413624 --group 5 --begin now --end 2030-12-31T18:00 --time-of-day 08:30"},
    {CardKind::Emergency, "Issue an emergency card.",
     "kelbra emergency --site 3413624 --begin now --end 2030-12-31T23:50"},
    {CardKind::Master, "Issue a master card.", "kelbra master --site 3413624 --begin now --end 2030-12-31T23:50"},
    {CardKind::Building, "Issue a building card.",
     "kelbra building --site 3413624 --building 1 --begin now --end 2030-12-31T23:50"},
    {CardKind::Floor, "Issue a floor card.",
     "kelbra floor --site 3413624 --building 1 --floor 2 --begin now --end 2030-12-31T23:50"},
    {CardKind::Record, "Issue a record card.", "kelbra record --site 3413624 --record-byte 0x11"},
    {CardKind::RoomSet, "Issue a room-set card, which gives a lock its lock number.",
     "kelbra room-set --site 3413624 --lock 0102-0304 --doors 3"},
    {CardKind::TimeSet, "Issue a time-set card, which sets a lock's clock.",
     "kelbra time-set --site 3413624 --week-day 3 --issue 2025-06-15T14:30"},
    {CardKind::Limit, "Issue a limit card.", "kelbra limit --site 3413624 --limit 57585950"},
    {CardKind::GroupSet, "Issue a group-set card.", "kelbra group-set --site 3413624 --byte6 0x11 --byte7 0x22"},
    {CardKind::Reset, "Issue a reset card.", "kelbra reset --site 3413624 --byte6 0x11 --byte7 0x22"},
    {CardKind::Close, "Issue a close card.", "kelbra close --site 3413624"},
    {CardKind::Erase, "Issue an erase card: site code, then 0xFF to the end of the image.",
     "kelbra erase --site 3413624"},
};

// "card_no" -> "--card-no"
std::string option_of(std::string_view key) {
  std::string out = "--" + std::string(key);
  for (char& c : out)
    if (c == '_') c = '-';
  return out;
}

// What the help names an option's value by: its type and the range accepted.
std::string value_type(const desk::CardField& f) {
  switch (f.type) {
    case desk::FieldType::Number: return std::to_string(f.min) + ".." + std::to_string(f.max);
    case desk::FieldType::Flag: return "";
    case desk::FieldType::DateTime: return f.fallback == "now" ? "DATE-TIME|now" : "DATE-TIME";
    case desk::FieldType::TimeOfDay: return "hh:mm";
    case desk::FieldType::Lock: return "LOCK";
    case desk::FieldType::Variant: return "guest|guest1|guest2";
    case desk::FieldType::Bytes4: return "HEX×4";
  }
  return "";
}

// A card subcommand's options as typed, for the one card-field reader. The
// site comes from the configuration when not given; the end, from --nights.
class OptionFields final : public desk::CardFieldSource {
 public:
  OptionFields(Context& ctx, CardKind kind) : ctx_(ctx), kind_(kind) {}

  void add_options(CLI::App* sub) {
    for (const desk::CardField& f : desk::fields_of(kind_)) {
      const std::string name = option_of(f.key);
      std::string help(f.help);
      if (f.type == desk::FieldType::Number) help += ", " + std::to_string(f.min) + " to " + std::to_string(f.max);
      if (f.key == "site") help += " with bits 14 and 15 clear; [hotel] site of the configuration by default";
      if (f.key == "end") help += "; or give --nights";
      CLI::Option* o = nullptr;
      if (f.type == desk::FieldType::Flag) {
        o = sub->add_flag(name, flags_[std::string(f.key)], help);
      } else {
        o = sub->add_option(f.key == "end" ? "--end,--until" : name, texts_[std::string(f.key)], help);
        o->type_name(value_type(f));
        if (!f.fallback.empty()) o->default_str(std::string(f.fallback));
        // The site may come from the configuration, the end from --nights.
        else if (f.key != "site" && f.key != "end")
          o->required();
      }
      options_[std::string(f.key)] = o;
      if (f.key == "end")
        nights_ = sub->add_option("--nights", nights_text_,
                                  "Valid until the hotel's check-out time this many nights after the begin");
    }
  }

  bool has(std::string_view key) const override {
    if (key == "end" && nights_ && nights_->count() > 0) return true;
    if (given(key)) return true;
    return key == "site" && ctx_.config().site.has_value();
  }

  std::int64_t integer(std::string_view key, std::int64_t min, std::int64_t max) const override {
    if (key == "site" && !given(key)) return ctx_.config().site->value();
    return parse_whole(option_of(key), typed(key), min, max);
  }

  std::string text(std::string_view key) const override {
    if (key == "end" && nights_ && nights_->count() > 0) return end_after_nights().iso();
    return typed(key);
  }

  bool boolean(std::string_view key) const override { return flags_.at(std::string(key)); }

  // Once per card: a begin and an issue time of "now" are the same minute.
  Result<DateTime> now() const override {
    if (!now_) now_ = desk::card_now(ctx_.clock());
    return *now_;
  }

  [[noreturn]] void refuse(std::string_view key, const std::string& reason) const override {
    const std::string shown = key == "end" && !given(key) ? "--nights \"" + printable(nights_text_) + "\""
                                                          : option_of(key) + " \"" + printable(typed(key)) + "\"";
    throw UsageError(desk::refusal(shown, reason));
  }

  [[noreturn]] void missing(std::string_view key) const override {
    if (key == "site") (void)ctx_.site("");  // says where a site code is set
    if (key == "end")
      throw UsageError("give the end of the validity: --end (or --until) YYYY-MM-DDThh:mm, or --nights N");
    throw UsageError("give " + option_of(key));
  }

 private:
  bool given(std::string_view key) const {
    const auto o = options_.find(std::string(key));
    return o != options_.end() && o->second->count() > 0;
  }
  std::string typed(std::string_view key) const { return texts_.at(std::string(key)); }

  DateTime end_after_nights() const {
    if (given("end")) throw UsageError("give either --end (--until) or --nights, not both");
    const std::string begin = given("begin") ? typed("begin") : "now";
    auto b = begin == "now" ? now() : DateTime::parse(begin);
    if (!b) refuse("begin", b.error().message);
    return validity_end(ctx_, *b, "", nights_text_);
  }

  Context& ctx_;
  CardKind kind_;
  std::map<std::string, std::string> texts_;
  std::map<std::string, bool> flags_;
  std::map<std::string, CLI::Option*> options_;
  CLI::Option* nights_ = nullptr;
  std::string nights_text_;
  mutable std::optional<Result<DateTime>> now_;
};

void issue(Context& ctx, const Card& card, bool dry_run) {
  if (dry_run) {
    const CardExplanation e = decode(compose(card));
    if (ctx.json) return print_json(desk::json::composed(e));
    std::cout << "Composed " << with_article(name_of(e.kind)) << " (nothing was written):\n";
    return print_explanation(e);
  }
  ServiceDesk* service = ctx.service();
  const desk::Issued issued =
      done(service ? service->issue(card, "") : ctx.desk().issue(card, cli_job(), ctx.verify()));
  print_issued(ctx, issued);
}

}  // namespace

void add_card_commands(CLI::App& app, Context& ctx) {
  static_assert(std::size(kCommands) == std::variant_size_v<Card>, "a subcommand for every card kind");
  for (const KindCommand& k : kCommands) {
    auto fields = std::make_shared<OptionFields>(ctx, k.kind);
    auto dry_run = std::make_shared<bool>(false);
    CLI::App* sub = app.add_subcommand(std::string(key_of(k.kind)), std::string(k.description));
    sub->group("Cards");
    fields->add_options(sub);
    sub->add_flag("--dry-run", *dry_run, "Compose and explain the card, write nothing");
    example(sub, k.example);
    sub->callback([fields, dry_run, &ctx, kind = k.kind] { issue(ctx, desk::read_card(kind, *fields), *dry_run); });
  }
}

}  // namespace kelbra::cli
