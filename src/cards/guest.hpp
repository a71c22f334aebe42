// Guest and check-out cards.
#pragma once

#include "cards/image.hpp"
#include "kelbra/guest_variant.hpp"

namespace kelbra::cards {

// A guest image keeps its packed begin time in bytes 10 to 12 and its end time in bytes 13 to 15.
inline constexpr std::size_t kBeginTimeByte = kTimeByte;
inline constexpr std::size_t kEndTimeByte = kTailByte;

// A date left at its default still packs to 0x70, 0x00, 0x00, because year 0 gives the nibble (0 -
// 9) & 15 = 7.
struct GuestCardFields {
  HeaderFields header;
  GuestVariant variant = GuestVariant::Guest;
  bool flag = false;  // adds 0x80 to byte 4
  DateFields begin{};
  DateFields end{};
  LockFields lock{};
};

struct CheckOutCardFields {
  HeaderFields header;
  DateFields issue{};
};

// The variant shows in two marks: Guest1 adds 0x40 to byte 2, and Guest2 leaves bit 7 of byte 6
// clear where the others add 0x80.
constexpr ImageLayout guest_layout(const GuestCardFields& f) {
  const SiteBytes site = split_site_code(f.header.site_code);
  const PackedDateTime end = pack_date_time(f.end);
  const LockBytes lock = lock_bytes(f.lock);
  // With L2 = 12 this byte is 0x8C, or 0x0C for Guest2. The mark is added, not ORed, so a field
  // above 127 would wrap and lose it.
  const std::uint8_t byte6 =
      f.variant == GuestVariant::Guest2 ? static_cast<std::uint8_t>(lock[2] & 0x7F) : plus_0x80(lock[2]);
  return {
      .kind = KindCode::Guest,
      .header = f.header,
      .site = f.variant == GuestVariant::Guest1 ? with_middle_mark(site) : site,
      .time = pack_date_time(f.begin),
      .bytes_4_to_7 = {f.flag ? plus_0x80(lock[0]) : lock[0], plus_0x80(lock[1]), byte6, lock[3]},
      .bytes_13_to_15 = {end[0], end[1], end[2]},
  };
}

// Seven bytes are left to the generator, so composing the same fields again on one thread moves
// its sequence on by seven draws.
constexpr ImageLayout check_out_layout(const CheckOutCardFields& f) {
  return {
      .kind = KindCode::CheckOut,
      .header = f.header,
      .site = split_site_code(f.header.site_code),
      .time = pack_date_time(f.issue),
      .bytes_4_to_7 = {kRandomByte, kRandomByte, kRandomByte, kRandomByte},
      .bytes_13_to_15 = {kRandomByte, kRandomByte, kRandomByte},
  };
}

// Inline, like compose(): each caller's constant choices fold away.
inline CardImage compose_guest(const GuestCardFields& f) { return compose(guest_layout(f)); }
inline CardImage compose_check_out(const CheckOutCardFields& f) { return compose(check_out_layout(f)); }

}  // namespace kelbra::cards
