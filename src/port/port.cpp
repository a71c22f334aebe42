#include "port/port.hpp"

#include "port/driver_abi.h"
#include "port/trace.hpp"

namespace kelbra::port {

namespace {

struct Driver {
  std::int32_t(KELBRA_DRIVER_CALL* open)(void);
  std::int32_t(KELBRA_DRIVER_CALL* read)(std::int32_t count, std::uint8_t* buffer);
  std::int32_t(KELBRA_DRIVER_CALL* write)(std::int32_t count, std::uint8_t* bytes);
};

// Indexed by EncoderKind: D12 0, D12C 1.
constexpr Driver kDirect[] = {{IniUsb, readPortb, writePortb}, {IniUsbKel, readPortKel, writePortKel}};

template <EncoderKind K>
struct Traced {
  static constexpr const Driver& direct = kDirect[static_cast<int>(K)];
  static std::int32_t KELBRA_DRIVER_CALL open() {
    const std::int32_t result = direct.open();
    trace::opened(K, result);
    return result;
  }
  static std::int32_t KELBRA_DRIVER_CALL read(std::int32_t count, std::uint8_t* buffer) {
    const std::int32_t result = direct.read(count, buffer);
    trace::read(K, {buffer, static_cast<std::size_t>(count)}, result);
    return result;
  }
  static std::int32_t KELBRA_DRIVER_CALL write(std::int32_t count, std::uint8_t* bytes) {
    const std::int32_t result = direct.write(count, bytes);
    trace::wrote(K, {bytes, static_cast<std::size_t>(count)}, result);
    return result;
  }
};

constexpr Driver kTraced[] = {
    {Traced<EncoderKind::D12>::open, Traced<EncoderKind::D12>::read, Traced<EncoderKind::D12>::write},
    {Traced<EncoderKind::D12C>::open, Traced<EncoderKind::D12C>::read, Traced<EncoderKind::D12C>::write}};

// The drivers the port calls: the direct ones, or (once the trace is on, set
// before the first device call and only read afterwards) the traced ones. A
// table, not a flag, so untraced calls pay no test on the way.
Driver drivers[] = {kDirect[0], kDirect[1]};

const Driver& driver(EncoderKind kind) { return drivers[static_cast<int>(kind)]; }

}  // namespace

void trace_drivers() {
  drivers[0] = kTraced[0];
  drivers[1] = kTraced[1];
}

std::int32_t open(EncoderKind kind) { return driver(kind).open(); }

std::int32_t write(EncoderKind kind, std::span<const std::uint8_t> bytes) {
  // The drivers take a non-const pointer but only read from it.
  auto* data = const_cast<std::uint8_t*>(bytes.data());
  return driver(kind).write(static_cast<std::int32_t>(bytes.size()), data);
}

std::int32_t read(EncoderKind kind, std::span<std::uint8_t> buffer) {
  return driver(kind).read(static_cast<std::int32_t>(buffer.size()), buffer.data());
}

}  // namespace kelbra::port
