// Shared pieces of the kelbra command-line tool.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

#include "kelbra/kelbra.hpp"

namespace kelbra::cli {

using Json = nlohmann::ordered_json;

// Exit codes: a refused argument (nothing was sent), a device or card failure.
inline constexpr int kExitUsage = 2;
inline constexpr int kExitFailure = 1;

// An argument was refused; nothing has reached the encoder.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The encoder or the card failed.
struct DeviceFailure : std::runtime_error {
  explicit DeviceFailure(const Error& e) : std::runtime_error(e.message), code(e.code) {}
  std::int32_t code;
};

// Something the command needs is not installed (the emulator's library).
struct Unavailable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Global options, read by every subcommand's callback.
struct Context {
  std::string encoder_name = "d12";
  bool encoder_given = false;
  bool json = false;
  std::string trace;  // --trace: "stderr" or a path, started at once
  EncoderKind kind() const;
  Encoder encoder() const { return Encoder(kind()); }
};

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
std::uint8_t parse_byte(std::string_view option, std::string_view text);
std::vector<std::uint8_t> parse_bytes(std::string_view option, std::string_view text);

// A date-time option; "now" is the local time.
DateTime date_time(std::string_view option, const std::string& text);

// Adds an example to a subcommand's help, shown after its options.
void example(CLI::App* sub, std::string_view text);

// Output.
// "a guest card", "an erase card".
std::string with_article(std::string_view noun);
void print_json(const Json& j);
// Control characters and bytes that are not UTF-8 as \xHH: what a person
// typed (or pasted) is echoed in error messages, and must not steer the terminal.
std::string printable(std::string_view text);
Json explanation_json(const CardExplanation& e);
void print_explanation(const CardExplanation& e);

void add_card_commands(CLI::App& app, Context& ctx);
void add_device_commands(CLI::App& app, Context& ctx);
void add_emulator_commands(CLI::App& app, Context& ctx);
void add_service_commands(CLI::App& app, Context& ctx);

}  // namespace kelbra::cli
