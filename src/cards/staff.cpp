#include "cards/staff.hpp"

namespace kelbra::cards {

namespace {
enum class Byte6 : std::uint8_t { Group, Random, Floor };

struct StaffRow {
  KindCode kind;
  bool marks_site;  // +0x40 on byte 2
  Byte6 byte6;
  bool carries_building;
};

// Indexed by StaffKind.
constexpr StaffRow kStaffRows[] = {
    {KindCode::Group, false, Byte6::Group, false},
    {KindCode::Emergency, true, Byte6::Random, false},
    {KindCode::Master, false, Byte6::Random, false},
    {KindCode::Building, false, Byte6::Random, true},
    {KindCode::Floor, false, Byte6::Floor, true},
};
}  // namespace

CardImage compose_staff(const StaffCardFields& f) {
  const StaffRow& row = kStaffRows[static_cast<std::size_t>(f.kind)];
  const SiteBytes site = split_site_code(f.header.site_code);
  const PackedDateTime end = pack_date_time(f.end);
  const KindByte byte6 = row.byte6 == Byte6::Group   ? KindByte{f.group}
                         : row.byte6 == Byte6::Floor ? KindByte{f.floor}
                                                     : kRandomByte;
  const auto byte7 = static_cast<std::uint8_t>((f.doors_nibble & 0x0F) << 4 |
                                               (row.carries_building ? f.building & 0x0F : 0));
  return compose({
      .kind = row.kind,
      .header = f.header,
      .site = row.marks_site ? with_middle_mark(site) : site,
      .time = pack_date_time(f.begin),
      .bytes_4_to_7 = {f.flag ? plus_0x80(f.byte4) : f.byte4, f.time_of_day, byte6, byte7},
      .bytes_13_to_15 = {end[0], end[1], end[2]},
  });
}

}  // namespace kelbra::cards
