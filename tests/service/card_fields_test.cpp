// Every card kind through the one card-field reader and writer: the typed
// card written gives the names of tests/support/card_values.json, and reading
// those names gives the typed card back.
#include "desk/card_fields.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <set>

#include "desk/card_json.hpp"
#include "service/operations.hpp"

namespace kelbra::service::card_fields_test {
namespace {

DateTime at(std::string_view text) { return DateTime::parse(text).value(); }
LockNumber lock(std::string_view text) { return LockNumber::parse(text).value(); }
SiteCode site(std::int64_t code) { return SiteCode::make(code).value(); }
template <typename T>
T of(std::int64_t v) {
  return T::make(v).value();
}
CardHeader header(std::int64_t code, int seq, std::uint8_t number) {
  return {site(code), of<CardSequence>(seq), number};
}
StaffFields staff(int doors, int byte4, std::string_view begin, std::string_view time_of_day, std::string_view end) {
  return {.flag = true,
          .doors = of<DoorsNibble>(doors),
          .byte4 = of<StaffByte4>(byte4),
          .begin = at(begin),
          .time_of_day = TimeOfDay::parse(time_of_day).value(),
          .end = at(end)};
}

// The cards of card_values.json, in its order, written out member by member:
// a field read into or written from the wrong member shows here.
std::vector<Card> typed_cards() {
  return {
      GuestCard{header(3413624, 5, 119), GuestVariant::Guest2, true, at("2030-06-15T14:30"), at("2030-06-17T12:00"),
                lock("0102-0304")},
      CheckOutCard{header(1, 1, 2), at("2030-06-17T12:00")},
      GroupCard{header(2, 3, 4), staff(5, 6, "2030-01-01T08:00", "08:30", "2030-12-31T18:00"), 7},
      EmergencyCard{header(8, 9, 10), staff(11, 12, "2030-01-02T00:10", "23:50", "2030-12-30T23:00")},
      MasterCard{header(13, 14, 15), staff(1, 127, "2030-01-03T00:20", "12:10", "2031-12-31T23:50")},
      BuildingCard{header(16, 2, 17), staff(3, 18, "2030-01-04T00:30", "01:20", "2032-01-01T00:00"), of<Building>(9)},
      FloorCard{header(19, 4, 20), staff(6, 21, "2030-01-05T00:40", "02:40", "2033-01-01T00:00"), of<Building>(10), 22},
      RecordCard{header(23, 7, 24), 17, at("2030-02-01T10:00")},
      RoomSetCard{header(25, 8, 26), of<DoorsNibble>(12), at("2030-03-01T11:10"), lock("1599-9897")},
      TimeSetCard{header(27, 10, 28), of<WeekDay>(3), at("2030-04-01T12:20")},
      LimitCard{header(29, 11, 30), at("2030-05-01T13:30"), {0x57, 0x58, 0x59, 0x50}},
      GroupSetCard{header(31, 12, 32), at("2030-06-01T14:40"), 17, 34},
      ResetCard{header(33, 13, 34), 51, 68, at("2030-07-01T15:50")},
      CloseCard{header(35, 15, 255), at("2039-12-31T23:50")},
      EraseCard{site(16728063)},
  };
}

Json card_values() {
  std::ifstream in(KELBRA_CARD_VALUES_FILE);
  EXPECT_TRUE(in) << KELBRA_CARD_VALUES_FILE;
  return Json::parse(in);
}

const util::SetClock& hotel_clock() {
  static const util::SetClock clock(util::TimeZone::utc(), util::CalendarTime{2030, 1, 1, 0, 0, 0});
  return clock;
}

TEST(CardFieldsTest, EveryKindReadsBackAsTheCardThatWasWritten) {
  const Json values = card_values();
  const std::vector<Card> cards = typed_cards();
  ASSERT_EQ(values.size(), cards.size());
  std::set<std::size_t> kinds;
  for (std::size_t i = 0; i < cards.size(); ++i) {
    const Card& card = cards[i];
    kinds.insert(card.index());
    Json expected = values[i];
    ASSERT_EQ(expected["kind"], key_of(kind_of(card))) << i;
    expected.erase("kind");
    // Written: the names and the order of the file.
    EXPECT_EQ(desk::json::values(card), expected) << key_of(kind_of(card));
    // Read back: the same card.
    Json written = Json{{"kind", key_of(kind_of(card))}};
    written.update(desk::json::values(card));
    const auto read = parse_card(written, "card", hotel_clock());
    ASSERT_TRUE(read) << written.dump() << ": " << read.error().field << " " << read.error().message;
    EXPECT_EQ(*read, card) << written.dump();
  }
  EXPECT_EQ(kinds.size(), std::variant_size_v<Card>) << "a card of every kind";
}

// What a kind's description says is what its reader takes: each field with a
// fallback may be left out, each without one is missing when left out.
TEST(CardFieldsTest, AFieldLeftOutTakesItsFallbackOrIsMissing) {
  for (const Json& full : card_values()) {
    const auto kind = desk::writable_kind(full["kind"].get<std::string>());
    ASSERT_TRUE(kind);
    for (const desk::CardField& f : desk::fields_of(*kind)) {
      Json without = full;
      without.erase(std::string(f.key));
      const auto read = parse_card(without, "card", hotel_clock());
      const bool optional = !f.fallback.empty() || f.type == desk::FieldType::Flag;
      EXPECT_EQ(read.has_value(), optional) << full["kind"] << " without " << f.key;
      if (!read) {
        EXPECT_EQ(read.error().field, "card." + std::string(f.key));
        EXPECT_EQ(read.error().message, "it is missing");
      } else if (f.type == desk::FieldType::Number) {
        EXPECT_EQ(desk::json::values(*read)[f.key].dump(), f.fallback) << full["kind"] << " " << f.key;
      }
    }
  }
}

// The kinds CardFields of the API document names, from its "enum: [guest, ...]".
std::vector<std::string> documented_kinds() {
  std::ifstream in(KELBRA_OPENAPI_FILE);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto fields = text.find("\n    CardFields:");
  const auto open = text.find("enum: [", fields), close = text.find(']', open);
  if (fields == std::string::npos || open == std::string::npos || close == std::string::npos) return {};
  std::vector<std::string> out;
  const std::regex word(R"([a-z-]+)");
  const std::string list = text.substr(open + 7, close - open - 7);
  for (auto it = std::sregex_iterator(list.begin(), list.end(), word); it != std::sregex_iterator(); ++it)
    out.push_back(it->str());
  return out;
}

TEST(CardFieldsTest, TheApiDocumentNamesEveryKind) { EXPECT_EQ(documented_kinds(), card_kinds()); }

// CardFields of the API document, as {"seq": {"minimum": 0, "maximum": 15}, "lock": {}, ...}.
Json documented_card_fields() {
  std::ifstream in(KELBRA_OPENAPI_FILE);
  const std::regex start(R"(^    CardFields:\s*$)"), other(R"(^    \S.*$)"), property(R"(^        (\w+):.*$)"),
      limits(R"(minimum: (\d+), maximum: (\d+))");
  Json out = Json::object();
  bool inside = false;
  std::string line;
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_match(line, start)) {
      inside = true;
    } else if (inside && std::regex_match(line, other)) {
      break;
    } else if (inside && std::regex_match(line, m, property) && m[1] != "kind") {
      const std::string key = m[1];
      out[key] = Json::object();
      if (std::regex_search(line, m, limits)) out[key] = {{"minimum", std::stoll(m[1])}, {"maximum", std::stoll(m[2])}};
    }
  }
  return out;
}

Json schema_card_values() {
  std::ifstream in(KELBRA_COMMON_SCHEMA_FILE);
  EXPECT_TRUE(in) << KELBRA_COMMON_SCHEMA_FILE;
  return Json::parse(in)["$defs"]["values"]["properties"];
}

// The documents describe the same fields with the same limits as the reader:
// the JSON schema of written values and the API's CardFields.
TEST(CardFieldsTest, TheDocumentsGiveEveryFieldItsLimits) {
  for (const Json& properties : {schema_card_values(), documented_card_fields()}) {
    ASSERT_GE(properties.size(), 10u);  // the document was read at all
    std::set<std::string> described;
    for (const CardKind kind : desk::writable_kinds())
      for (const desk::CardField& f : desk::fields_of(kind)) {
        const std::string key(f.key);
        described.insert(key);
        ASSERT_TRUE(properties.contains(key)) << key;
        if (f.type == desk::FieldType::Number) {
          EXPECT_EQ(properties[key]["minimum"], f.min) << key;
          EXPECT_EQ(properties[key]["maximum"], f.max) << key;
        }
      }
    for (const auto& [key, value] : properties.items())
      EXPECT_TRUE(described.contains(key)) << key << " is described nowhere";
  }
}

}  // namespace
}  // namespace kelbra::service::card_fields_test
