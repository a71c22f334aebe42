#include "emulator_control/emulator_control.hpp"

#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace kelbra::emulator {

#ifdef _WIN32
const char* const kLibraryName = "kelbra_emulator.dll";
#else
const char* const kLibraryName = "libkelbra_emulator.so.1";
#endif

namespace {

// Opens the library (the loader's own search: beside the program, then the
// system's folders) and finds one symbol; both report failure as text.
class Library {
 public:
  // Returns an empty string on success, otherwise the loader's reason.
  std::string open() {
#ifdef _WIN32
    handle_ = LoadLibraryA(kLibraryName);
    if (handle_ == nullptr) return "Windows error " + std::to_string(GetLastError());
#else
    // RTLD_NOW resolves the library's undefined functions here, so a gap shows as an error text
    // and not at a later call. RTLD_LOCAL keeps its symbols from satisfying other libraries'
    // lookups.
    handle_ = dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) return dlerror();
#endif
    return {};
  }

  // Call only after open() has succeeded. A symbol the library lacks comes back as null.
  void* find(const char* name) const {
#ifdef _WIN32
    return reinterpret_cast<void*>(GetProcAddress(handle_, name));
#else
    return dlsym(handle_, name);
#endif
  }

 private:
#ifdef _WIN32
  HMODULE handle_ = nullptr;
#else
  void* handle_ = nullptr;
#endif
};

// F is deduced from the slot, so the cast takes its signature from Control. A name not found is
// added to the comma-separated list in missing.
template <typename F>
void bind(const Library& library, const char* name, F& slot, std::string& missing) {
  slot = reinterpret_cast<F>(library.find(name));
  if (slot == nullptr) missing += (missing.empty() ? "" : ", ") + std::string(name);
}

std::expected<const Control*, std::string> load() {
  static Control controls{};
  // Never unloaded: the drivers in this process may be the emulator's too.
  static Library library;
  const std::string why =
      "The emulated encoder is not installed here (" + std::string(kLibraryName) + " could not be loaded";
#ifdef _WIN32
  const std::string install = "put the files of the kit's emulator folder beside kelbra.exe";
#else
  const std::string install = "install the kelbra-emulator package";
#endif
  if (const std::string error = library.open(); !error.empty())
    return std::unexpected(why + ": " + error + "). To use it, " + install +
                           "; a desk with the vendor's drivers needs no emulator.");
  std::string missing;
  Control& c = controls;
  bind(library, "kelbra_emulator_reset", c.reset, missing);
  bind(library, "kelbra_emulator_place_card", c.place_card, missing);
  bind(library, "kelbra_emulator_remove_card", c.remove_card, missing);
  bind(library, "kelbra_emulator_add_record", c.add_record, missing);
  bind(library, "kelbra_emulator_add_records", c.add_records, missing);
  bind(library, "kelbra_emulator_set_rid", c.set_rid, missing);
  bind(library, "kelbra_emulator_set_t5557_id", c.set_t5557_id, missing);
  bind(library, "kelbra_emulator_stage_faults", c.stage_faults, missing);
  bind(library, "kelbra_emulator_state_json", c.state_json, missing);
  bind(library, "kelbra_emulator_state_path", c.state_path, missing);
  bind(library, "kelbra_emulator_result_text", c.result_text, missing);
  if (!missing.empty())
    return std::unexpected("The emulated encoder's library " + std::string(kLibraryName) +
                           " is of another version: it lacks " + missing +
                           ". Install the emulator of the same "
                           "version as the tool.");
  return &controls;
}

}  // namespace

std::expected<const Control*, std::string> control() {
  // Initialised once, even with several threads calling. A failure is kept as well: an emulator
  // installed afterwards is found only by a new process.
  static const std::expected<const Control*, std::string> loaded = load();
  return loaded;
}

namespace {

#ifdef _WIN32
constexpr const char* kDriverFiles[] = {"d12.dll", "d12c.dll"};

// Whether the module names dll among the ones it imports.
bool imports(HMODULE module, const char* dll) {
  const auto* base = reinterpret_cast<const BYTE*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& table = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (table.VirtualAddress == 0) return false;
  for (auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + table.VirtualAddress); d->Name != 0; ++d)
    if (lstrcmpiA(reinterpret_cast<const char*>(base + d->Name), dll) == 0) return true;
  return false;
}
#else
constexpr const char* kDriverFiles[] = {"libd12.so", "libd12c.so"};
#endif

// The emulator's function of that name, reached through the driver this
// process has loaded for encoder_kind (0 d12, 1 d12c): nothing when that
// driver is a vendor's (which links no emulator) or not loaded. Nothing is
// loaded to find out.
void* emulator_function(std::int32_t encoder_kind, const char* name) {
  if (encoder_kind < 0 || encoder_kind > 1) return nullptr;
#ifdef _WIN32
  const HMODULE driver = GetModuleHandleA(kDriverFiles[encoder_kind]);
  if (driver == nullptr || !imports(driver, kLibraryName)) return nullptr;
  const HMODULE emulator = GetModuleHandleA(kLibraryName);
  return emulator ? reinterpret_cast<void*>(GetProcAddress(emulator, name)) : nullptr;
#else
  void* driver = dlopen(kDriverFiles[encoder_kind], RTLD_LAZY | RTLD_NOLOAD);
  if (driver == nullptr) return nullptr;
  // A handle's lookup covers the driver and what it links, nothing else.
  void* function = dlsym(driver, name);
  dlclose(driver);  // the reference RTLD_NOLOAD took; the driver stays loaded
  return function;
#endif
}

}  // namespace

bool drivers_are_emulated() {
  for (const std::int32_t kind : {0, 1})
    if (emulator_function(kind, "kelbra_emulator_result_text")) return true;
  return false;
}

std::string with_emulator_text(const std::string& message, std::int32_t driver_result) {
  if (driver_result < KELBRA_EMULATOR_DRIVER_NOTHING_TO_READ || driver_result > KELBRA_EMULATOR_DRIVER_STAGED_FAULT)
    return message;
  // Said once: a failure the key service explained already comes back with it.
  constexpr std::string_view kSaid = " (emulated encoder: ";
  if (message.find(kSaid) != std::string::npos) return message;
  if (!drivers_are_emulated()) return message;  // a real driver's result, whatever its number
  const auto emulator = control();
  if (!emulator) return message;
  return message + std::string(kSaid) + (*emulator)->result_text(driver_result) + ")";
}

std::optional<std::string> emulated_state(std::int32_t encoder_kind) {
  const auto state_path = reinterpret_cast<decltype(&kelbra_emulator_state_path)>(
      emulator_function(encoder_kind, "kelbra_emulator_state_path"));
  if (!state_path) return std::nullopt;
  // It answers the size the path needs, its end included.
  char path[4096];
  const std::int32_t needed = state_path(encoder_kind, path, sizeof path);
  if (needed <= 0 || needed > static_cast<std::int32_t>(sizeof path)) return std::string("(its state file is unknown)");
  return std::string(path, static_cast<std::size_t>(needed - 1));
}

}  // namespace kelbra::emulator
