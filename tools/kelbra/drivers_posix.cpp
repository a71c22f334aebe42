// The encoder drivers on Linux and macOS: libkelbra.so.1 links both, so they
// are loaded before main, and a missing one stops the tool at its start.
#include <dlfcn.h>
#include <link.h>

#include "drivers.hpp"

namespace kelbra::cli {

namespace {
constexpr const char* kFiles[] = {"libd12.so", "libd12c.so"};
}  // namespace

const std::string_view kWhereDriversGo = "in the library folder (the vendor's driver package, or kelbra-emulator)";

DriverState driver_state(EncoderKind kind) {
  DriverState s{kind, kFiles[static_cast<int>(kind)], false, {}};
  // libkelbra.so.1 loaded it already, or the tool would not run.
  void* handle = dlopen(s.file.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!handle) handle = dlopen(s.file.c_str(), RTLD_NOW);
  if (!handle) {
    const char* why = dlerror();
    s.detail = std::string("missing: ") + (why ? why : "not found");
    return s;
  }
  link_map* map = nullptr;
  s.loaded = true;
  s.detail = dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map ? map->l_name : s.file;
  return s;
}

void catch_driver_load_failures() {}

void require_driver(EncoderKind) {}

}  // namespace kelbra::cli
