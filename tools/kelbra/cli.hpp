// Shared pieces of the kelbra command-line tool.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "desk/config.hpp"
#include "desk/desk.hpp"
#include "desk/journal.hpp"
#include "kelbra/kelbra.hpp"
#include "service/shown_setting.hpp"
#include "util/owner_lock.hpp"

namespace kelbra::cli {

using Json = nlohmann::ordered_json;

// Exit codes: a refused argument (nothing was sent), a device or card failure,
// the encoder (or the service's state folder) held by another program.
inline constexpr int kExitUsage = 2;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitInUse = 3;

// An argument was refused; nothing has reached the encoder.
struct UsageError : std::runtime_error {
  explicit UsageError(const std::string& message, desk::Failure f = desk::Failure::Refused)
      : std::runtime_error(message), failure(f) {}
  desk::Failure failure;  // the desk's name for the refusal, for --json
};

// The encoder or the card failed.
struct DeviceFailure : std::runtime_error {
  explicit DeviceFailure(const Error& e) : std::runtime_error(e.message), code(e.code) {}
  DeviceFailure(const desk::DeskError& e) : std::runtime_error(e.message), code(e.driver_result), desk(e) {}
  std::int32_t code;
  std::optional<desk::DeskError> desk;  // the desk's named failure, for --json
};

// Another program holds the encoder or the state folder; nothing was sent.
struct InUse : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Something the command needs is not installed (the emulator's library).
struct Unavailable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The failure was told already (in the service's own log): exit with code,
// saying nothing more.
struct Reported {
  int code;
};

class ServiceDesk;

// Global options, read by every subcommand's callback; the configuration,
// the journal and the desk are opened on first use, so a command that needs
// none of them (decode, emulator) never fails on them.
struct Context {
  std::string encoder_name = "d12";
  bool encoder_given = false;
  bool json = false;
  std::string trace;  // --trace: "stderr" or a path, started at once
  bool no_verify = false;
  bool direct = false;   // --direct: drive the encoder even when a key service runs
  bool no_wait = false;  // --no-wait: a job that finds no card fails at once
  std::string config_file, journal_file, workstation;
  EncoderKind kind();
  // The encoder, once its driver is found (drivers.hpp).
  Encoder encoder();

  const desk::Config& config();
  // The machine's clock in the hotel's zone ([hotel] time_zone).
  const util::Clock& clock();
  desk::Journal& journal();
  desk::Desk& desk();
  bool verify() { return !no_verify && config().verify; }
  // The command line as parsed, for naming this program to a second one.
  const CLI::App* app = nullptr;
  // The key service of this computer that drives the encoder, whose jobs the
  // card and desk commands then are; nothing with --direct or when none runs.
  ServiceDesk* service();
  // --site if given, else the configuration's.
  SiteCode site(const std::string& option_text);

 private:
  std::optional<desk::Config> config_;
  std::unique_ptr<util::Clock> clock_;
  std::unique_ptr<desk::Journal> journal_;
  std::unique_ptr<desk::Desk> desk_;
  // Held from the first device call to the end of the command.
  std::optional<util::OwnerLock> encoder_lock_;
  void own_encoder(EncoderKind kind);
  std::optional<std::shared_ptr<ServiceDesk>> service_;
  std::unique_ptr<desk::CardWaiter> card_prompt_;
};

// The result of a desk operation; a refusal (nothing written) is a UsageError.
// `refused` names the option a plain refusal is about, when there is one.
template <typename T>
T done(desk::DeskResult<T> r, std::string_view refused = "") {
  if (!r) {
    using desk::Failure;
    const Failure f = r.error().failure;
    if (f == Failure::Refused && !refused.empty())
      throw UsageError(std::string(refused) + " refused: " + r.error().message, f);
    if (f == Failure::InUse) throw InUse(r.error().message);
    if (f == Failure::Refused || f == Failure::UnknownRoom || f == Failure::NoCurrentKey || f == Failure::Config)
      throw UsageError(r.error().message, f);
    throw DeviceFailure(r.error());
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// --since/--until of the journal and the stored records: a date, or a date
// and a time ("2026-12-23", "2026-12-23T14:00").
std::string journal_time(const std::string& option, const std::string& text);

// The one job the CLI runs: actor "cli".
desk::Job cli_job(const std::string& reference = "");

// A value of an option, or a UsageError naming the option and the value.
template <typename T>
T accept(Result<T> r, std::string_view option, std::string_view value) {
  if (!r) throw UsageError(std::string(option) + " \"" + std::string(value) + "\" refused: " + r.error().message);
  return std::move(*r);
}

// The result of an API call. The API refuses a bad argument before anything
// is sent, and says why: a UsageError, naming what was refused (an option).
// Any other failure is the encoder's or the card's: a DeviceFailure.
template <typename T>
T done(Result<T> r, std::string_view refused = "the argument") {
  if (!r && r.error().code == KELBRA_INVALID_ARGUMENT)
    throw UsageError(std::string(refused) + " refused: " + r.error().message);
  if (!r) throw DeviceFailure(r.error());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// Decimal or 0x-prefixed hex, within [min, max].
std::int64_t parse_number(std::string_view option, std::string_view text, std::int64_t min, std::int64_t max);
// Decimal or 0x-prefixed hex of any size (too many digits read as the
// extreme); min and max only word a text that is no number.
std::int64_t parse_whole(std::string_view option, std::string_view text, std::int64_t min, std::int64_t max);
std::uint8_t parse_byte(std::string_view option, std::string_view text);
std::vector<std::uint8_t> parse_bytes(std::string_view option, std::string_view text);

// A date-time option; "now" is the hotel's wall time now.
DateTime date_time(Context& ctx, std::string_view option, const std::string& text);

// Adds an example to a subcommand's help, shown after its options.
void example(CLI::App* sub, std::string_view text);

// Output.
// "a guest card", "an erase card".
std::string with_article(std::string_view noun);
void print_json(const Json& j);
// Control characters and bytes that are not UTF-8 as \xHH: what a person
// typed (or pasted) is echoed in error messages, and must not steer the terminal.
std::string printable(std::string_view text);
void print_explanation(const CardExplanation& e);

void add_card_commands(CLI::App& app, Context& ctx);
void add_device_commands(CLI::App& app, Context& ctx);
void add_emulator_commands(CLI::App& app, Context& ctx);
void add_service_commands(CLI::App& app, Context& ctx);
void add_desk_commands(CLI::App& app, Context& ctx);
void add_web_desk_command(CLI::App& app, Context& ctx);
void add_doctor_command(CLI::App& app, Context& ctx);
// What kelbra config show prints: the file and every value in effect with its origin.
void print_configuration(Context& ctx);
// The hidden kelbra completion bash|zsh|fish.
void add_completion_command(CLI::App& app);

// The key service's sections of file ([service] and its front ends') as
// `config show` prints them; refused (a UsageError) as `kelbra serve` refuses them.
std::vector<service::ShownSetting> service_config(const std::string& file);
// The configuration file the key service reads, as kelbra serve finds it:
// --config (option), or else the first of KELBRA_CONFIG, the
// user's and the system's; empty: none, the defaults. A file named but
// missing, or refused, is a UsageError.
std::string service_config_file(const std::string& option);
// The configuration file found for option, refused as kelbra config show
// refuses it (missing, or a value kelbra serve would not take); "" for none.
std::string checked_config_file(const std::string& option);

// The end of a validity: --end/--until, or --nights after `begin` at the
// hotel's check-out time; exactly one of them.
DateTime validity_end(Context& ctx, const DateTime& begin, const std::string& end, const std::string& nights);

// What a written card is reported with: text, or the one JSON shape.
void print_issued(Context& ctx, const desk::Issued& issued);

// Every option's value type and range in the help instead of TEXT.
void name_value_types(CLI::App& app);

}  // namespace kelbra::cli
