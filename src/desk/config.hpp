// The desk's configuration: one TOML file, each section read by its own small
// parser (config_sections.cpp), every value's origin kept for `config show`.
//
// Looked for at the first of: --config, KELBRA_CONFIG, the XDG config folder
// (kelbra/kelbra.toml), /etc/kelbra/kelbra.toml; on Windows
// %PROGRAMDATA%\Kelbra\kelbra.toml instead of /etc. No file: the defaults.
// An unknown section or key, a wrong type or an out-of-range value refuses the
// whole file, naming the file, the line and the key (config/section.hpp).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/shown_value.hpp"
#include "desk/error.hpp"
#include "kelbra/kelbra.hpp"
#include "util/clock.hpp"

namespace kelbra::config {
class Section;
}

namespace kelbra::desk {

// A time of day to the minute (the hotel's check-in and check-out).
struct HourMinute {
  int hour = 0, minute = 0;
  std::string text() const;  // "12:00"
  friend bool operator==(const HourMinute&, const HourMinute&) = default;
};

struct Config {
  // [hotel]
  std::optional<SiteCode> site;
  HourMinute check_in{14, 0};
  HourMinute check_out{12, 0};
  // The zone of the hotel's wall clock, which the locks keep: "now", card
  // validity, --nights and check-out are reckoned in it. Default: the machine's.
  util::TimeZone time_zone = util::TimeZone::machine();
  // [desk]
  EncoderKind encoder = EncoderKind::D12;  // the default encoder kind
  std::string workstation;                 // this desk's name in the journal; default: the host name
  bool verify = true;                      // read every card back after writing it
  std::string language;                    // the web desk's language ("de"); empty: the browser's
  // How long a job that finds no card on the encoder waits for one; 0: it
  // writes at once (and the read-back finds no card).
  int card_wait_seconds = 20;
  // [journal]
  std::string journal;  // the database file; default: in config::user_folder(Folder::Data)
  // Retention, in days after an entry was made; 0 keeps for ever. Past
  // guest_name_days the guest's name goes (the card's facts stay), past
  // keep_days the whole entry.
  int guest_name_days = 0;
  int keep_days = 0;
  // [workstations]: name -> encoder kind, for the service and the PMS link
  std::map<std::string, EncoderKind> workstations;
  // [workstations] of another desk PC: name -> that desk's service, whose own
  // encoder runs the workstation's jobs (forwarded over the hotel's broker).
  struct RemoteWorkstation {
    std::string desk;     // the desk's [mqtt] desk name
    std::string encoder;  // that desk's encoder; empty: the desk's default
  };
  std::map<std::string, RemoteWorkstation> remote_workstations;

  // The file the values came from; empty when none was found.
  std::string file;
  // "section.key" -> where its value came from: "kelbra.toml:3", "--site", "default".
  std::map<std::string, std::string> origins;

  std::optional<EncoderKind> encoder_of(const std::string& workstation) const;
  // Records that a command-line option set the value of "section.key".
  void set_by(const std::string& key, const std::string& option) { origins[key] = option; }
  std::string origin(const std::string& key) const;
};

// Where to look; empty strings are not looked at. Filled from the
// environment by from_environment(); tests fill it themselves.
struct ConfigSources {
  std::string option;       // --config
  std::string environment;  // KELBRA_CONFIG
  std::string user;         // $XDG_CONFIG_HOME/kelbra/kelbra.toml or ~/.config/kelbra/kelbra.toml
  std::string system;       // /etc/kelbra/kelbra.toml, %PROGRAMDATA%\Kelbra\kelbra.toml
  static ConfigSources from_environment(std::string option);
};

// The candidates in order; the first that exists is read. A file named by
// --config or KELBRA_CONFIG must exist.
DeskResult<Config> load_config(const ConfigSources& sources);
// Which file that is, unread; "" for none (the defaults).
DeskResult<std::string> find_config_file(const ConfigSources& sources);
// The text of one file, named `file_name` in refusals.
DeskResult<Config> parse_config(std::string_view text, const std::string& file_name);

// One row per section: its name, its keys (none listed: any key, a map), its
// parser, and the lines `config show` prints for it ("key" -> value text).
struct ConfigSection {
  std::string_view name;
  std::span<const std::string_view> keys;
  void (*parse)(const config::Section&, Config&);
  config::SectionValues (*show)(const Config&);
};

std::span<const ConfigSection> config_sections();

// Each value with its key and origin, in the sections' order, for `config show`.
std::vector<config::ShownValue> show_config(const Config& config);

// Parses "hh:mm"; refused with the reason.
std::optional<HourMinute> parse_hour_minute(std::string_view text);

}  // namespace kelbra::desk
