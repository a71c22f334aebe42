// Finding the encoder drivers at run time (see drivers.hpp).
#include "drivers.hpp"

#include <cstdio>
#include <cstdlib>

#include "cli.hpp"

#ifdef _WIN32
#include <windows.h>
// delayimp.h's hook, from mingw-w64's delay-load helper.
#include <delayimp.h>
#else
#include <dlfcn.h>
#include <link.h>
#endif

namespace kelbra::cli {

namespace {

#ifdef _WIN32
constexpr const char* kFiles[] = {"d12.dll", "d12c.dll"};

std::string exe_folder() {
  char path[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string s(path, n);
  return s.substr(0, s.find_last_of("\\/"));
}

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
#else
constexpr const char* kFiles[] = {"libd12.so", "libd12c.so"};
#endif

DriverState state_of(EncoderKind kind) {
  DriverState s{kind, kFiles[static_cast<int>(kind)], false, {}};
#ifdef _WIN32
  // The search the delay-load helper makes: the program's folder first, then
  // the system's folders and the PATH.
  HMODULE module = LoadLibraryA(s.file.c_str());
  if (!module) {
    s.detail = "missing: not beside kelbra.exe (" + exe_folder() + ") nor on the PATH (Windows error " +
               std::to_string(GetLastError()) + ")";
    return s;
  }
  char path[MAX_PATH];
  const DWORD n = GetModuleFileNameA(module, path, MAX_PATH);
  s.loaded = true;
  s.detail = std::string(path, n);
#else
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
#endif
  return s;
}

}  // namespace

void catch_driver_load_failures() {
#ifdef _WIN32
  __pfnDliFailureHook2 = delay_load_failed;
#endif
}

std::vector<DriverState> driver_states() { return {state_of(EncoderKind::D12), state_of(EncoderKind::D12C)}; }

void require_driver(EncoderKind kind) {
#ifdef _WIN32
  const DriverState s = state_of(kind);
  if (!s.loaded)
    throw Unavailable("The " + std::string(name_of(kind)) + " encoder's driver " + s.file + " is " + s.detail +
                      ". Put the encoder's drivers beside kelbra.exe (kelbra doctor lists what is found).");
#else
  (void)kind;
#endif
}

}  // namespace kelbra::cli
