// The 20-byte card image that every card kind shares, and how a kind's own
// bytes are laid into it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "cards/fields.hpp"
#include "cards/random.hpp"
#include "kelbra/sizes.hpp"
#include "util/bytes.hpp"

namespace kelbra::cards {

inline constexpr std::uint8_t kImageMarker = 0xC9;

using WritePayload = std::array<std::uint8_t, kWritePayloadSize>;

// The high nibble of image byte 9.
enum class KindCode : std::uint8_t {
  ResetOrClose = 0x0,
  Record = 0x1,
  RoomSet = 0x2,
  TimeSet = 0x3,
  Limit = 0x4,
  GroupSet = 0x5,
  Guest = 0x6,
  CheckOut = 0x7,
  Group = 0x8,
  Emergency = 0xA,
  Master = 0xB,
  Building = 0xC,
  Floor = 0xD,
  Rewritten = 0xF,  // set only by the kind rewrite; the erase card's byte 9 reads as this too
};

// Where compose() lays a layout's parts.
inline constexpr std::size_t kTimeByte = 10;  // time: a guest or staff card's begin, the other kinds' issue
inline constexpr std::size_t kTailByte = 13;  // bytes_13_to_15: a guest or staff card's end

// What every builder takes first, as the card keeps it.
struct HeaderFields {
  std::int32_t site_code = 0;
  std::uint8_t card_seq = 0;  // low nibble used
  std::uint8_t card_no = 0;
};

// A kind byte holds a value of the kind, or (nullopt) a pseudo-random byte.
using KindByte = std::optional<std::uint8_t>;
inline constexpr KindByte kRandomByte = std::nullopt;

// Everything a kind decides about its image: the one description of a kind
// that composing, decoding and explaining an image all read. compose() does
// the rest.
struct ImageLayout {
  KindCode kind;
  HeaderFields header;
  SiteBytes site;  // bytes 1 to 3 as the kind stores them
  PackedDateTime time;
  std::array<KindByte, 4> bytes_4_to_7;
  std::array<KindByte, 3> bytes_13_to_15;
};

constexpr std::uint8_t plus_0x80(std::uint8_t b) { return static_cast<std::uint8_t>(b + 0x80); }
constexpr SiteBytes with_middle_mark(SiteBytes s) {
  return {s.high, static_cast<std::uint8_t>(s.middle + 0x40), s.low};
}

// Bit k set: image byte k is pseudo-random in every card of the layout's kind.
using RandomMask = std::uint32_t;

constexpr RandomMask random_mask(const ImageLayout& l) {
  RandomMask m = 0;
  for (std::size_t i = 0; i < 4; ++i)
    if (!l.bytes_4_to_7[i]) m |= RandomMask{1} << (4 + i);
  for (std::size_t i = 0; i < 3; ++i)
    if (!l.bytes_13_to_15[i]) m |= RandomMask{1} << (kTailByte + i);
  return m;
}

namespace detail {
inline std::uint8_t resolve(const KindByte& b) { return b ? *b : next_random_byte(); }
}  // namespace detail

// Draws the pseudo-random bytes in ascending image-byte order. Inline so that
// each builder's layout folds into direct stores: most of its kind bytes are
// known where the builder is compiled.
inline CardImage compose(const ImageLayout& l) {
  CardImage img{};
  img.fill(kFiller);
  img[0] = kImageMarker;
  img[1] = l.site.high;
  img[2] = l.site.middle;
  img[3] = l.site.low;
  for (std::size_t i = 0; i < 4; ++i) img[4 + i] = detail::resolve(l.bytes_4_to_7[i]);
  img[8] = l.header.card_no;
  img[9] = static_cast<std::uint8_t>(static_cast<std::uint8_t>(l.kind) << 4 | (l.header.card_seq & 0x0F));
  for (std::size_t i = 0; i < 3; ++i) img[kTimeByte + i] = l.time[i];
  for (std::size_t i = 0; i < 3; ++i) img[kTailByte + i] = detail::resolve(l.bytes_13_to_15[i]);
  return img;
}

// The image followed by filler: the 32 bytes the write-card command carries.
WritePayload write_payload(const CardImage& image);

}  // namespace kelbra::cards
