// Typed cards to images, through the same builders the C functions use.
#include "api/core_fields.hpp"
#include "cards/guest.hpp"
#include "cards/settings.hpp"
#include "cards/staff.hpp"
#include "kelbra/kelbra.hpp"

namespace kelbra {

namespace {

using api::fields_of;

// Gathers what the five staff kinds share. The group, building and floor fields are not named
// here, so they keep the struct's defaults until the caller sets the ones its kind uses.
cards::StaffCardFields staff(cards::StaffKind kind, const CardHeader& h, const StaffFields& s) {
  return {
      .header = fields_of(h),
      .kind = kind,
      .flag = s.flag,
      .doors_nibble = s.doors.value(),
      .byte4 = s.byte4.value(),
      .begin = fields_of(s.begin),
      .time_of_day = api::byte_of(s.time_of_day),
      .end = fields_of(s.end),
  };
}

}  // namespace

// The year goes in as its last two digits, so 2025 is packed from 25.
std::array<std::uint8_t, 3> packed(const DateTime& t) { return cards::pack_date_time(fields_of(t)); }

CardImage compose(const GuestCard& c) {
  return cards::compose_guest(
      {fields_of(c.header), c.variant, c.flag, fields_of(c.begin), fields_of(c.end), fields_of(c.lock)});
}

CardImage compose(const CheckOutCard& c) { return cards::compose_check_out({fields_of(c.header), fields_of(c.issue)}); }

CardImage compose(const GroupCard& c) {
  auto f = staff(cards::StaffKind::Group, c.header, c.staff);
  f.group = c.group;
  return cards::compose_staff(f);
}

CardImage compose(const EmergencyCard& c) {
  return cards::compose_staff(staff(cards::StaffKind::Emergency, c.header, c.staff));
}

CardImage compose(const MasterCard& c) {
  return cards::compose_staff(staff(cards::StaffKind::Master, c.header, c.staff));
}

CardImage compose(const BuildingCard& c) {
  auto f = staff(cards::StaffKind::Building, c.header, c.staff);
  f.building = c.building.value();
  return cards::compose_staff(f);
}

CardImage compose(const FloorCard& c) {
  auto f = staff(cards::StaffKind::Floor, c.header, c.staff);
  // Of the staff kinds, this one fills two extra fields, the building and the floor within it.
  f.building = c.building.value();
  f.floor = c.floor;
  return cards::compose_staff(f);
}

CardImage compose(const RecordCard& c) {
  return cards::compose_record({fields_of(c.header), c.record_byte, fields_of(c.issue)});
}

CardImage compose(const RoomSetCard& c) {
  return cards::compose_room_set({fields_of(c.header), c.doors.value(), fields_of(c.issue), fields_of(c.lock)});
}

CardImage compose(const TimeSetCard& c) {
  return cards::compose_time_set({fields_of(c.header), c.week_day.value(), fields_of(c.issue)});
}

CardImage compose(const LimitCard& c) {
  return cards::compose_limit({fields_of(c.header), fields_of(c.issue), c.limit});
}

CardImage compose(const GroupSetCard& c) {
  return cards::compose_group_set({fields_of(c.header), fields_of(c.issue), c.byte6, c.byte7});
}

CardImage compose(const ResetCard& c) {
  // Here the two bytes come before the issue time, while the group-set card takes them after it;
  // each list follows its own core struct.
  return cards::compose_reset({fields_of(c.header), c.byte6, c.byte7, fields_of(c.issue)});
}

CardImage compose(const CloseCard& c) { return cards::compose_close({fields_of(c.header), fields_of(c.issue)}); }

// Takes the site code alone, with no header fields or issue time.
CardImage compose(const EraseCard& c) { return cards::compose_erase(c.site.value()); }

CardImage compose(const Card& card) {
  // Every alternative needs its own overload above. A type without one would convert back to Card,
  // and this function would call itself without end.
  return std::visit([](const auto& c) { return compose(c); }, card);
}

std::optional<Validity> validity_of(const Card& card) {
  return std::visit(
      [](const auto& c) -> std::optional<Validity> {
        // The test looks at the member names of the held type. Only begin is probed, so a card
        // type that has begin must also have end.
        if constexpr (requires { c.begin; })
          return Validity{c.begin, c.end};
        else if constexpr (requires { c.staff; })
          return Validity{c.staff.begin, c.staff.end};
        else
          return std::nullopt;
      },
      card);
}

// compose() does not run this check, so a caller has to ask for it. Without a now, only the order
// of begin and end is tested.
Result<void> check_validity(const Card& card, std::optional<DateTime> now) {
  const auto v = validity_of(card);
  if (!v) return {};
  // An end equal to now counts as past: at 14:30 an end of 14:30 is refused. This comes first, so
  // a period both past and reversed is reported as past.
  if (now && v->end <= *now)
    return std::unexpected(refused("the end " + v->end.text() + " is already past (it is now " + now->text() +
                                   "); give a later end. Nothing was written"));
  // Equal begin and end pass.
  if (v->end < v->begin)
    return std::unexpected(refused("the end " + v->end.text() + " lies before the begin " + v->begin.text() +
                                   "; give an end after the begin. Nothing was written"));
  return {};
}

// CardKind lists the kinds in the order of the Card alternatives.
template <CardKind K, typename T>
constexpr bool kAt = std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(K), Card>, T>;
// kind_of() casts the variant index straight to CardKind, so a reordered alternative would be
// given the wrong kind. The size check catches an alternative added without a line here.
static_assert(kAt<CardKind::Guest, GuestCard> && kAt<CardKind::CheckOut, CheckOutCard> &&
              kAt<CardKind::Group, GroupCard> && kAt<CardKind::Emergency, EmergencyCard> &&
              kAt<CardKind::Master, MasterCard> && kAt<CardKind::Building, BuildingCard> &&
              kAt<CardKind::Floor, FloorCard> && kAt<CardKind::Record, RecordCard> &&
              kAt<CardKind::RoomSet, RoomSetCard> && kAt<CardKind::TimeSet, TimeSetCard> &&
              kAt<CardKind::Limit, LimitCard> && kAt<CardKind::GroupSet, GroupSetCard> &&
              kAt<CardKind::Reset, ResetCard> && kAt<CardKind::Close, CloseCard> && kAt<CardKind::Erase, EraseCard> &&
              std::variant_size_v<Card> == 15);

// The index counts from 0, so a GuestCard gives 0 and an EraseCard 14.
CardKind kind_of(const Card& card) { return static_cast<CardKind>(card.index()); }

}  // namespace kelbra
