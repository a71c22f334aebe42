#include "cards/settings.hpp"

namespace kelbra::cards {

namespace {
constexpr std::array<KindByte, 3> kRandomTail{kRandomByte, kRandomByte, kRandomByte};

ImageLayout layout(KindCode kind, const CardHeader& h, const DateTime& issue, std::array<KindByte, 4> bytes_4_to_7,
                   std::array<KindByte, 3> bytes_13_to_15 = kRandomTail) {
  return {kind, h, split_site_code(h.site_code), pack_date_time(issue), bytes_4_to_7, bytes_13_to_15};
}

// Reset and close cards carry the complement of the caller's own site bytes.
std::array<KindByte, 4> complement_then(const SiteBytes& s, std::uint8_t b6, std::uint8_t b7) {
  return {static_cast<std::uint8_t>(s.middle ^ 0xFF), static_cast<std::uint8_t>(s.low ^ 0xFF), b6, b7};
}
}  // namespace

CardImage compose_record(const RecordCardFields& f) {
  return compose(layout(KindCode::Record, f.header, f.issue, {kRandomByte, kRandomByte, kRandomByte, f.record_byte}));
}

CardImage compose_room_set(const RoomSetCardFields& f) {
  const auto byte7 = static_cast<std::uint8_t>((f.doors_nibble & 0x0F) << 4 | (f.lock.l1 & 0x0F));
  return compose(layout(KindCode::RoomSet, f.header, f.issue, {f.lock.l4, f.lock.l3, f.lock.l2, byte7}));
}

CardImage compose_time_set(const TimeSetCardFields& f) {
  return compose(layout(KindCode::TimeSet, f.header, f.issue, {kRandomByte, kRandomByte, kRandomByte, kRandomByte},
                        {static_cast<std::uint8_t>(f.week_day & 0x07), kRandomByte, kRandomByte}));
}

CardImage compose_limit(const LimitCardFields& f) {
  return compose(layout(KindCode::Limit, f.header, f.issue, {f.limit[0], f.limit[1], f.limit[2], f.limit[3]}));
}

CardImage compose_group_set(const GroupSetCardFields& f) {
  return compose(layout(KindCode::GroupSet, f.header, f.issue, {kRandomByte, kRandomByte, f.byte6, f.byte7}));
}

CardImage compose_reset(const ResetCardFields& f) {
  const SiteBytes site = split_site_code(f.header.site_code);
  return compose(layout(KindCode::ResetOrClose, f.header, f.issue, complement_then(site, f.byte6, f.byte7)));
}

CardImage compose_close(const CloseCardFields& f) {
  const SiteBytes site = split_site_code(f.header.site_code);
  ImageLayout l = layout(KindCode::ResetOrClose, f.header, f.issue, complement_then(site, 0x00, 0x00));
  // The pair a remainder of 16383 gives: every site-code bit set.
  l.site = {site.high, 0x3F, 0xFF};
  return compose(l);
}

CardImage compose_erase(std::int32_t site_code) {
  const SiteBytes site = split_site_code(site_code);
  CardImage img{};
  img.fill(0xFF);
  img[0] = kImageMarker;
  img[1] = site.high;
  img[2] = site.middle;
  img[3] = site.low;
  return img;
}

}  // namespace kelbra::cards
