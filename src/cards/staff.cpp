/*
 * Builds a staff image from the layout its kind's table row selects.
 */
#include "cards/staff.hpp"

namespace kelbra::cards {

CardImage compose_staff(const StaffCardFields& f) { return compose(staff_layout(f)); }

}  // namespace kelbra::cards
