// One subcommand per card kind: named options, checked before anything is
// sent, then the card is composed, written and explained.
#include <iostream>
#include <memory>

#include "cli.hpp"
#include "desk/json.hpp"

namespace kelbra::cli {

namespace {

// Every option any card kind takes; each subcommand registers its own subset.
struct CardOptions {
  std::string site, seq = "0", number = "0";
  std::string begin = "now", end, nights, issue = "now";
  std::string lock, variant = "guest";
  bool flag = false;
  std::string doors = "0", byte4 = "0", time_of_day = "00:00";
  std::string group = "0", building, floor;
  std::string record_byte = "0", week_day, limit, byte6 = "0", byte7 = "0";
  bool dry_run = false;
};

using Options = std::shared_ptr<CardOptions>;

template <typename T>
T bounded(std::string_view option, const std::string& text) {
  return accept(T::make(parse_number(option, text, 0, 255)), option, text);
}

void site_option(CLI::App* sub, std::string& site) {
  sub->add_option("--site", site,
                  "Site code of the lock system, 0 to " + std::to_string(SiteCode::kMax) +
                      " with bits 14 and 15 clear; [hotel] site of the configuration by default");
}

CardHeader header(Context& ctx, const CardOptions& o) {
  return {ctx.site(o.site), bounded<CardSequence>("--seq", o.seq), parse_byte("--card-no", o.number)};
}

// Begin and end of a validity: the end given, or so many nights after the begin.
std::pair<DateTime, DateTime> period(Context& ctx, const CardOptions& o) {
  const DateTime begin = date_time(ctx, "--begin", o.begin);
  return {begin, validity_end(ctx, begin, o.end, o.nights)};
}

StaffFields staff(Context& ctx, const CardOptions& o) {
  const auto [begin, end] = period(ctx, o);
  return {.flag = o.flag,
          .doors = bounded<DoorsNibble>("--doors", o.doors),
          .byte4 = bounded<StaffByte4>("--byte4", o.byte4),
          .begin = begin,
          .time_of_day = accept(TimeOfDay::parse(o.time_of_day), "--time-of-day", o.time_of_day),
          .end = end};
}

LockNumber lock(const CardOptions& o) { return accept(LockNumber::parse(o.lock), "--lock", o.lock); }

GuestVariant variant(const std::string& text) {
  if (const auto v = desk::json::parse_variant(text)) return *v;
  throw UsageError("--variant \"" + printable(text) + "\" refused: it is guest, guest1 or guest2");
}

void issue(Context& ctx, const Card& card, bool dry_run) {
  if (dry_run) {
    const CardExplanation e = decode(compose(card));
    if (ctx.json) return print_json(desk::json::composed(e));
    std::cout << "Composed " << with_article(name_of(e.kind)) << " (nothing was written):\n";
    return print_explanation(e);
  }
  const desk::Issued issued = done(ctx.desk().issue(card, cli_job(), ctx.verify()));
  print_issued(ctx, issued);
}

// Options shared by every kind, in the order people read them.
void header_options(CLI::App* sub, CardOptions& o) {
  site_option(sub, o.site);
  sub->add_option("--seq", o.seq, "Card sequence, 0 to 15")->capture_default_str();
  sub->add_option("--card-no", o.number, "Card number, 0 to 255")->capture_default_str();
}

void issue_option(CLI::App* sub, CardOptions& o) {
  sub->add_option("--issue", o.issue, "Issue time: YYYY-MM-DDThh:mm or YYMMDDhhmm, 2024 to 2039; now by default")
      ->capture_default_str();
}

void period_options(CLI::App* sub, CardOptions& o) {
  sub->add_option("--begin", o.begin, "Valid from: YYYY-MM-DDThh:mm or YYMMDDhhmm, 2024 to 2039, or now")
      ->capture_default_str();
  sub->add_option("--end,--until", o.end, "Valid until, in the same forms; or give --nights");
  sub->add_option("--nights", o.nights, "Valid until the hotel's check-out time this many nights after the begin");
}

void staff_options(CLI::App* sub, CardOptions& o) {
  period_options(sub, o);
  sub->add_option("--time-of-day", o.time_of_day, "Time of day hh:mm, in steps of ten minutes")->capture_default_str();
  sub->add_option("--doors", o.doors, "Doors nibble, 0 to 15")->capture_default_str();
  sub->add_option("--byte4", o.byte4, "Byte 4 value, 0 to 127")->capture_default_str();
  sub->add_flag("--flag", o.flag, "Set the card flag (bit 7 of image byte 4)");
}

void byte_options(CLI::App* sub, CardOptions& o, std::string_view what) {
  sub->add_option("--byte6", o.byte6, std::string(what) + " byte 6, 0 to 255")->capture_default_str();
  sub->add_option("--byte7", o.byte7, std::string(what) + " byte 7, 0 to 255")->capture_default_str();
}

struct Kind {
  std::string name, description, example;
  void (*options)(CLI::App*, CardOptions&);
  Card (*build)(Context&, const CardOptions&);
};

const Kind kKinds[] = {
    {"guest", "Issue a guest card: one lock, from a begin to an end time.",
     "kelbra --encoder d12c guest --site 3413624 --lock 0102-0304 --nights 2",
     [](CLI::App* s, CardOptions& o) {
       s->add_option("--lock", o.lock, "Lock number: 8 digits, first field 00 to 15, e.g. 0102-0304")->required();
       period_options(s, o);
       s->add_option("--variant", o.variant, "guest, guest1 (marks image byte 2) or guest2 (clears bit 7 of byte 6)")
           ->capture_default_str();
       s->add_flag("--flag", o.flag, "Set the card flag (bit 7 of image byte 4)");
     },
     [](Context& ctx, const CardOptions& o) -> Card {
       const auto [begin, end] = period(ctx, o);
       return GuestCard{header(ctx, o), variant(o.variant), o.flag, begin, end, lock(o)};
     }},
    {"check-out", "Issue a check-out card.", "kelbra check-out --site 3413624 --issue 2025-06-17T12:00", issue_option,
     [](Context& ctx, const CardOptions& o) -> Card {
       return CheckOutCard{header(ctx, o), date_time(ctx, "--issue", o.issue)};
     }},
    {"group", "Issue a group card.",
     "kelbra group --site 3413624 --group 5 --begin now --end 2030-12-31T18:00 --time-of-day 08:30",
     [](CLI::App* s, CardOptions& o) {
       staff_options(s, o);
       s->add_option("--group", o.group, "Group byte, 0 to 255")->capture_default_str();
     },
     [](Context& ctx, const CardOptions& o) -> Card {
       return GroupCard{header(ctx, o), staff(ctx, o), parse_byte("--group", o.group)};
     }},
    {"emergency", "Issue an emergency card.",
     "kelbra emergency --site 3413624 --begin now --end 2030-12-31T23:50", staff_options,
     [](Context& ctx, const CardOptions& o) -> Card {
       return EmergencyCard{header(ctx, o), staff(ctx, o)};
     }},
    {"master", "Issue a master card.", "kelbra master --site 3413624 --begin now --end 2030-12-31T23:50",
     staff_options,
     [](Context& ctx, const CardOptions& o) -> Card {
       return MasterCard{header(ctx, o), staff(ctx, o)};
     }},
    {"building", "Issue a building card.",
     "kelbra building --site 3413624 --building 1 --begin now --end 2030-12-31T23:50",
     [](CLI::App* s, CardOptions& o) {
       staff_options(s, o);
       s->add_option("--building", o.building, "Building, 0 to 15")->required();
     },
     [](Context& ctx, const CardOptions& o) -> Card {
       return BuildingCard{header(ctx, o), staff(ctx, o), bounded<Building>("--building", o.building)};
     }},
    {"floor", "Issue a floor card.",
     "kelbra floor --site 3413624 --building 1 --floor 2 --begin now --end 2030-12-31T23:50",
     [](CLI::App* s, CardOptions& o) {
       staff_options(s, o);
       s->add_option("--building", o.building, "Building, 0 to 15")->required();
       s->add_option("--floor", o.floor, "Floor, 0 to 255")->required();
     },
     [](Context& ctx, const CardOptions& o) -> Card {
       return FloorCard{header(ctx, o), staff(ctx, o), bounded<Building>("--building", o.building),
                        parse_byte("--floor", o.floor)};
     }},
    {"record", "Issue a record card.", "kelbra record --site 3413624 --record-byte 0x11",
     [](CLI::App* s, CardOptions& o) {
       issue_option(s, o);
       s->add_option("--record-byte", o.record_byte, "Record byte, 0 to 255")->capture_default_str();
     },
     [](Context& ctx, const CardOptions& o) -> Card {
       return RecordCard{header(ctx, o), parse_byte("--record-byte", o.record_byte), date_time(ctx, "--issue", o.issue)};
     }},
    {"room-set", "Issue a room-set card, which gives a lock its lock number.",
     "kelbra room-set --site 3413624 --lock 0102-0304 --doors 3",
     [](CLI::App* s, CardOptions& o) {
       s->add_option("--lock", o.lock, "Lock number: 8 digits, first field 00 to 15")->required();
       s->add_option("--doors", o.doors, "Doors nibble, 0 to 15")->capture_default_str();
       issue_option(s, o);
     },
     [](Context& ctx, const CardOptions& o) -> Card {
       return RoomSetCard{header(ctx, o), bounded<DoorsNibble>("--doors", o.doors), date_time(ctx, "--issue", o.issue), lock(o)};
     }},
    {"time-set", "Issue a time-set card, which sets a lock's clock.",
     "kelbra time-set --site 3413624 --week-day 3 --issue 2025-06-15T14:30",
     [](CLI::App* s, CardOptions& o) {
       s->add_option("--week-day", o.week_day, "Week day, 0 to 7")->required();
       issue_option(s, o);
     },
     [](Context& ctx, const CardOptions& o) -> Card {
       return TimeSetCard{header(ctx, o), bounded<WeekDay>("--week-day", o.week_day), date_time(ctx, "--issue", o.issue)};
     }},
    {"limit", "Issue a limit card.", "kelbra limit --site 3413624 --limit 57585950",
     [](CLI::App* s, CardOptions& o) {
       s->add_option("--limit", o.limit, "Limit bytes: 4 bytes as 8 hex digits, stored as given")->required();
       issue_option(s, o);
     },
     [](Context& ctx, const CardOptions& o) -> Card {
       const auto bytes = parse_bytes("--limit", o.limit);
       if (bytes.size() != 4)
         throw UsageError("--limit \"" + o.limit + "\" refused: it holds " + std::to_string(bytes.size()) +
                          " bytes; give exactly 4 (8 hex digits)");
       return LimitCard{header(ctx, o), date_time(ctx, "--issue", o.issue), {bytes[0], bytes[1], bytes[2], bytes[3]}};
     }},
    {"group-set", "Issue a group-set card.", "kelbra group-set --site 3413624 --byte6 0x11 --byte7 0x22",
     [](CLI::App* s, CardOptions& o) {
       byte_options(s, o, "Group");
       issue_option(s, o);
     },
     [](Context& ctx, const CardOptions& o) -> Card {
       return GroupSetCard{header(ctx, o), date_time(ctx, "--issue", o.issue), parse_byte("--byte6", o.byte6),
                           parse_byte("--byte7", o.byte7)};
     }},
    {"reset", "Issue a reset card.", "kelbra reset --site 3413624 --byte6 0x11 --byte7 0x22",
     [](CLI::App* s, CardOptions& o) {
       byte_options(s, o, "Reset");
       issue_option(s, o);
     },
     [](Context& ctx, const CardOptions& o) -> Card {
       return ResetCard{header(ctx, o), parse_byte("--byte6", o.byte6), parse_byte("--byte7", o.byte7),
                        date_time(ctx, "--issue", o.issue)};
     }},
    {"close", "Issue a close card.", "kelbra close --site 3413624", issue_option,
     [](Context& ctx, const CardOptions& o) -> Card {
       return CloseCard{header(ctx, o), date_time(ctx, "--issue", o.issue)};
     }},
};

}  // namespace

void add_card_commands(CLI::App& app, Context& ctx) {
  for (const Kind& kind : kKinds) {
    auto o = std::make_shared<CardOptions>();
    CLI::App* sub = app.add_subcommand(kind.name, kind.description);
    sub->group("Cards");
    header_options(sub, *o);
    kind.options(sub, *o);
    sub->add_flag("--dry-run", o->dry_run, "Compose and explain the card, write nothing");
    example(sub, kind.example);
    sub->callback([o, &ctx, build = kind.build] { issue(ctx, build(ctx, *o), o->dry_run); });
  }

  auto site = std::make_shared<std::string>();
  auto dry_run = std::make_shared<bool>(false);
  CLI::App* erase = app.add_subcommand("erase", "Issue an erase card: site code, then 0xFF to the end of the image.");
  erase->group("Cards");
  site_option(erase, *site);
  erase->add_flag("--dry-run", *dry_run, "Compose and explain the card, write nothing");
  example(erase, "kelbra erase --site 3413624");
  erase->callback([site, dry_run, &ctx] { issue(ctx, EraseCard{ctx.site(*site)}, *dry_run); });
}

}  // namespace kelbra::cli
