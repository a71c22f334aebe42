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
  return driver_result_of(update_state(kind_of(encoder_kind), [&](EncoderState& s) -> std::expected<bool, Fault> {
    const auto report = deliver(s);
    if (!report) return std::unexpected(Fault::nothing_to_read);
    std::copy_n(report->begin(), count, buffer);
    return true;
  }));
}

int32_t KELBRA_EMULATOR_CALL kelbra_emulator_driver_write(int32_t encoder_kind, int32_t count, const uint8_t* bytes) {
  if (!valid_transfer(count, bytes)) return KELBRA_EMULATOR_DRIVER_BAD_ARGUMENT;
  return driver_result_of(update_state(kind_of(encoder_kind), [&](EncoderState& s) -> std::expected<bool, Fault> {
    receive(s, std::span(bytes, static_cast<std::size_t>(count)));
    return true;
  }));
}

}  // extern "C"
