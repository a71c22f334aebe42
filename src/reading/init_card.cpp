#include "reading/init_card.hpp"

#include <array>

#include "protocol/exchange.hpp"
#include "protocol/frame.hpp"

namespace kelbra::reading {

namespace {
constexpr std::array<std::uint8_t, 3> kInitCommands{0x96, 0x69, 0x56};
constexpr std::array<std::uint8_t, 2> kInitWithDataCommands{0x94, 0x49};
// Follows the six bytes of the long form and is counted in its length.
constexpr std::uint8_t kLongFormTrailer = 0x3B;

template <std::size_t N>
std::optional<std::uint8_t> command_for(const std::array<std::uint8_t, N>& table, std::int32_t card_type) {
  // Negative types are refused before the cast to an unsigned index; with three entries, 2 is
  // found and 3 is not.
  if (card_type < 0 || static_cast<std::size_t>(card_type) >= N) return std::nullopt;
  return table[static_cast<std::size_t>(card_type)];
}
}  // namespace

std::optional<std::uint8_t> init_command(std::int32_t card_type) { return command_for(kInitCommands, card_type); }

std::optional<std::uint8_t> init_with_data_command(std::int32_t card_type) {
  return command_for(kInitWithDataCommands, card_type);
}

std::int32_t init_card(EncoderKind kind, std::int32_t card_type, RawReport& answer) {
  const RawReport request = protocol::make_request(*init_command(card_type), {});
  const auto& t = card_type == 2 ? protocol::timing::kInitCardShort : protocol::timing::kInitCard;
  return protocol::exchange(kind, request, t, answer);
}

std::int32_t init_card_with_data(EncoderKind kind, std::int32_t card_type, std::span<const std::uint8_t> data,
                                 RawReport& answer) {
  std::array<std::uint8_t, kInitBytesLong + 1> payload{};
  std::size_t n = 0;
  for (const std::uint8_t b : data) payload[n++] = b;
  if (data.size() == kInitBytesLong) payload[n++] = kLongFormTrailer;
  const RawReport request = protocol::make_request(*init_with_data_command(card_type), std::span(payload).first(n));
  return protocol::exchange(kind, request, protocol::timing::kInitCard, answer);
}

}  // namespace kelbra::reading
