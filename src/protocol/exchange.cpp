#include "protocol/exchange.hpp"

#include <span>

namespace kelbra::protocol {

std::int32_t exchange(EncoderKind kind, const RawReport& request, const ExchangeTiming& t, RawReport& answer) {
  if (const std::int32_t w = port::write(kind, std::span(request).first(t.write_count)); w != 0) return w;
  answer = filled_report();
  if (kind == EncoderKind::D12 && t.d12_wait_ms) {
    // The D12 encoder sends one report ahead of the answer; its result never
    // ends the exchange.
    (void)port::read(kind, answer);
    port::wait_ms(*t.d12_wait_ms);
  }
  if (t.common_wait_ms != 0) port::wait_ms(t.common_wait_ms);
  return port::read(kind, answer);
}

std::int32_t send(EncoderKind kind, const RawReport& request) { return port::write(kind, request); }

}  // namespace kelbra::protocol
