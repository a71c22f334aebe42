/*
 * Wraps a payload in a write-card request, sends it, and returns the result of the exchange
 * unchanged.
 */
#include "cards/write_card.hpp"

#include "protocol/exchange.hpp"
#include "protocol/frame.hpp"

namespace kelbra::cards {

std::int32_t write_card(EncoderKind kind, const WritePayload& payload) {
  return protocol::send(kind, protocol::make_request(protocol::command::kWriteCard, payload));
}

}  // namespace kelbra::cards
