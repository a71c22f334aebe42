// Typed cards to images, through the same builders the C functions use.
#include "cards/guest.hpp"
#include "cards/settings.hpp"
#include "cards/staff.hpp"
#include "kelbra/kelbra.hpp"

namespace kelbra {

namespace {

cards::CardHeader core(const CardHeader& h) { return {h.site.value(), h.sequence.value(), h.number}; }

cards::DateTime core(const DateTime& t) {
  return {static_cast<std::uint8_t>(t.year() % 100), static_cast<std::uint8_t>(t.month()),
          static_cast<std::uint8_t>(t.day()), static_cast<std::uint8_t>(t.hour()),
          static_cast<std::uint8_t>(t.minute())};
}

cards::LockNumber core(const LockNumber& n) {
  const auto f = n.fields();
  return {f[0], f[1], f[2], f[3]};
}

cards::GuestVariant core(GuestVariant v) {
  switch (v) {
    case GuestVariant::Guest1: return cards::GuestVariant::Guest1;
    case GuestVariant::Guest2: return cards::GuestVariant::Guest2;
    case GuestVariant::Guest: break;
  }
  return cards::GuestVariant::Guest;
}

cards::StaffCardFields staff(cards::StaffKind kind, const CardHeader& h, const StaffFields& s) {
  return {
      .header = core(h),
      .kind = kind,
      .flag = s.flag,
      .doors_nibble = s.doors.value(),
      .byte4 = s.byte4.value(),
      .begin = core(s.begin),
      .time_of_day = cards::time_of_day_byte(static_cast<std::uint8_t>(s.time_of_day.hour()),
                                             static_cast<std::uint8_t>(s.time_of_day.minute())),
      .end = core(s.end),
  };
}

}  // namespace

std::array<std::uint8_t, 3> packed(const DateTime& t) { return cards::pack_date_time(core(t)); }

CardImage compose(const GuestCard& c) {
  return cards::compose_guest({core(c.header), core(c.variant), c.flag, core(c.begin), core(c.end), core(c.lock)});
}

CardImage compose(const CheckOutCard& c) { return cards::compose_check_out({core(c.header), core(c.issue)}); }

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
  f.building = c.building.value();
  f.floor = c.floor;
  return cards::compose_staff(f);
}

CardImage compose(const RecordCard& c) { return cards::compose_record({core(c.header), c.record_byte, core(c.issue)}); }

CardImage compose(const RoomSetCard& c) {
  return cards::compose_room_set({core(c.header), c.doors.value(), core(c.issue), core(c.lock)});
}

CardImage compose(const TimeSetCard& c) {
  return cards::compose_time_set({core(c.header), c.week_day.value(), core(c.issue)});
}

CardImage compose(const LimitCard& c) { return cards::compose_limit({core(c.header), core(c.issue), c.limit}); }

CardImage compose(const GroupSetCard& c) {
  return cards::compose_group_set({core(c.header), core(c.issue), c.byte6, c.byte7});
}

CardImage compose(const ResetCard& c) {
  return cards::compose_reset({core(c.header), c.byte6, c.byte7, core(c.issue)});
}

CardImage compose(const CloseCard& c) { return cards::compose_close({core(c.header), core(c.issue)}); }

CardImage compose(const EraseCard& c) { return cards::compose_erase(c.site.value()); }

CardImage compose(const Card& card) {
  return std::visit([](const auto& c) { return compose(c); }, card);
}

// CardKind lists the kinds in the order of the Card alternatives.
template <CardKind K, typename T>
constexpr bool kAt = std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(K), Card>, T>;
static_assert(kAt<CardKind::Guest, GuestCard> && kAt<CardKind::CheckOut, CheckOutCard> &&
              kAt<CardKind::Group, GroupCard> && kAt<CardKind::Emergency, EmergencyCard> &&
              kAt<CardKind::Master, MasterCard> && kAt<CardKind::Building, BuildingCard> &&
              kAt<CardKind::Floor, FloorCard> && kAt<CardKind::Record, RecordCard> &&
              kAt<CardKind::RoomSet, RoomSetCard> && kAt<CardKind::TimeSet, TimeSetCard> &&
              kAt<CardKind::Limit, LimitCard> && kAt<CardKind::GroupSet, GroupSetCard> &&
              kAt<CardKind::Reset, ResetCard> && kAt<CardKind::Close, CloseCard> && kAt<CardKind::Erase, EraseCard> &&
              std::variant_size_v<Card> == 15);

CardKind kind_of(const Card& card) { return static_cast<CardKind>(card.index()); }

}  // namespace kelbra
