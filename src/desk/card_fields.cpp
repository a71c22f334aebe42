// The description of every kind's fields, and the reader and writer that go by it.
#include "desk/card_fields.hpp"

#include <array>
#include <tuple>
#include <utility>

#include "desk/card_json.hpp"

namespace kelbra::desk {

std::string refusal(std::string_view shown, std::string_view reason) {
  return std::string(shown) + " refused: " + std::string(reason);
}

std::string out_of_range(std::int64_t min, std::int64_t max) {
  return "out of range; give a number from " + std::to_string(min) + " to " + std::to_string(max);
}

namespace {

constexpr std::string_view kLimitBytes = "give exactly 4 bytes as 8 hex digits";
constexpr std::string_view kVariants = "it is no variant; give guest, guest1 or guest2";

// ---- Value types: each knows its field type, how it is read and written ----

template <typename V>
struct Codec;

template <typename V>
V made(const CardFieldSource& s, std::string_view key, Result<V> r) {
  if (!r) s.refuse(key, r.error().message);
  return *r;
}

// The number of a Number field as given, its fallback (trusted text of this
// file) when not given.
std::int64_t number(const CardFieldSource& s, const CardField& f) {
  if (!s.has(f.key)) {
    if (f.fallback.empty()) s.missing(f.key);
    std::int64_t v = 0;
    for (const char c : f.fallback) v = v * 10 + (c - '0');
    return v;
  }
  return s.integer(f.key, f.min, f.max);
}

// A number within the field's range; a code past it is refused as such, not
// as the code it would become on the card.
std::int64_t number_in_range(const CardFieldSource& s, const CardField& f) {
  const std::int64_t v = number(s, f);
  if (v < f.min || v > f.max) s.refuse(f.key, out_of_range(f.min, f.max));
  return v;
}

std::string text(const CardFieldSource& s, const CardField& f) {
  if (s.has(f.key)) return s.text(f.key);
  if (f.fallback.empty()) s.missing(f.key);
  return std::string(f.fallback);
}

template <typename Tag>
struct Codec<Bounded<Tag>> {
  static constexpr FieldType kType = FieldType::Number;
  static constexpr std::int64_t kMax = Tag::kMax;
  // The value type words its range and why the card keeps no more.
  static Bounded<Tag> read(const CardFieldSource& s, const CardField& f) {
    return made(s, f.key, Bounded<Tag>::make(number(s, f)));
  }
  static int write(Bounded<Tag> v) { return v.value(); }
};

template <>
struct Codec<SiteCode> {
  static constexpr FieldType kType = FieldType::Number;
  static constexpr std::int64_t kMax = SiteCode::kMax;
  static SiteCode read(const CardFieldSource& s, const CardField& f) {
    return made(s, f.key, SiteCode::make(number_in_range(s, f)));
  }
  static std::int32_t write(SiteCode v) { return v.value(); }
};

template <>
struct Codec<std::uint8_t> {
  static constexpr FieldType kType = FieldType::Number;
  static constexpr std::int64_t kMax = 255;
  static std::uint8_t read(const CardFieldSource& s, const CardField& f) {
    return static_cast<std::uint8_t>(number_in_range(s, f));
  }
  static int write(std::uint8_t v) { return v; }
};

template <>
struct Codec<bool> {
  static constexpr FieldType kType = FieldType::Flag;
  static constexpr std::int64_t kMax = 0;
  static bool read(const CardFieldSource& s, const CardField& f) { return s.has(f.key) && s.boolean(f.key); }
  static bool write(bool v) { return v; }
};

template <>
struct Codec<DateTime> {
  static constexpr FieldType kType = FieldType::DateTime;
  static constexpr std::int64_t kMax = 0;
  static DateTime read(const CardFieldSource& s, const CardField& f) {
    const std::string t = text(s, f);
    return made(s, f.key, t == "now" ? s.now() : DateTime::parse(t));
  }
  static std::string write(const DateTime& v) { return v.iso(); }
};

template <>
struct Codec<TimeOfDay> {
  static constexpr FieldType kType = FieldType::TimeOfDay;
  static constexpr std::int64_t kMax = 0;
  static TimeOfDay read(const CardFieldSource& s, const CardField& f) {
    return made(s, f.key, TimeOfDay::parse(text(s, f)));
  }
  static std::string write(const TimeOfDay& v) { return v.text(); }
};

template <>
struct Codec<LockNumber> {
  static constexpr FieldType kType = FieldType::Lock;
  static constexpr std::int64_t kMax = 0;
  static LockNumber read(const CardFieldSource& s, const CardField& f) {
    return made(s, f.key, LockNumber::parse(text(s, f)));
  }
  static std::string write(const LockNumber& v) { return v.text(); }
};

template <>
struct Codec<GuestVariant> {
  static constexpr FieldType kType = FieldType::Variant;
  static constexpr std::int64_t kMax = 0;
  static GuestVariant read(const CardFieldSource& s, const CardField& f) {
    const auto v = json::parse_variant(text(s, f));
    if (!v) s.refuse(f.key, std::string(kVariants));
    return *v;
  }
  static std::string_view write(GuestVariant v) { return json::variant_key(v); }
};

template <>
struct Codec<std::array<std::uint8_t, 4>> {
  static constexpr FieldType kType = FieldType::Bytes4;
  static constexpr std::int64_t kMax = 0;
  static std::array<std::uint8_t, 4> read(const CardFieldSource& s, const CardField& f) {
    const auto bytes = parse_hex(text(s, f));
    if (!bytes) s.refuse(f.key, bytes.error().message + "; " + std::string(kLimitBytes));
    if (bytes->size() != 4)
      s.refuse(f.key, "it holds " + std::to_string(bytes->size()) + " bytes; " + std::string(kLimitBytes));
    return {(*bytes)[0], (*bytes)[1], (*bytes)[2], (*bytes)[3]};
  }
  static std::string write(const std::array<std::uint8_t, 4>& v) { return hex_text(v); }
};

// ---- Fields: a name and the path of members that holds the value ----------

template <typename M>
struct Member;
template <typename C, typename V>
struct Member<V C::*> {
  using Class = C;
};

template <auto First, auto... Rest>
constexpr auto& follow(auto& object) {
  if constexpr (sizeof...(Rest) == 0)
    return object.*First;
  else
    return follow<Rest...>(object.*First);
}

// The card a path of members starts from.
template <auto First, auto...>
struct Start {
  using Card = typename Member<decltype(First)>::Class;
};

template <auto... Path>
struct Field {
  std::string_view key, fallback, help;

  using Value = std::remove_cvref_t<decltype(follow<Path...>(std::declval<typename Start<Path...>::Card&>()))>;
  using Of = Codec<Value>;

  constexpr CardField info() const { return {key, Of::kType, 0, Of::kMax, fallback, help}; }
};

template <auto... Path>
auto& follow_of(const Field<Path...>&, auto& card) {
  return follow<Path...>(card);
}

template <typename C, typename... F>
struct Kind {
  using Card = C;
  std::tuple<F...> fields;
};

template <typename C, typename... F>
constexpr Kind<C, F...> kind(std::tuple<F...> fields) {
  return {fields};
}

template <typename C>
constexpr auto header() {
  return std::tuple{Field<&C::header, &CardHeader::site>{"site", "", "Site code of the lock system"},
                    Field<&C::header, &CardHeader::sequence>{"seq", "0", "Card sequence"},
                    Field<&C::header, &CardHeader::number>{"card_no", "0", "Card number"}};
}

constexpr std::string_view kFrom = "Valid from: YYYY-MM-DDThh:mm or YYMMDDhhmm, 2024 to 2039, or now";
constexpr std::string_view kUntil = "Valid until, in the same forms";
constexpr std::string_view kIssue = "Issue time: YYYY-MM-DDThh:mm or YYMMDDhhmm, 2024 to 2039, or now";
constexpr std::string_view kFlag = "Set the card flag (bit 7 of image byte 4)";
constexpr std::string_view kLock = "Lock number: 8 digits, first field 00 to 15, e.g. 0102-0304";

template <typename C>
constexpr auto staff() {
  return std::tuple_cat(
      header<C>(), std::tuple{Field<&C::staff, &StaffFields::flag>{"flag", "", kFlag},
                              Field<&C::staff, &StaffFields::doors>{"doors", "0", "Doors nibble"},
                              Field<&C::staff, &StaffFields::byte4>{"byte4", "0", "Byte 4 value"},
                              Field<&C::staff, &StaffFields::begin>{"begin", "now", kFrom},
                              Field<&C::staff, &StaffFields::time_of_day>{"time_of_day", "00:00",
                                                                          "Time of day hh:mm, in steps of ten minutes"},
                              Field<&C::staff, &StaffFields::end>{"end", "", kUntil}});
}

// The kinds that carry an issue time: the header, their own fields, the issue time.
template <typename C, typename... F>
constexpr auto issued(std::tuple<F...> own) {
  return std::tuple_cat(header<C>(), own, std::tuple{Field<&C::issue>{"issue", "now", kIssue}});
}
template <typename C>
constexpr auto issued() {
  return issued<C>(std::tuple<>{});
}

// Indexed by CardKind, as the alternatives of Card; the JSON writer gives each
// kind's fields in this order.
constexpr auto kKinds = std::tuple{
    kind<GuestCard>(std::tuple_cat(
        header<GuestCard>(),
        std::tuple{Field<&GuestCard::variant>{"variant", "guest",
                                              "guest, guest1 (marks image byte 2) or guest2 "
                                              "(clears bit 7 of byte 6)"},
                   Field<&GuestCard::flag>{"flag", "", kFlag}, Field<&GuestCard::begin>{"begin", "now", kFrom},
                   Field<&GuestCard::end>{"end", "", kUntil}, Field<&GuestCard::lock>{"lock", "", kLock}})),
    kind<CheckOutCard>(issued<CheckOutCard>()),
    kind<GroupCard>(
        std::tuple_cat(staff<GroupCard>(), std::tuple{Field<&GroupCard::group>{"group", "0", "Group byte"}})),
    kind<EmergencyCard>(staff<EmergencyCard>()),
    kind<MasterCard>(staff<MasterCard>()),
    kind<BuildingCard>(
        std::tuple_cat(staff<BuildingCard>(), std::tuple{Field<&BuildingCard::building>{"building", "", "Building"}})),
    kind<FloorCard>(
        std::tuple_cat(staff<FloorCard>(), std::tuple{Field<&FloorCard::building>{"building", "", "Building"},
                                                      Field<&FloorCard::floor>{"floor", "", "Floor"}})),
    kind<RecordCard>(
        issued<RecordCard>(std::tuple{Field<&RecordCard::record_byte>{"record_byte", "0", "Record byte"}})),
    kind<RoomSetCard>(issued<RoomSetCard>(std::tuple{Field<&RoomSetCard::lock>{"lock", "", kLock},
                                                     Field<&RoomSetCard::doors>{"doors", "0", "Doors nibble"}})),
    kind<TimeSetCard>(issued<TimeSetCard>(std::tuple{Field<&TimeSetCard::week_day>{"week_day", "", "Week day"}})),
    kind<LimitCard>(issued<LimitCard>(
        std::tuple{Field<&LimitCard::limit>{"limit", "", "Limit bytes: 4 bytes as 8 hex digits, stored as given"}})),
    kind<GroupSetCard>(issued<GroupSetCard>(std::tuple{Field<&GroupSetCard::byte6>{"byte6", "0", "Group byte 6"},
                                                       Field<&GroupSetCard::byte7>{"byte7", "0", "Group byte 7"}})),
    kind<ResetCard>(issued<ResetCard>(std::tuple{Field<&ResetCard::byte6>{"byte6", "0", "Reset byte 6"},
                                                 Field<&ResetCard::byte7>{"byte7", "0", "Reset byte 7"}})),
    kind<CloseCard>(issued<CloseCard>()),
    kind<EraseCard>(std::tuple{Field<&EraseCard::site>{"site", "", "Site code of the lock system"}}),
};

constexpr std::size_t kWritable = std::tuple_size_v<decltype(kKinds)>;
static_assert(kWritable == std::variant_size_v<Card>);

template <std::size_t... I>
constexpr bool in_card_order(std::index_sequence<I...>) {
  return (
      std::is_same_v<typename std::tuple_element_t<I, decltype(kKinds)>::Card, std::variant_alternative_t<I, Card>> &&
      ...);
}
static_assert(in_card_order(std::make_index_sequence<kWritable>{}));

template <typename C, std::size_t I = 0>
constexpr std::size_t variant_index() {
  if constexpr (std::is_same_v<std::variant_alternative_t<I, Card>, C>)
    return I;
  else
    return variant_index<C, I + 1>();
}

template <typename K>
constexpr auto infos(const K& k) {
  return std::apply([](const auto&... f) { return std::array<CardField, sizeof...(f)>{f.info()...}; }, k.fields);
}

template <std::size_t... I>
std::array<std::span<const CardField>, kWritable> all_infos(std::index_sequence<I...>) {
  static const auto tables = std::tuple{infos(std::get<I>(kKinds))...};
  return {std::span<const CardField>(std::get<I>(tables))...};
}

const std::array<std::span<const CardField>, kWritable>& field_tables() {
  static const auto tables = all_infos(std::make_index_sequence<kWritable>{});
  return tables;
}

template <typename K>
typename K::Card read_kind(const K& k, const CardFieldSource& s) {
  typename K::Card card{};
  std::apply(
      [&](const auto&... f) { ((follow_of(f, card) = std::remove_cvref_t<decltype(f)>::Of::read(s, f.info())), ...); },
      k.fields);
  return card;
}

template <std::size_t... I>
Card read_any(std::size_t index, const CardFieldSource& s, std::index_sequence<I...>) {
  Card out;
  (void)((index == I ? (out = read_kind(std::get<I>(kKinds), s), true) : false) || ...);
  return out;
}

}  // namespace

std::span<const CardKind> writable_kinds() {
  static const auto kinds = [] {
    std::array<CardKind, kWritable> out{};
    for (std::size_t i = 0; i < kWritable; ++i) out[i] = static_cast<CardKind>(i);
    return out;
  }();
  return kinds;
}

std::optional<CardKind> writable_kind(std::string_view key) {
  for (const CardKind k : writable_kinds())
    if (key_of(k) == key) return k;
  return std::nullopt;
}

std::span<const CardField> fields_of(CardKind kind) {
  const auto i = static_cast<std::size_t>(kind);
  return i < kWritable ? field_tables()[i] : std::span<const CardField>();
}

Card read_card(CardKind kind, const CardFieldSource& source) {
  Card card = read_any(static_cast<std::size_t>(kind), source, std::make_index_sequence<kWritable>{});
  // The library's own rule and words, before the card goes anywhere.
  if (const auto valid = check_validity(card); !valid) source.refuse("end", valid.error().message);
  return card;
}

json::Json json::values(const Card& card) {
  Json j = Json::object();
  std::visit(
      [&]<typename C>(const C& c) {
        const auto& k = std::get<variant_index<C>()>(kKinds);
        std::apply(
            [&](const auto&... f) { ((j[f.key] = std::remove_cvref_t<decltype(f)>::Of::write(follow_of(f, c))), ...); },
            k.fields);
      },
      card);
  return j;
}

}  // namespace kelbra::desk
