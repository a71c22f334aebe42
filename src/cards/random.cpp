/*
 * Steps a per-thread linear congruential generator and returns bits 16 to 23 of its state.
 */
#include "cards/random.hpp"

namespace kelbra::cards {

namespace {
thread_local std::uint32_t state = 1;
}

std::uint8_t next_random_byte() {
  // Unsigned wraparound is the modulus; from state 1 this gives 2745024, whose byte is 41.
  state = state * 214013u + 2531011u;
  return static_cast<std::uint8_t>((state >> 16) & 0x7FFF);
}

}  // namespace kelbra::cards
