// Guest and check-out cards.
#pragma once

#include "cards/image.hpp"

namespace kelbra::cards {

// The three guest builders differ in two bits whose meaning is the caller's:
// Guest1 marks byte 2 (+0x40), Guest2 clears bit 7 of byte 6.
enum class GuestVariant : std::uint8_t { Guest, Guest1, Guest2 };

struct GuestCardFields {
  CardHeader header;
  GuestVariant variant = GuestVariant::Guest;
  bool flag = false;  // adds 0x80 to byte 4
  DateTime begin{};
  DateTime end{};
  LockNumber lock{};
};

struct CheckOutCardFields {
  CardHeader header;
  DateTime issue{};
};

CardImage compose_guest(const GuestCardFields& f);
CardImage compose_check_out(const CheckOutCardFields& f);

}  // namespace kelbra::cards
