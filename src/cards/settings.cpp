/*
 * Turns the fields of a setting card into an image by way of its layout and compose(). The erase
 * card has no layout and is filled in directly.
 */
#include "cards/settings.hpp"

namespace kelbra::cards {

CardImage compose_record(const RecordCardFields& f) { return compose(record_layout(f)); }
CardImage compose_room_set(const RoomSetCardFields& f) { return compose(room_set_layout(f)); }
CardImage compose_time_set(const TimeSetCardFields& f) { return compose(time_set_layout(f)); }
CardImage compose_limit(const LimitCardFields& f) { return compose(limit_layout(f)); }
CardImage compose_group_set(const GroupSetCardFields& f) { return compose(group_set_layout(f)); }
CardImage compose_reset(const ResetCardFields& f) { return compose(reset_layout(f)); }
CardImage compose_close(const CloseCardFields& f) { return compose(close_layout(f)); }

CardImage compose_erase(std::int32_t site_code) {
  const SiteBytes site = split_site_code(site_code);
  CardImage img{};
  // The fill must come before the marker and site bytes, which overwrite the first four places.
  img.fill(kEraseByte);
  img[0] = kImageMarker;
  img[1] = site.high;
  img[2] = site.middle;
  img[3] = site.low;
  return img;
}

}  // namespace kelbra::cards
