// The three guest builders, shared by the core and the typed C++ API.
#pragma once

#include <cstdint>

namespace kelbra {

// GuestCard, GuestCard1 and GuestCard2 of kelbra.h; they differ in two bits
// whose meaning is the lock system's: Guest1 adds 0x40 to image byte 2,
// Guest2 clears bit 7 of byte 6.
enum class GuestVariant : std::uint8_t { Guest, Guest1, Guest2 };

}  // namespace kelbra
