/*
 * Answers driver traffic from memory: on_write keeps the latest command and card image, and
 * on_read builds its report from them. Both work on one static object, so a read answers whichever
 * command was written last. A caller zeroes the counters through the reference that echo_counters
 * returns.
 */
#include "echo_encoder.hpp"

#include <array>
#include <cstring>

#include "port/port.hpp"

namespace kelbra::bench {
namespace {

struct Echo {
  std::array<std::uint8_t, 20> image{};
  std::uint8_t command = 0;
  EchoCounters counters;
} echo;

constexpr std::uint8_t kWriteCard = 0xEC;
constexpr std::uint8_t kReadCard = 0xE4;

std::int32_t on_write(const std::uint8_t* bytes, std::int32_t count) {
  ++echo.counters.transfers;
  if (count < 3) return 0;
  echo.command = bytes[2];
  // The image's 20 bytes follow 3 leading ones, hence 23; a shorter write leaves the previous
  // image in place.
  if (echo.command == kWriteCard && count >= 23) std::memcpy(echo.image.data(), bytes + 3, echo.image.size());
  return 0;
}

std::int32_t on_read(std::uint8_t* buffer, std::int32_t count) {
  ++echo.counters.transfers;
  // The buffer must hold at least 32 bytes whatever count says, since the serial ends at 28 + 4.
  std::memset(buffer, 0xCC, static_cast<std::size_t>(count));
  buffer[0] = 0xAA;
  buffer[1] = echo.command;
  buffer[2] = 0x01;  // a card was read
  if (echo.command == kReadCard) std::memcpy(buffer + 3, echo.image.data(), echo.image.size());
  const std::uint8_t serial[] = {0x11, 0x22, 0x33, 0x44};
  std::memcpy(buffer + 28, serial, sizeof serial);
  return 0;
}

}  // namespace

EchoCounters& echo_counters() { return echo.counters; }

}  // namespace kelbra::bench

namespace kelbra::port {
void wait_ms(std::uint32_t ms) { bench::echo_counters().waited_ms += ms; }
}  // namespace kelbra::port

#include "driver_functions.hpp"
