// The per-thread pseudo-random byte that some card kinds carry.
#pragma once

#include <cstdint>

namespace kelbra::cards {

// Each thread starts from state 1 and is never reseeded, so a thread's n-th
// card always carries the same bytes.
std::uint8_t next_random_byte();

}  // namespace kelbra::cards
