/*
 * Widens a card image to the write command's payload size, with filler after it.
 */
#include "cards/image.hpp"

namespace kelbra::cards {

WritePayload write_payload(const CardImage& image) {
  WritePayload p{};
  p.fill(kFiller);
  for (std::size_t i = 0; i < image.size(); ++i) p[i] = image[i];
  return p;
}

}  // namespace kelbra::cards
