// The encoder drivers on Windows: delay-loaded, found at their first call
// beside kelbra.exe (or on the PATH), and checked before a command needs one.
#include <windows.h>
// delayimp.h's hook, from mingw-w64's delay-load helper.
#include <delayimp.h>

#include <cstdio>

#include "cli.hpp"
#include "drivers.hpp"
#include "util/platform.hpp"

namespace kelbra::cli {

namespace {

constexpr const char* kFiles[] = {"d12.dll", "d12c.dll"};

// A driver call that got past require_driver (none should): the process
// cannot go on without the function, so it says why and ends, rather than
// ending with an exception nobody explains.
FARPROC WINAPI delay_load_failed(unsigned reason, PDelayLoadInfo info) {
  if (reason == dliFailLoadLib || reason == dliFailGetProc) {
    std::fprintf(stderr,
                 "kelbra: the encoder driver %s could not be loaded (Windows error %lu): put the encoder's drivers "
                 "beside kelbra.exe; kelbra doctor says which are missing\n",
                 info && info->szDll ? info->szDll : "?", static_cast<unsigned long>(info ? info->dwLastError : 0));
    std::fflush(stderr);
    ExitProcess(static_cast<UINT>(kExitFailure));
  }
  return nullptr;
}

}  // namespace

const std::string_view kWhereDriversGo = "beside kelbra.exe";

DriverState driver_state(EncoderKind kind) {
  DriverState s{kind, kFiles[static_cast<int>(kind)], false, {}};
  // The search the delay-load helper makes: the program's folder first, then
  // the system's folders and the PATH.
  HMODULE module = LoadLibraryA(s.file.c_str());
  if (!module) {
    const DWORD error = GetLastError();
    const auto folder = util::program_folder();
    s.detail = "missing: not beside kelbra.exe (" + (folder ? folder->string() : std::string("?")) +
               ") nor on the PATH (Windows error " + std::to_string(error) + ")";
    return s;
  }
  char path[MAX_PATH];
  const DWORD n = GetModuleFileNameA(module, path, MAX_PATH);
  s.loaded = true;
  s.detail = std::string(path, n);
  return s;
}

void catch_driver_load_failures() { __pfnDliFailureHook2 = delay_load_failed; }

void require_driver(EncoderKind kind) {
  const DriverState s = driver_state(kind);
  if (!s.loaded)
    throw Unavailable("The " + std::string(name_of(kind)) + " encoder's driver " + s.file + " is " + s.detail +
                      ". Put the encoder's drivers " + std::string(kWhereDriversGo) +
                      " (kelbra doctor lists what is found).");
}

}  // namespace kelbra::cli
