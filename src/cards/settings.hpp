// Setting and control cards: record, room-set, time-set, limit, group-set,
// reset, close and erase.
#pragma once

#include "cards/image.hpp"

namespace kelbra::cards {

struct RecordCardFields {
  CardHeader header;
  std::uint8_t record_byte = 0;
  DateTime issue{};
};

struct RoomSetCardFields {
  CardHeader header;
  std::uint8_t doors_nibble = 0;
  DateTime issue{};
  LockNumber lock{};
};

struct TimeSetCardFields {
  CardHeader header;
  std::uint8_t week_day = 0;  // low 3 bits
  DateTime issue{};
};

struct LimitCardFields {
  CardHeader header;
  DateTime issue{};
  std::array<std::uint8_t, 4> limit{};  // raw bytes, copied as they are
};

struct GroupSetCardFields {
  CardHeader header;
  DateTime issue{};
  std::uint8_t byte6 = 0, byte7 = 0;
};

struct ResetCardFields {
  CardHeader header;
  std::uint8_t byte6 = 0, byte7 = 0;
  DateTime issue{};
};

struct CloseCardFields {
  CardHeader header;
  DateTime issue{};
};

CardImage compose_record(const RecordCardFields& f);
CardImage compose_room_set(const RoomSetCardFields& f);
CardImage compose_time_set(const TimeSetCardFields& f);
CardImage compose_limit(const LimitCardFields& f);
CardImage compose_group_set(const GroupSetCardFields& f);
CardImage compose_reset(const ResetCardFields& f);
CardImage compose_close(const CloseCardFields& f);
// Marker and site code, then 0xFF to the end of the image.
CardImage compose_erase(std::int32_t site_code);

}  // namespace kelbra::cards
