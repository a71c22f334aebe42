// The control functions of kelbra/emulator.h: what a test or the command-line
// tool does to the encoder by hand.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "kelbra/emulator.h"
#include "state_store.hpp"

using namespace kelbra::emulator;

namespace {

// Success becomes KELBRA_EMULATOR_OK and a fault goes through control_result, so callers here see
// control codes and not driver codes.
std::int32_t result_of(const std::expected<void, Fault>& outcome) {
  return outcome ? KELBRA_EMULATOR_OK : control_result(outcome.error());
}

// The edits below share this path: the callback alters the state that update_state hands it and
// returns true, or false when it left the state as it was. A Fault it returns comes back to the
// caller as a control code.
std::int32_t change(std::int32_t encoder_kind, const StateChange& f) {
  return result_of(update_state(kind_of(encoder_kind), f));
}

// Copies N bytes with no check of its own, so the caller must have ruled out null and must own at
// least N readable bytes. N cannot be deduced from the pointer and has to be named at each call.
template <std::size_t N>
std::array<std::uint8_t, N> array_of(const std::uint8_t* bytes) {
  std::array<std::uint8_t, N> out{};
  std::copy_n(bytes, N, out.begin());
  return out;
}

// Text results: the size needed, and the text only when it fits.
std::int32_t copy_text(const std::string& text, char* out, std::int32_t size) {
  // A null buffer is accepted only with size 0, which is how a caller asks for the size alone.
  if (size < 0 || (out == nullptr && size != 0)) return KELBRA_EMULATOR_BAD_ARGUMENT;
  // The terminating NUL is counted, so a text of 3 characters needs 4 bytes.
  const auto needed = static_cast<std::int32_t>(text.size() + 1);
  // A buffer that is too small is left untouched, not filled with a cut text. The caller learns
  // this by comparing the returned size with its own.
  if (size >= needed) std::memcpy(out, text.c_str(), text.size() + 1);
  return needed;
}

}  // namespace

extern "C" {

// Uses replace_state rather than change because the new state takes nothing from the old one. The
// result text for a corrupt state names this call as a way out.
int32_t KELBRA_EMULATOR_CALL kelbra_emulator_reset(int32_t encoder_kind) {
  return result_of(replace_state(fresh_state(kind_of(encoder_kind))));
}

// A null image20 gives a blank card and a null serial4 keeps the serial of the card already in the
// slot, or the default serial if the slot is empty. The new card always starts uninitialised, with
// no init_data.
int32_t KELBRA_EMULATOR_CALL kelbra_emulator_place_card(int32_t encoder_kind, const uint8_t* image20,
                                                        const uint8_t* serial4) {
  return change(encoder_kind, [&](EncoderState& s) -> std::expected<bool, Fault> {
    Card card;
    if (image20 != nullptr) card.image = array_of<kImageBytes>(image20);
    if (serial4 != nullptr) {
      card.serial = array_of<kSerialBytes>(serial4);
    } else if (s.card) {
      card.serial = s.card->serial;
    }
    s.card = card;
    return true;
  });
}

int32_t KELBRA_EMULATOR_CALL kelbra_emulator_remove_card(int32_t encoder_kind) {
  return change(encoder_kind, [](EncoderState& s) -> std::expected<bool, Fault> {
    // Must be read before the reset. Removing a card from an empty slot is no error, only no
    // change.
    const bool had_card = s.card.has_value();
    s.card.reset();
    return had_card;
  });
}

int32_t KELBRA_EMULATOR_CALL kelbra_emulator_add_record(int32_t encoder_kind, const uint8_t* record37) {
  // A null record37 is refused there, since the count is 1.
  return kelbra_emulator_add_records(encoder_kind, record37, 1);
}

int32_t KELBRA_EMULATOR_CALL kelbra_emulator_add_records(int32_t encoder_kind, const uint8_t* records, int32_t count) {
  if (count < 0 || (records == nullptr && count != 0)) return KELBRA_EMULATOR_BAD_ARGUMENT;
  return change(encoder_kind, [&](EncoderState& s) -> std::expected<bool, Fault> {
    const auto n = static_cast<std::size_t>(count);
    // Checked before the first push, so a batch is added whole or not at all: with 65530 records
    // stored there is room for 6, and a batch of 7 adds none. The subtraction does not wrap while
    // the queue keeps within kMaxStoredRecords, a limit from_state_text enforces too.
    if (n > kMaxStoredRecords - s.records.size()) return std::unexpected(Fault::queue_full);
    // The records lie back to back without padding: with 37 bytes each, record 2 starts at byte
    // 74.
    for (std::size_t i = 0; i < n; ++i) s.records.push_back(array_of<kRecordBytes>(records + i * kRecordBytes));
    return n != 0;
  });
}

int32_t KELBRA_EMULATOR_CALL kelbra_emulator_set_rid(int32_t encoder_kind, const uint8_t* rid4) {
  // Null does not select a default here, unlike in place_card.
  if (rid4 == nullptr) return KELBRA_EMULATOR_BAD_ARGUMENT;
  return change(encoder_kind, [&](EncoderState& s) -> std::expected<bool, Fault> {
    s.rid = array_of<kRidBytes>(rid4);
    return true;
  });
}

int32_t KELBRA_EMULATOR_CALL kelbra_emulator_set_t5557_id(int32_t encoder_kind, const uint8_t* id5) {
  if (id5 == nullptr) return KELBRA_EMULATOR_BAD_ARGUMENT;
  return change(encoder_kind, [&](EncoderState& s) -> std::expected<bool, Fault> {
    s.t5557_id = array_of<kT5557IdBytes>(id5);
    return true;
  });
}

int32_t KELBRA_EMULATOR_CALL kelbra_emulator_stage_faults(int32_t encoder_kind, int32_t faults) {
  // One unknown bit refuses the whole mask, and the faults staged before stay in place.
  if ((faults & ~KELBRA_EMULATOR_FAULT_ALL) != 0) return KELBRA_EMULATOR_BAD_ARGUMENT;
  return change(encoder_kind, [&](EncoderState& s) -> std::expected<bool, Fault> {
    // The mask replaces the staged set and does not add to it, so 0 clears all three. The values
    // must follow the field order of Faults.
    const Faults staged{(faults & KELBRA_EMULATOR_FAULT_CARD_KEEPS_BYTES) != 0,
                        (faults & KELBRA_EMULATOR_FAULT_FAIL_NEXT_WRITE) != 0,
                        (faults & KELBRA_EMULATOR_FAULT_FAIL_NEXT_READ) != 0};
    const bool changed = staged != s.faults;
    s.faults = staged;
    return changed;
  });
}

int32_t KELBRA_EMULATOR_CALL kelbra_emulator_state_json(int32_t encoder_kind, char* out, int32_t size) {
  const auto state = load_state(kind_of(encoder_kind));
  if (!state) return control_result(state.error());
  try {
    return copy_text(to_state_text(*state), out, size);
  } catch (const std::bad_alloc&) {
    // An allocation failure while the text is built reaches the C caller as a result code, not as
    // an exception.
    return KELBRA_EMULATOR_IO_ERROR;
  }
}

int32_t KELBRA_EMULATOR_CALL kelbra_emulator_state_path(int32_t encoder_kind, char* out, int32_t size) {
  const auto path = state_path(kind_of(encoder_kind));
  if (!path) return control_result(path.error());
  // u8string gives UTF-8 whatever the platform's own path encoding, so the returned size counts
  // bytes, not characters.
  const std::u8string utf8 = path->u8string();
  return copy_text(std::string(utf8.begin(), utf8.end()), out, size);
}

// Takes control and driver results alike, as the two sets have different signs. The sizes returned
// by the text functions are positive too, so they must not be passed here. The strings are
// literals: the caller must not free them.
const char* KELBRA_EMULATOR_CALL kelbra_emulator_result_text(int32_t result) {
  switch (result) {
    case KELBRA_EMULATOR_OK: return "done";
    case KELBRA_EMULATOR_CORRUPT_STATE:
    case KELBRA_EMULATOR_DRIVER_CORRUPT_STATE:
      return "the emulator's state file is corrupt and was left as it is: fix or delete it, or reset the emulator";
    case KELBRA_EMULATOR_IO_ERROR:
    case KELBRA_EMULATOR_DRIVER_IO_ERROR: return "the emulator's state directory or file cannot be used";
    case KELBRA_EMULATOR_BAD_ARGUMENT:
    case KELBRA_EMULATOR_DRIVER_BAD_ARGUMENT: return "bad argument";
    case KELBRA_EMULATOR_QUEUE_FULL: return "the encoder's record queue is full";
    case KELBRA_EMULATOR_BUSY:
    case KELBRA_EMULATOR_DRIVER_BUSY:
      return "the encoder is busy with another program (its lock was held past the wait); try again";
    case KELBRA_EMULATOR_DRIVER_NOTHING_TO_READ: return "the encoder has nothing to deliver";
    case KELBRA_EMULATOR_DRIVER_STAGED_FAULT: return "a fault staged on the emulator made this transfer fail";
    default: return "unknown result";
  }
}

}  // extern "C"
