// The emulated encoder's controls, for the API's /v1/emulator routes, so that
// a PMS's own CI drives a whole desk with no hardware.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelbra/encoder_kind.hpp"

namespace kelbra::service {

// The faults the emulator stages, by the names its state file gives them
// (drivers/emulator/README.md): the card keeps its bytes on every write (until
// cleared); the next driver write, or the next read that would deliver an
// answer or a record, fails (each fires once).
inline constexpr std::array<std::string_view, 3> kEmulatorFaults = {"card_keeps_bytes", "fail_next_write",
                                                                    "fail_next_read"};

class EmulatorControl {
 public:
  virtual ~EmulatorControl() = default;
  // Each returns "" on success, else the emulator's sentence.
  virtual std::string place_card(EncoderKind kind, const std::optional<std::array<std::uint8_t, 20>>& image,
                                 const std::optional<std::array<std::uint8_t, 4>>& serial) = 0;
  virtual std::string remove_card(EncoderKind kind) = 0;
  virtual std::string reset(EncoderKind kind) = 0;
  virtual std::string add_records(EncoderKind kind, const std::vector<std::array<std::uint8_t, 37>>& records) = 0;
  // Replaces the staged faults with these (names of kEmulatorFaults; none
  // clears them), as one change of the emulator's state.
  virtual std::string stage_faults(EncoderKind kind, const std::vector<std::string_view>& faults) = 0;
  // The emulator's state as JSON text, or nothing (with why filled).
  virtual std::optional<std::string> state(EncoderKind kind, std::string& why) = 0;
};

// The emulator's library, loaded at run time; nothing (why filled with a
// sentence for the desk) when it is not installed.
EmulatorControl* loaded_emulator(std::string& why);

}  // namespace kelbra::service
