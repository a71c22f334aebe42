// The emulated encoder's state-file reader on any text: it either refuses
// the text as a corrupt state or reads a state that writes back to a text it
// reads back as the same state, for the same encoder kind. The text is read once,
// as the kind it names (a text naming the other kind is refused by its
// "encoder" field, which the unit tests check), so the work of one input is
// one parse, and a round trip for the texts that are states.
#include <cstdint>
#include <string_view>

#include "encoder_state.hpp"
#include "exact_buffer.hpp"

using namespace kelbra::emulator;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // libFuzzer's own copy is exactly size bytes long, with no NUL after it.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Kind kind = text.find("\"d12c\"") != std::string_view::npos ? Kind::d12c : Kind::d12;
  const auto state = from_state_text(text, kind);
  if (!state) {
    KELBRA_FUZZ_CHECK(state.error() == Fault::corrupt_state);
    return 0;
  }
  KELBRA_FUZZ_CHECK(state->kind == kind);
  KELBRA_FUZZ_CHECK(state->pending.size() <= 2 && state->records.size() <= kMaxStoredRecords);
  const auto again = from_state_text(to_state_text(*state), kind);
  KELBRA_FUZZ_CHECK(again.has_value() && *again == *state);
  return 0;
}
