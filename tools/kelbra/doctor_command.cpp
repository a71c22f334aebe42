// kelbra doctor: what this computer gives the tool, for the first look when
// something does not work: the versions, each encoder driver found or
// missing (the emulator's or a vendor's), whether each encoder answers and
// who holds it, the encoder devices' permissions, and the configuration in
// effect.
#include <fstream>
#include <iostream>
#include <regex>
#include <set>
#include <string>

#include "cli.hpp"
#include "desk/owner.hpp"
#include "drivers.hpp"
#include "service_desk.hpp"

#ifndef _WIN32
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#ifndef KELBRA_TOOL_VERSION
#define KELBRA_TOOL_VERSION "unknown"
#endif

namespace kelbra::cli {

namespace {

std::string padded(const std::string& text, std::size_t width) {
  return text + std::string(text.size() < width ? width - text.size() : 1, ' ');
}

// Whether the encoder answers (its RID), unless another program holds it:
// the doctor asks only an encoder nobody uses, holding it while it asks.
bool report_encoder(EncoderKind kind, bool driver_loaded) {
  const std::string kind_name(name_of(kind));
  const desk::EncoderLockPlace where = desk::encoder_lock_place(kind);
  std::cout << "  " << padded(kind_name, 6);
  if (!driver_loaded) {
    std::cout << "not asked: its driver is missing\n";
    return false;
  }
  auto lock = desk::own_encoder(kind, "kelbra doctor");
  if (!lock) {
    std::cout << (lock.error().failure == desk::Failure::InUse ? "not asked: " : "not asked; ") << lock.error().message
              << "\n";
    std::cout << "        lock " << where.place.file.string() << "\n";
    return lock.error().failure == desk::Failure::InUse;
  }
  const auto rid = Encoder(kind).read_rid();
  if (rid)
    std::cout << "answers (RID " << hex_text(std::span(rid->data(), std::min<std::size_t>(rid->size(), 7)).subspan(3))
              << "); free, nobody else holds it\n";
  else
    std::cout << "does not answer: " << printable(rid.error().message)
              << "; check that it is plugged in and that this account may use it (below)\n";
  std::cout << "        lock " << where.place.file.string() << "\n";
  return rid.has_value();
}

#ifndef _WIN32
std::string owner_of(const struct stat& st) {
  const passwd* u = ::getpwuid(st.st_uid);
  const group* g = ::getgrgid(st.st_gid);
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return std::string(mode) + " " + (u ? u->pw_name : std::to_string(st.st_uid)) + ":" +
         (g ? g->gr_name : std::to_string(st.st_gid));
}

std::string read_line(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// The USB ids the udev rules name for the encoders (packaging/udev), and the
// devices of those ids plugged in now, with their permissions.
void report_devices() {
  static const std::regex kIds(R"re(ATTRS\{idVendor\}=="([0-9a-fA-F]{4})".*ATTRS\{idProduct\}=="([0-9a-fA-F]{4})")re");
  std::set<std::pair<std::string, std::string>> ids;
  std::vector<std::string> rules;
  for (const char* folder : {"/etc/udev/rules.d", "/usr/lib/udev/rules.d", "/lib/udev/rules.d"}) {
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(folder, ec)) {
      if (f.path().filename().string().find("kelbra") == std::string::npos) continue;
      rules.push_back(f.path().string());
      std::ifstream in(f.path());
      for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (!line.starts_with("#") && std::regex_search(line, m, kIds)) ids.insert({m[1], m[2]});
      }
    }
  }
  if (rules.empty()) {
    std::cout << "  No udev rule for the encoders: fill in packaging/udev/60-kelbra-encoder.rules with the USB ids of "
                 "the vendor's documentation and install it in /etc/udev/rules.d (docs/operations.md).\n";
    return;
  }
  for (const std::string& r : rules) std::cout << "  rule " << r << "\n";
  std::size_t found = 0;
  std::error_code ec;
  for (const auto& d : std::filesystem::directory_iterator("/sys/bus/usb/devices", ec)) {
    const std::string vendor = read_line(d.path() / "idVendor"), product = read_line(d.path() / "idProduct");
    if (vendor.empty() || !ids.contains({vendor, product})) continue;
    ++found;
    const std::string bus = read_line(d.path() / "busnum"), dev = read_line(d.path() / "devnum");
    char node[64];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", std::atoi(bus.c_str()), std::atoi(dev.c_str()));
    struct stat st{};
    std::cout << "  device " << vendor << ":" << product << " " << node;
    if (::stat(node, &st) != 0) {
      std::cout << ": no device file\n";
      continue;
    }
    std::cout << "  " << owner_of(st)
              << (::access(node, R_OK | W_OK) == 0 ? "  this account may use it\n"
                                                   : "  this account may not use it: add it to the device's group "
                                                     "(usermod -aG kelbra NAME), then log in again\n");
  }
  if (found == 0) std::cout << "  No encoder of the rules' USB ids is plugged in.\n";
}
#endif

}  // namespace

void add_doctor_command(CLI::App& app, Context& ctx) {
  CLI::App* doctor = app.add_subcommand(
      "doctor",
      "Say what is found: the versions, the encoder drivers (loaded or missing), whether each encoder "
      "answers and who holds it, the devices' permissions, the configuration in effect; exit 1 when "
      "something is missing or refused.");
  example(doctor, "kelbra doctor");
  doctor->callback([&ctx] {
    bool healthy = true;
    std::cout << "kelbra " << KELBRA_TOOL_VERSION << ", library " << version() << "\n\nEncoder drivers:\n";
    const std::vector<DriverState> drivers = driver_states();
    bool emulated = false;
    for (const DriverState& d : drivers) {
      healthy = healthy && d.loaded;
      const std::string kind(name_of(d.kind));
      std::cout << "  " << padded(kind, 6) << padded(d.file, 12) << (d.loaded ? "loaded from " : "") << d.detail;
      if (d.loaded) {
        const auto state = desk::encoder_lock_place(d.kind).emulated;
        emulated = emulated || state.has_value();
        std::cout << (state ? " (the emulated encoder, state " + *state + ")" : std::string(" (a vendor's driver)"));
      }
      std::cout << "\n";
    }
    if (!healthy)
      std::cout << "  A missing driver is needed by the commands that use its encoder: put the encoder's drivers "
                << kWhereDriversGo << ".\n";
    std::cout << "\nEncoders:\n";
    std::optional<EncoderKind> configured;
    try {
      configured = ctx.kind();
    } catch (const UsageError&) {
    }
    for (const DriverState& d : drivers)
      if (!report_encoder(d.kind, d.loaded) && configured == d.kind) healthy = false;
#ifndef _WIN32
    std::cout << "\nDevices:\n";
    if (emulated)
      std::cout << "  The emulated encoder needs no device.\n";
    else
      report_devices();
#endif
    std::cout << "\nKey service:\n";
    try {
      std::cout << "  " << printable(ServiceDesk::describe_local_channel(ctx.config_file)) << "\n";
    } catch (const UsageError& e) {
      std::cout << "  not asked: " << printable(e.what()) << "\n";
    }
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
