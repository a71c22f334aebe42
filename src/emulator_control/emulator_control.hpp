// The emulated encoder's controls (kelbra/emulator.h), loaded at run time.
//
// Programs that drive encoders (the kelbra tool, the key service) must run on
// a desk that has only the vendor's drivers, so they never link the emulator's
// library: they load it here, once, when a command asks for the emulator.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "kelbra/emulator.h"

namespace kelbra::emulator {

// The functions of kelbra/emulator.h, with their own signatures.
struct Control {
  decltype(&kelbra_emulator_reset) reset;
  decltype(&kelbra_emulator_place_card) place_card;
  decltype(&kelbra_emulator_remove_card) remove_card;
  decltype(&kelbra_emulator_add_record) add_record;
  decltype(&kelbra_emulator_add_records) add_records;
  decltype(&kelbra_emulator_set_rid) set_rid;
  decltype(&kelbra_emulator_set_t5557_id) set_t5557_id;
  decltype(&kelbra_emulator_stage_faults) stage_faults;
  decltype(&kelbra_emulator_state_json) state_json;
  decltype(&kelbra_emulator_state_path) state_path;
  decltype(&kelbra_emulator_result_text) result_text;
};

// The file looked for: libkelbra_emulator.so.1, or kelbra_emulator.dll.
extern const char* const kLibraryName;

// The controls, loaded on the first call (thread-safe; later calls return
// the same outcome). The error is a sentence for the person at the desk: the
// emulator is not installed, what was tried, and what to install.
std::expected<const Control*, std::string> control();

// Whether a driver loaded in this process (d12 or d12c) is the emulator's
// stand-in; the emulator installed beside real drivers is not.
bool drivers_are_emulated();

// A driver failure's sentence with the emulator's own words for its result,
// for the results the emulated drivers give (1001 to 1006) and only when the
// driver in use is the emulator's: "... (emulated encoder: a fault staged on
// the emulator made this transfer fail)". Any other sentence is returned as
// given.
std::string with_emulator_text(const std::string& message, std::int32_t driver_result);

// The state file of the emulated encoder behind the driver this process has
// loaded for encoder_kind (0 d12, 1 d12c): what makes one emulated encoder
// another's; nothing when the driver is a vendor's, or not loaded.
std::optional<std::string> emulated_state(std::int32_t encoder_kind);

}  // namespace kelbra::emulator
