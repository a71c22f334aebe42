// Setting and control cards: record, room-set, time-set, limit, group-set,
// reset, close and erase.
#pragma once

#include "cards/image.hpp"

namespace kelbra::cards {

// record_byte fills image byte 7 whole; bytes 4 to 6 are pseudo-random.
struct RecordCardFields {
  HeaderFields header;
  std::uint8_t record_byte = 0;
  DateFields issue{};
};

// The low four bits of doors_nibble share image byte 7 with L1; higher bits are dropped.
struct RoomSetCardFields {
  HeaderFields header;
  std::uint8_t doors_nibble = 0;
  DateFields issue{};
  LockFields lock{};
};

// week_day goes to image byte 13, the first byte of the tail, not among bytes 4 to 7.
struct TimeSetCardFields {
  HeaderFields header;
  std::uint8_t week_day = 0;  // low 3 bits
  DateFields issue{};
};

struct LimitCardFields {
  HeaderFields header;
  DateFields issue{};
  std::array<std::uint8_t, 4> limit{};  // raw bytes, copied as they are
};

// byte6 and byte7 are stored unmasked at the image positions they are named for.
struct GroupSetCardFields {
  HeaderFields header;
  DateFields issue{};
  std::uint8_t byte6 = 0, byte7 = 0;
};

struct ResetCardFields {
  HeaderFields header;
  std::uint8_t byte6 = 0, byte7 = 0;
  DateFields issue{};
};

struct CloseCardFields {
  HeaderFields header;
  DateFields issue{};
};

namespace detail {
// The tail of a kind that has no end time to store: three generator draws for bytes 13 to 15.
inline constexpr std::array<KindByte, 3> kRandomTail{kRandomByte, kRandomByte, kRandomByte};

constexpr ImageLayout issued(KindCode kind, const HeaderFields& h, const DateFields& issue,
                             std::array<KindByte, 4> bytes_4_to_7,
                             std::array<KindByte, 3> bytes_13_to_15 = kRandomTail) {
  return {kind, h, split_site_code(h.site_code), pack_date_time(issue), bytes_4_to_7, bytes_13_to_15};
}

// Reset and close cards carry the complement of the caller's own site bytes.
constexpr std::array<KindByte, 4> complement_then(const SiteBytes& s, std::uint8_t b6, std::uint8_t b7) {
  // Site code 1234567 splits into 0x12, 0x16, 0x87, so bytes 4 and 5 become 0xE9 and 0x78. The
  // high byte is not repeated here; it stands in image byte 1.
  return {static_cast<std::uint8_t>(s.middle ^ 0xFF), static_cast<std::uint8_t>(s.low ^ 0xFF), b6, b7};
}
}  // namespace detail

constexpr ImageLayout record_layout(const RecordCardFields& f) {
  return detail::issued(KindCode::Record, f.header, f.issue, {kRandomByte, kRandomByte, kRandomByte, f.record_byte});
}

// The lock fields go in without the 0x80 marks that guest cards add to them.
constexpr ImageLayout room_set_layout(const RoomSetCardFields& f) {
  const LockBytes lock = lock_bytes(f.lock);
  // lock_bytes() has already cut L1 to its low nibble, so the two halves cannot overlap: doors 2
  // with L1 = 12 gives 0x2C. An L1 of 18 would be kept as 2.
  const auto byte7 = static_cast<std::uint8_t>((f.doors_nibble & 0x0F) << 4 | lock[3]);
  return detail::issued(KindCode::RoomSet, f.header, f.issue, {lock[0], lock[1], lock[2], byte7});
}

// Six bytes are pseudo-random, 4 to 7 and then 14 and 15; the masked week day sits between them.
constexpr ImageLayout time_set_layout(const TimeSetCardFields& f) {
  return detail::issued(KindCode::TimeSet, f.header, f.issue, {kRandomByte, kRandomByte, kRandomByte, kRandomByte},
                        {static_cast<std::uint8_t>(f.week_day & 0x07), kRandomByte, kRandomByte});
}

// The limit bytes take all of bytes 4 to 7, so the generator is drawn on for the tail alone.
constexpr ImageLayout limit_layout(const LimitCardFields& f) {
  return detail::issued(KindCode::Limit, f.header, f.issue, {f.limit[0], f.limit[1], f.limit[2], f.limit[3]});
}

constexpr ImageLayout group_set_layout(const GroupSetCardFields& f) {
  return detail::issued(KindCode::GroupSet, f.header, f.issue, {kRandomByte, kRandomByte, f.byte6, f.byte7});
}

// The site code stands twice in the image, plain in bytes 1 to 3 and with its two lower bytes
// complemented in 4 and 5.
constexpr ImageLayout reset_layout(const ResetCardFields& f) {
  const SiteBytes site = split_site_code(f.header.site_code);
  return detail::issued(KindCode::ResetOrClose, f.header, f.issue, detail::complement_then(site, f.byte6, f.byte7));
}

// The close card's site bytes 2 and 3: the pair a remainder of 16383 gives,
// every site-code bit set. Its own site bytes lie complemented in bytes 4 and 5.
inline constexpr std::uint8_t kCloseSiteMiddle = 0x3F;
inline constexpr std::uint8_t kCloseSiteLow = 0xFF;

constexpr ImageLayout close_layout(const CloseCardFields& f) {
  const SiteBytes site = split_site_code(f.header.site_code);
  ImageLayout l = detail::issued(KindCode::ResetOrClose, f.header, f.issue, detail::complement_then(site, 0x00, 0x00));
  l.site = {site.high, kCloseSiteMiddle, kCloseSiteLow};
  return l;
}

// Inline, like compose().
inline CardImage compose_record(const RecordCardFields& f) { return compose(record_layout(f)); }
inline CardImage compose_room_set(const RoomSetCardFields& f) { return compose(room_set_layout(f)); }
inline CardImage compose_time_set(const TimeSetCardFields& f) { return compose(time_set_layout(f)); }
inline CardImage compose_limit(const LimitCardFields& f) { return compose(limit_layout(f)); }
inline CardImage compose_group_set(const GroupSetCardFields& f) { return compose(group_set_layout(f)); }
inline CardImage compose_reset(const ResetCardFields& f) { return compose(reset_layout(f)); }
inline CardImage compose_close(const CloseCardFields& f) { return compose(close_layout(f)); }

// Marker and site code, then kEraseByte to the end of the image.
inline constexpr std::uint8_t kEraseByte = 0xFF;
// Takes a bare site code, as the image holds no card number, sequence or time. It also draws no
// pseudo-random bytes, so the cards composed after it on the thread are unaffected.
inline CardImage compose_erase(std::int32_t site_code) {
  const SiteBytes site = split_site_code(site_code);
  CardImage img{};
  img.fill(kEraseByte);
  img[0] = kImageMarker;
  img[1] = site.high;
  img[2] = site.middle;
  img[3] = site.low;
  return img;
}

}  // namespace kelbra::cards
