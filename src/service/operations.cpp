// Operations as JSON; a card's fields are read by the one card-field reader,
// under the same names as the command-line tool's options.
#include "service/operations.hpp"

#include <algorithm>

#include "desk/card_fields.hpp"
#include "service/fields.hpp"

namespace kelbra::service {

Result<DateTime> card_now(const util::Clock& clock) {
  const util::CalendarTime t = clock.local_now();
  return DateTime::make(t.year, t.month, t.day, t.hour, t.minute);
}

namespace {

// A card's fields as a JSON object holds them, for the one card-field reader.
class JsonCardFields final : public desk::CardFieldSource {
 public:
  JsonCardFields(const Fields& fields, const util::Clock& clock) : f_(fields), clock_(clock) {}

  bool has(std::string_view key) const override { return f_.has(key); }
  std::int64_t integer(std::string_view key, std::int64_t min, std::int64_t max) const override {
    return f_.whole_number(key, min, max);
  }
  std::string text(std::string_view key) const override { return f_.text(key); }
  bool boolean(std::string_view key) const override { return f_.boolean(key, false); }
  Result<DateTime> now() const override { return card_now(clock_); }
  [[noreturn]] void refuse(std::string_view key, const std::string& reason) const override {
    f_.refuse_value(key, reason);
  }
  [[noreturn]] void missing(std::string_view key) const override { f_.refuse(key, "it is missing"); }

 private:
  const Fields& f_;
  const util::Clock& clock_;
};

std::string joined(const auto& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + std::string(n);
  return out;
}

template <typename F>
std::expected<Operation, FieldError> checked(F&& read) {
  // Only FieldRefused becomes an error value; an exception of another type passes on to the
  // caller.
  try {
    return read();
  } catch (const FieldRefused& r) {
    return std::unexpected(r.error);
  }
}

}  // namespace

std::vector<std::string> card_kinds() {
  std::vector<std::string> out;
  for (const CardKind k : desk::writable_kinds()) out.emplace_back(key_of(k));
  return out;
}

std::expected<Card, FieldError> parse_card(const Json& card, const std::string& path, const util::Clock& clock) {
  try {
    const Fields f(card, path);
    const std::string key = f.text("kind");
    const auto kind = desk::writable_kind(key);
    if (!kind) f.refuse_value("kind", "it is no card kind; give one of " + joined(card_kinds()));
    Card c = desk::read_card(*kind, JsonCardFields(f, clock));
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
      const Card erase = desk::read_card(CardKind::Erase, JsonCardFields(f, clock));
      f.no_others();
      return IssueCard{erase};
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
      DownloadRecords d{static_cast<int>(f.integer("max_records", 1, kMostRecordsPerDownload, kMostRecordsPerDownload)),
                        f.text("room", "")};
      if (d.room.size() > 16) f.refuse("room", "give the room's number as the hotel writes it");
      f.no_others();
      return d;
    }
    std::vector<std::string> names(std::begin(kDeviceOperations), std::end(kDeviceOperations));
    names.insert(names.end(), desk_operations.begin(), desk_operations.end());
    throw FieldRefused{
        {"operation", "\"" + std::string(operation) + "\" is no operation; give one of " + joined(names)}};
  });
}

}  // namespace kelbra::service
