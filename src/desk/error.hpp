// What a desk operation reports when it fails: a stable name for programs, the
// driver's own result where one came back, and a sentence a desk clerk can act on.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "kelbra/values.hpp"

namespace kelbra::desk {

enum class Failure : std::uint8_t {
  Refused,         // a value was refused before anything reached the encoder
  NoCard,          // read-back or read: no card was read (read status other than 0x01)
  WriteFailed,     // the write transfer failed
  ReadBackFailed,  // the card was written but reading it back failed
  Mismatch,        // the card read back holds other bytes than were written
  DeviceFailed,    // any other device operation failed
  UnknownRoom,     // no such room in the rooms table
  NoCurrentKey,    // duplicate or extend of a room that has no current key
  Journal,         // the journal database refused or failed
  Config,          // the configuration file was refused
  InUse,           // another program holds the encoder (or the state folder); nothing was sent
  Cancelled,       // cancelled while it waited for a card: nothing was written
};

// "no-card", "mismatch", ...: lower-case, never changes.
std::string_view key_of(Failure failure);

struct DeskError {
  Failure failure = Failure::Refused;
  // The driver's result, or the library's about what the encoder answered
  // (KELBRA_CARD_NOT_READ, kWrongAnswer); 0 when no driver answered, as for
  // every refusal: a refusal that carried KELBRA_INVALID_ARGUMENT would read
  // as a driver's answer in the journal, the service's jobs and --json.
  std::int32_t driver_result = 0;
  std::string message;
};

// The driver_result of a failed call of the typed API: 0 when the library
// refused the call (KELBRA_INVALID_ARGUMENT) and nothing reached the driver.
inline std::int32_t driver_result_of(const Error& e) { return e.code == KELBRA_INVALID_ARGUMENT ? 0 : e.code; }

template <typename T>
using DeskResult = std::expected<T, DeskError>;

inline std::unexpected<DeskError> fail(Failure failure, std::string message, std::int32_t driver_result = 0) {
  return std::unexpected(DeskError{failure, driver_result, std::move(message)});
}

}  // namespace kelbra::desk
