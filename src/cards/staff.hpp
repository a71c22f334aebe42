// Staff cards: group, emergency, master, building and floor.
#pragma once

#include "cards/image.hpp"

namespace kelbra::cards {

enum class StaffKind : std::uint8_t { Group, Emergency, Master, Building, Floor };

struct StaffCardFields {
  HeaderFields header;
  StaffKind kind = StaffKind::Group;
  bool flag = false;              // adds 0x80 to byte 4
  std::uint8_t doors_nibble = 0;  // low nibble, high nibble of byte 7
  std::uint8_t byte4 = 0;
  DateFields begin{};
  std::uint8_t time_of_day = 0;  // see time_of_day_byte()
  DateFields end{};
  std::uint8_t group = 0;     // group card: byte 6
  std::uint8_t building = 0;  // building and floor cards: low nibble of byte 7
  std::uint8_t floor = 0;     // floor card: byte 6
};

namespace detail {
enum class StaffByte6 : std::uint8_t { Group, Random, Floor };

struct StaffRow {
  KindCode kind;
  bool marks_site;  // +0x40 on byte 2
  StaffByte6 byte6;
  bool carries_building;
};

// Indexed by StaffKind.
inline constexpr StaffRow kStaffRows[] = {
    {KindCode::Group, false, StaffByte6::Group, false},   {KindCode::Emergency, true, StaffByte6::Random, false},
    {KindCode::Master, false, StaffByte6::Random, false}, {KindCode::Building, false, StaffByte6::Random, true},
    {KindCode::Floor, false, StaffByte6::Floor, true},
};
}  // namespace detail

constexpr ImageLayout staff_layout(const StaffCardFields& f) {
  const detail::StaffRow& row = detail::kStaffRows[static_cast<std::size_t>(f.kind)];
  const SiteBytes site = split_site_code(f.header.site_code);
  const PackedDateTime end = pack_date_time(f.end);
  const KindByte byte6 = row.byte6 == detail::StaffByte6::Group   ? KindByte{f.group}
                         : row.byte6 == detail::StaffByte6::Floor ? KindByte{f.floor}
                                                                  : kRandomByte;
  const auto byte7 =
      static_cast<std::uint8_t>((f.doors_nibble & 0x0F) << 4 | (row.carries_building ? f.building & 0x0F : 0));
  return {
      .kind = row.kind,
      .header = f.header,
      .site = row.marks_site ? with_middle_mark(site) : site,
      .time = pack_date_time(f.begin),
      .bytes_4_to_7 = {f.flag ? plus_0x80(f.byte4) : f.byte4, f.time_of_day, byte6, byte7},
      .bytes_13_to_15 = {end[0], end[1], end[2]},
  };
}

// Inline, like compose(): a caller's constant kind folds away.
inline CardImage compose_staff(const StaffCardFields& f) { return compose(staff_layout(f)); }

}  // namespace kelbra::cards
