// The driver side: every read and write is one transaction on the shared
// state, so answers survive between calls and between processes.
#include "driver_entry.h"

#include <algorithm>
#include <span>

#include "state_store.hpp"
#include "virtual_encoder.hpp"

using namespace kelbra::emulator;

namespace {
template <typename T>
std::int32_t driver_result_of(const std::expected<T, Fault>& outcome) {
  return outcome ? 0 : driver_result(outcome.error());
}

// The D12's extra report ahead of an answer: a staged read fault waits for the
// answer itself, since a failure on the extra report would go unnoticed.
bool is_acknowledgement(Kind kind, const Report& r) {
  return kind == Kind::d12 && r[0] == kFrameStart && r[2] == status::kReceived;
}

bool valid_transfer(std::int32_t count, const void* bytes) {
  return bytes != nullptr && count >= 1 && count <= static_cast<std::int32_t>(kReportBytes);
}
}  // namespace

extern "C" {

// Opening succeeds whenever the state can be read.
int32_t KELBRA_EMULATOR_CALL kelbra_emulator_driver_open(int32_t encoder_kind) {
  return driver_result_of(load_state(kind_of(encoder_kind)));
}

int32_t KELBRA_EMULATOR_CALL kelbra_emulator_driver_read(int32_t encoder_kind, int32_t count, uint8_t* buffer) {
  if (!valid_transfer(count, buffer)) return KELBRA_EMULATOR_DRIVER_BAD_ARGUMENT;
  bool fired = false;
  const auto outcome = update_state(kind_of(encoder_kind), [&](EncoderState& s) -> std::expected<bool, Fault> {
    const auto report = deliver(s);
    if (!report) return std::unexpected(Fault::nothing_to_read);
    if (s.faults.fail_next_read && !is_acknowledgement(s.kind, *report)) {
      s.faults.fail_next_read = false;
      fired = true;
      return true;  // the answer is lost with the transfer
    }
    std::copy_n(report->begin(), count, buffer);
    return true;
  });
  if (!outcome) return driver_result(outcome.error());
  return fired ? driver_result(Fault::staged) : 0;
}

int32_t KELBRA_EMULATOR_CALL kelbra_emulator_driver_write(int32_t encoder_kind, int32_t count, const uint8_t* bytes) {
  if (!valid_transfer(count, bytes)) return KELBRA_EMULATOR_DRIVER_BAD_ARGUMENT;
  // A staged write fault fires once: the encoder never sees these bytes.
  bool fired = false;
  const auto outcome = update_state(kind_of(encoder_kind), [&](EncoderState& s) -> std::expected<bool, Fault> {
    if (s.faults.fail_next_write) {
      s.faults.fail_next_write = false;
      fired = true;
    } else {
      receive(s, std::span(bytes, static_cast<std::size_t>(count)));
    }
    return true;
  });
  if (!outcome) return driver_result(outcome.error());
  return fired ? driver_result(Fault::staged) : 0;
}

}  // extern "C"
