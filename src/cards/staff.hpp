// Staff cards: group, emergency, master, building and floor.
#pragma once

#include "cards/image.hpp"

namespace kelbra::cards {

enum class StaffKind : std::uint8_t { Group, Emergency, Master, Building, Floor };

struct StaffCardFields {
  CardHeader header;
  StaffKind kind = StaffKind::Group;
  bool flag = false;              // adds 0x80 to byte 4
  std::uint8_t doors_nibble = 0;  // low nibble, high nibble of byte 7
  std::uint8_t byte4 = 0;
  DateTime begin{};
  std::uint8_t time_of_day = 0;  // see time_of_day_byte()
  DateTime end{};
  std::uint8_t group = 0;     // group card: byte 6
  std::uint8_t building = 0;  // building and floor cards: low nibble of byte 7
  std::uint8_t floor = 0;     // floor card: byte 6
};

CardImage compose_staff(const StaffCardFields& f);

}  // namespace kelbra::cards
