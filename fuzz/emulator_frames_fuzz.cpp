// The emulated encoder's frame parser: any sequence of written reports (1 to
// 64 bytes each, as a driver write carries) and reads, on an encoder with a
// card and stored records. The encoder keeps its own limits, and whatever
// state it reaches is one its state file can hold and read back unchanged.
//
// That is checked field by field: every field the reader bounds beyond its
// type (pending reports, the download's next sequence number, the records) is
// within its bound, and the reader and writer give back any state within them
// (fuzz_emulator_state). A JSON dump and parse here would cost a hundred times
// what the frames do, so the work of one input is the parser alone.
#include <cstdint>
#include <vector>

#include "encoder_state.hpp"
#include "exact_buffer.hpp"
#include "virtual_encoder.hpp"

using namespace kelbra::emulator;
using kelbra::fuzz::Input;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const Kind kind = (in.byte() & 1) != 0 ? Kind::d12c : Kind::d12;
  EncoderState state = fresh_state(kind);
  for (std::uint8_t i = 0; i < 3; ++i) {
    Record r{};
    r[1] = i;
    state.records.push_back(r);
  }
  for (;;) {
    const auto written = in.take(1 + in.byte() % kReportBytes);
    if (written.empty()) break;
    // Exactly the bytes written, on the heap: the parser must read no further.
    const std::vector<std::uint8_t> report(written.begin(), written.end());
    receive(state, report);
    for (int reads = in.byte() % 4; reads > 0; --reads) (void)deliver(state);
    KELBRA_FUZZ_CHECK(state.pending.size() <= 2);
    KELBRA_FUZZ_CHECK(state.next_sequence <= kRecordsPerDownload);
    KELBRA_FUZZ_CHECK(state.records.size() <= 3);
  }
  return 0;
}
