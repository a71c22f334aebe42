#include "cards/guest.hpp"

namespace kelbra::cards {

CardImage compose_guest(const GuestCardFields& f) {
  const SiteBytes site = split_site_code(f.header.site_code);
  const PackedDateTime end = pack_date_time(f.end);
  const std::uint8_t byte6 = f.variant == GuestVariant::Guest2 ? static_cast<std::uint8_t>(f.lock.l2 & 0x7F)
                                                               : plus_0x80(f.lock.l2);
  return compose({
      .kind = KindCode::Guest,
      .header = f.header,
      .site = f.variant == GuestVariant::Guest1 ? with_middle_mark(site) : site,
      .time = pack_date_time(f.begin),
      .bytes_4_to_7 = {f.flag ? plus_0x80(f.lock.l4) : f.lock.l4, plus_0x80(f.lock.l3), byte6,
                       static_cast<std::uint8_t>(f.lock.l1 & 0x0F)},
      .bytes_13_to_15 = {end[0], end[1], end[2]},
  });
}

CardImage compose_check_out(const CheckOutCardFields& f) {
  return compose({
      .kind = KindCode::CheckOut,
      .header = f.header,
      .site = split_site_code(f.header.site_code),
      .time = pack_date_time(f.issue),
      .bytes_4_to_7 = {kRandomByte, kRandomByte, kRandomByte, kRandomByte},
      .bytes_13_to_15 = {kRandomByte, kRandomByte, kRandomByte},
  });
}

}  // namespace kelbra::cards
