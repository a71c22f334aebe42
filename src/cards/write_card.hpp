// The write-card command (0xEC), which carries an image to the card.
#pragma once

#include <cstdint>

#include "cards/image.hpp"
#include "port/port.hpp"

namespace kelbra::cards {

std::int32_t write_card(EncoderKind kind, const WritePayload& payload);

}  // namespace kelbra::cards
