/*
 * Gives each kind of desk failure its fixed lower-case word, the text the journal writes in an
 * entry's failure column.
 */
#include "desk/error.hpp"

namespace kelbra::desk {

std::string_view key_of(Failure failure) {
  switch (failure) {
    case Failure::Refused: return "refused";
    case Failure::NoCard: return "no-card";
    case Failure::WriteFailed: return "write-failed";
    case Failure::ReadBackFailed: return "read-back-failed";
    case Failure::Mismatch: return "mismatch";
    case Failure::DeviceFailed: return "device-failed";
    case Failure::UnknownRoom: return "unknown-room";
    case Failure::NoCurrentKey: return "no-current-key";
    case Failure::Journal: return "journal";
    case Failure::Config: return "config";
    case Failure::InUse: return "in-use";
    case Failure::Cancelled: return "cancelled";
  }
  // The switch names every enumerator, so only a value cast from some other number gets here.
  return "unknown";
}

}  // namespace kelbra::desk
