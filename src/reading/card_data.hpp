// The card data string: the hex text of the first 36 read-card answer bytes,
// as ReadCard hands it over and the C decoders take it back. Answer byte k
// stands at characters 2k and 2k + 1, so image byte k at 6 + 2k and 7 + 2k.
#pragma once

#include <cstddef>

#include "reading/read_card.hpp"

namespace kelbra::reading {

// The two characters the decoders compare as they stand: the low digit of the
// read status and the high digit of image byte 9, the kind code.
inline constexpr std::size_t kStatusChar = 2 * kReadStatusByte + 1;
inline constexpr std::size_t kKindChar = 2 * (kImageOffset + 9);
inline constexpr char kReadOkChar = '1';
inline constexpr char kGuestKindChar = '6';

// Characters of the answer bytes up to and including image byte k.
constexpr std::size_t chars_through_image_byte(std::size_t k) { return 2 * (kImageOffset + k + 1); }

}  // namespace kelbra::reading
