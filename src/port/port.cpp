#include "port/port.hpp"

#include "port/driver_abi.h"

namespace kelbra::port {

std::int32_t open(EncoderKind kind) { return kind == EncoderKind::D12 ? IniUsb() : IniUsbKel(); }

std::int32_t write(EncoderKind kind, std::span<const std::uint8_t> bytes) {
  // The drivers take a non-const pointer but only read from it.
  auto* data = const_cast<std::uint8_t*>(bytes.data());
  const auto count = static_cast<std::int32_t>(bytes.size());
  return kind == EncoderKind::D12 ? writePortb(count, data) : writePortKel(count, data);
}

std::int32_t read(EncoderKind kind, std::span<std::uint8_t> buffer) {
  const auto count = static_cast<std::int32_t>(buffer.size());
  return kind == EncoderKind::D12 ? readPortb(count, buffer.data()) : readPortKel(count, buffer.data());
}

}  // namespace kelbra::port
