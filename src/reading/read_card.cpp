/*
 * Performs one read-card exchange with a request built at compile time, since it carries no data
 * and never changes.
 */
#include "reading/read_card.hpp"

#include "protocol/exchange.hpp"
#include "protocol/frame.hpp"

namespace kelbra::reading {

std::int32_t read_card(EncoderKind kind, RawReport& answer) {
  static constexpr RawReport kRequest = protocol::make_request(protocol::command::kReadCard, {});
  return protocol::exchange(kind, kRequest, protocol::timing::kReadCard, answer);
}

}  // namespace kelbra::reading
