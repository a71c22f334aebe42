// kelbra doctor: what this computer gives the tool, for the first look when
// something does not work: the versions, each encoder driver found or
// missing, and the configuration in effect.
#include <iostream>
#include <string>

#include "cli.hpp"
#include "drivers.hpp"

#ifndef KELBRA_TOOL_VERSION
#define KELBRA_TOOL_VERSION "unknown"
#endif

namespace kelbra::cli {

void add_doctor_command(CLI::App& app, Context& ctx) {
  CLI::App* doctor = app.add_subcommand(
      "doctor", "Say what is found: the versions, the encoder drivers (loaded or missing), the configuration in effect; "
                "exit 1 when something is missing or refused.");
  example(doctor, "kelbra doctor");
  doctor->callback([&ctx] {
    bool healthy = true;
    std::cout << "kelbra " << KELBRA_TOOL_VERSION << ", library " << version() << "\n\nEncoder drivers:\n";
    for (const DriverState& d : driver_states()) {
      healthy = healthy && d.loaded;
      const std::string kind(name_of(d.kind));
      std::cout << "  " << kind << std::string(6 - kind.size(), ' ') << d.file
                << std::string(d.file.size() < 12 ? 12 - d.file.size() : 1, ' ') << (d.loaded ? "loaded from " : "")
                << d.detail << "\n";
    }
    if (!healthy)
      std::cout << "  A missing driver is needed by the commands that use its encoder: put the encoder's drivers "
#ifdef _WIN32
                   "beside kelbra.exe.\n";
#else
                   "in the library folder (the vendor's driver package, or kelbra-emulator).\n";
#endif
    std::cout << "\n";
    try {
      print_configuration(ctx);
    } catch (const UsageError& e) {
      healthy = false;
      std::cout << "Configuration refused: " << printable(e.what()) << "\n";
    }
    if (!healthy) throw Reported{kExitFailure};
  });
}

}  // namespace kelbra::cli
