#include "cards/image.hpp"

#include "cards/random.hpp"
#include "util/bytes.hpp"

namespace kelbra::cards {

namespace {
std::uint8_t resolve(const KindByte& b) { return b ? *b : next_random_byte(); }
}  // namespace

CardImage compose(const ImageLayout& l) {
  CardImage img{};
  img.fill(kFiller);
  img[0] = kImageMarker;
  img[1] = l.site.high;
  img[2] = l.site.middle;
  img[3] = l.site.low;
  for (std::size_t i = 0; i < 4; ++i) img[4 + i] = resolve(l.bytes_4_to_7[i]);
  img[8] = l.header.card_no;
  img[9] = static_cast<std::uint8_t>(static_cast<std::uint8_t>(l.kind) << 4 | (l.header.card_seq & 0x0F));
  for (std::size_t i = 0; i < 3; ++i) img[10 + i] = l.time[i];
  for (std::size_t i = 0; i < 3; ++i) img[13 + i] = resolve(l.bytes_13_to_15[i]);
  return img;
}

WritePayload write_payload(const CardImage& image) {
  WritePayload p{};
  p.fill(kFiller);
  for (std::size_t i = 0; i < image.size(); ++i) p[i] = image[i];
  return p;
}

}  // namespace kelbra::cards
