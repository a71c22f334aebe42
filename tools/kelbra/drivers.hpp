// The encoder drivers as the tool finds them. On Windows kelbra.exe loads
// d12.dll and d12c.dll only when a command first reaches an encoder (they are
// delay-loaded), so --version, help and kelbra doctor run without them, and a
// command that needs a missing driver says which one and where it was looked
// for. On Linux libkelbra.so.1 needs both at load time. drivers_win32.cpp and
// drivers_posix.cpp find them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kelbra/encoder_kind.hpp"

namespace kelbra::cli {

struct DriverState {
  EncoderKind kind;
  std::string file;  // d12.dll, libd12c.so, ...
  bool loaded = false;
  std::string detail;  // where it was loaded from, or why it could not be
};

// From the start of main: a driver call whose driver cannot be loaded ends
// the process with a sentence saying which (Windows; elsewhere nothing).
void catch_driver_load_failures();
// The driver of kind, loaded if it can be.
DriverState driver_state(EncoderKind kind);
// Both drivers, each loaded if it can be.
std::vector<DriverState> driver_states();
// Where a desk puts the drivers, for a sentence: "beside kelbra.exe", or the
// library folder.
extern const std::string_view kWhereDriversGo;
// Throws Unavailable, with the sentence for the clerk, when kind's driver
// cannot be loaded.
void require_driver(EncoderKind kind);

}  // namespace kelbra::cli
