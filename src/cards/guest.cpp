/*
 * Composes a guest or check-out image by passing the card's layout to compose().
 */
#include "cards/guest.hpp"

namespace kelbra::cards {

CardImage compose_guest(const GuestCardFields& f) { return compose(guest_layout(f)); }
CardImage compose_check_out(const CheckOutCardFields& f) { return compose(check_out_layout(f)); }

}  // namespace kelbra::cards
