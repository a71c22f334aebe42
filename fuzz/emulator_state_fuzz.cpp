// The emulated encoder's state-file reader on any text: it either refuses
// the text as a corrupt state or reads a state that writes back to a text it
// reads again, unchanged, for the same encoder kind.
#include <cstdint>
#include <string_view>

#include "encoder_state.hpp"
#include "exact_buffer.hpp"

using namespace kelbra::emulator;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // libFuzzer's own copy is exactly size bytes long, with no NUL after it.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const Kind kind : {Kind::d12, Kind::d12c}) {
    const auto state = from_state_text(text, kind);
    if (!state) {
      KELBRA_FUZZ_CHECK(state.error() == Fault::corrupt_state);
      continue;
    }
    KELBRA_FUZZ_CHECK(state->kind == kind);
    KELBRA_FUZZ_CHECK(state->pending.size() <= 2 && state->records.size() <= kMaxStoredRecords);
    const std::string written = to_state_text(*state);
    const auto again = from_state_text(written, kind);
    KELBRA_FUZZ_CHECK(again.has_value());
    KELBRA_FUZZ_CHECK(to_state_text(*again) == written);
  }
  return 0;
}
