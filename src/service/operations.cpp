// Card kinds as JSON: one row per kind, naming its fields; the same field
// names as the command-line tool's options (site, sequence, number, lock, ...).
#include "service/operations.hpp"

#include <algorithm>

#include "service/fields.hpp"

namespace kelbra::service {

Result<DateTime> card_now(const util::Clock& clock) {
  const util::CalendarTime t = clock.local_now();
  return DateTime::make(t.year, t.month, t.day, t.hour, t.minute);
}

namespace {

// The hotel's wall time when the request came, for issue times given as "now".
using Now = Result<DateTime>;

// The typed value of a field, or its refusal with the library's own sentence.
template <typename T>
T accepted(const Fields& f, std::string_view key, Result<T> r) {
  if (!r) f.refuse(key, r.error().message);
  return std::move(*r);
}

template <typename T>
T bounded(const Fields& f, std::string_view key, std::int64_t fallback) {
  return accepted(f, key, T::make(f.integer(key, 0, T::kMax, fallback)));
}

std::uint8_t byte(const Fields& f, std::string_view key) {
  return static_cast<std::uint8_t>(f.integer(key, 0, 255, 0));
}

constexpr std::string_view kDateForms = "; give YYYY-MM-DDThh:mm (years 2024 to 2039)";

DateTime date(const Fields& f, std::string_view key) {
  const std::string text = f.text(key);
  auto r = DateTime::parse(text);
  if (!r) f.refuse(key, "\"" + text + "\" refused: " + r.error().message + std::string(kDateForms));
  return *r;
}

// An issue time: "now" (the hotel's wall time) unless given.
DateTime issue_time(const Fields& f, const Now& now) {
  if (!f.has("issue") || f.text("issue") == "now") return accepted(f, "issue", Now(now));
  return date(f, "issue");
}

CardHeader header(const Fields& f) {
  return {accepted(f, "site", SiteCode::make(f.integer("site", 0, SiteCode::kMax))),
          bounded<CardSequence>(f, "seq", 0), byte(f, "card_no")};
}

LockNumber lock(const Fields& f) {
  const std::string text = f.text("lock");
  auto r = LockNumber::parse(text);
  if (!r) f.refuse("lock", "\"" + text + "\" refused: " + r.error().message);
  return *r;
}

StaffFields staff(const Fields& f) {
  StaffFields s;
  s.flag = f.boolean("flag", false);
  s.doors = bounded<DoorsNibble>(f, "doors", 0);
  s.byte4 = bounded<StaffByte4>(f, "byte4", 0);
  s.begin = date(f, "begin");
  s.time_of_day = accepted(f, "time_of_day", TimeOfDay::parse(f.text("time_of_day", "00:00")));
  s.end = date(f, "end");
  return s;
}

GuestVariant variant(const Fields& f) {
  const std::string v = f.text("variant", "guest");
  if (v == "guest") return GuestVariant::Guest;
  if (v == "guest1") return GuestVariant::Guest1;
  if (v == "guest2") return GuestVariant::Guest2;
  f.refuse("variant", "\"" + v + "\" is no variant; give guest, guest1 or guest2");
}

struct Kind {
  std::string_view key;
  Card (*build)(const Fields&, const Now&);
};

const Kind kKinds[] = {
    {"guest",
     [](const Fields& f, [[maybe_unused]] const Now& now) -> Card {
       GuestCard c{header(f), variant(f), f.boolean("flag", false), date(f, "begin"), date(f, "end"), lock(f)};
       if (c.end <= c.begin) f.refuse("end", "the card would end before it begins; give an end after begin");
       return c;
     }},
    {"check-out", [](const Fields& f, [[maybe_unused]] const Now& now) -> Card { return CheckOutCard{header(f), issue_time(f, now)}; }},
    {"group", [](const Fields& f, [[maybe_unused]] const Now& now) -> Card { return GroupCard{header(f), staff(f), byte(f, "group")}; }},
    {"emergency", [](const Fields& f, [[maybe_unused]] const Now& now) -> Card { return EmergencyCard{header(f), staff(f)}; }},
    {"master", [](const Fields& f, [[maybe_unused]] const Now& now) -> Card { return MasterCard{header(f), staff(f)}; }},
    {"building",
     [](const Fields& f, [[maybe_unused]] const Now& now) -> Card {
       return BuildingCard{header(f), staff(f), accepted(f, "building", Building::make(f.integer("building", 0, 15)))};
     }},
    {"floor",
     [](const Fields& f, [[maybe_unused]] const Now& now) -> Card {
       return FloorCard{header(f), staff(f), accepted(f, "building", Building::make(f.integer("building", 0, 15))),
                        static_cast<std::uint8_t>(f.integer("floor", 0, 255))};
     }},
    {"record", [](const Fields& f, [[maybe_unused]] const Now& now) -> Card { return RecordCard{header(f), byte(f, "record_byte"), issue_time(f, now)}; }},
    {"room-set",
     [](const Fields& f, [[maybe_unused]] const Now& now) -> Card {
       return RoomSetCard{header(f), bounded<DoorsNibble>(f, "doors", 0), issue_time(f, now), lock(f)};
     }},
    {"time-set",
     [](const Fields& f, [[maybe_unused]] const Now& now) -> Card {
       return TimeSetCard{header(f), accepted(f, "week_day", WeekDay::make(f.integer("week_day", 0, 7))),
                          issue_time(f, now)};
     }},
    {"limit",
     [](const Fields& f, [[maybe_unused]] const Now& now) -> Card {
       const std::string text = f.text("limit");
       auto bytes = parse_hex(text);
       if (!bytes || bytes->size() != 4) f.refuse("limit", "\"" + text + "\" refused: give exactly 4 bytes as 8 hex digits");
       return LimitCard{header(f), issue_time(f, now), {(*bytes)[0], (*bytes)[1], (*bytes)[2], (*bytes)[3]}};
     }},
    {"group-set",
     [](const Fields& f, [[maybe_unused]] const Now& now) -> Card { return GroupSetCard{header(f), issue_time(f, now), byte(f, "byte6"), byte(f, "byte7")}; }},
    {"reset",
     [](const Fields& f, [[maybe_unused]] const Now& now) -> Card { return ResetCard{header(f), byte(f, "byte6"), byte(f, "byte7"), issue_time(f, now)}; }},
    {"close", [](const Fields& f, [[maybe_unused]] const Now& now) -> Card { return CloseCard{header(f), issue_time(f, now)}; }},
    {"erase",
     [](const Fields& f, [[maybe_unused]] const Now& now) -> Card {
       return EraseCard{accepted(f, "site", SiteCode::make(f.integer("site", 0, SiteCode::kMax)))};
     }},
};

std::string joined(const auto& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + std::string(n);
  return out;
}

template <typename F>
std::expected<Operation, FieldError> checked(F&& read) {
  try {
    return read();
  } catch (const FieldRefused& r) {
    return std::unexpected(r.error);
  }
}

}  // namespace

std::vector<std::string> card_kinds() {
  std::vector<std::string> out;
  for (const Kind& k : kKinds) out.emplace_back(k.key);
  return out;
}

std::expected<Card, FieldError> parse_card(const Json& card, const std::string& path, const util::Clock& clock) {
  try {
    const Fields f(card, path);
    const std::string key = f.text("kind");
    const auto kind = std::ranges::find(kKinds, key, &Kind::key);
    if (kind == std::end(kKinds)) f.refuse("kind", "\"" + key + "\" is no card kind; give one of " + joined(card_kinds()));
    Card c = kind->build(f, card_now(clock));
    f.no_others();
    return c;
  } catch (const FieldRefused& r) {
    return std::unexpected(r.error);
  }
}

std::expected<Operation, FieldError> parse_operation(std::string_view operation, const Json& params,
                                                     const util::Clock& clock,
                                                     const std::vector<std::string>& desk_operations) {
  if (std::ranges::find(desk_operations, operation) != desk_operations.end())
    return checked([&]() -> Operation {
      Fields f(params, "params");  // an object; its fields are the desk's to check
      return DeskOperation{std::string(operation), params};
    });
  return checked([&]() -> Operation {
    const Fields f(params, "params");
    if (operation == "issue") {
      auto card = parse_card(f.object("card"), f.path_of("card"), clock);
      if (!card) throw FieldRefused{card.error()};
      f.no_others();
      return IssueCard{*card};
    }
    if (operation == "erase") {
      const SiteCode site = accepted(f, "site", SiteCode::make(f.integer("site", 0, SiteCode::kMax)));
      f.no_others();
      return IssueCard{EraseCard{site}};
    }
    if (operation == "read_card") {
      f.no_others();
      return ReadCard{};
    }
    if (operation == "init_card") {
      InitCard init;
      const bool with_data = f.has("data");
      init.card_type = static_cast<int>(f.integer("card_type", 0, with_data ? 1 : 2));
      if (with_data) {
        const std::string text = f.text("data");
        auto bytes = parse_hex(text);
        if (!bytes || (bytes->size() != 4 && bytes->size() != 6))
          f.refuse("data", "\"" + text + "\" refused: give 4 or 6 bytes as 8 or 12 hex digits");
        init.data = *bytes;
      }
      f.no_others();
      return init;
    }
    if (operation == "download_records") {
      DownloadRecords d{static_cast<int>(f.integer("max_records", 1, kMostRecordsPerDownload, kMostRecordsPerDownload))};
      f.no_others();
      return d;
    }
    std::vector<std::string> names(std::begin(kDeviceOperations), std::end(kDeviceOperations));
    names.insert(names.end(), desk_operations.begin(), desk_operations.end());
    throw FieldRefused{{"operation", "\"" + std::string(operation) + "\" is no operation; give one of " + joined(names)}};
  });
}

}  // namespace kelbra::service
