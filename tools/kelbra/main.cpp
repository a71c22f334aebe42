// kelbra: issue, read and explain hotel lock cards from a terminal.
//
// Exit codes: 0 done; 1 the encoder or the card failed (the sentence says
// why); 2 an argument was refused, and nothing reached the encoder; 3 the
// encoder is in use by another program (named), and nothing reached it.
#include <iostream>

#include <algorithm>
#include <cctype>
#include <functional>
#include <sstream>

#include "cli.hpp"
#include "drivers.hpp"
#include "emulator_control/emulator_control.hpp"
#include "desk/json.hpp"

#ifndef KELBRA_TOOL_VERSION
#define KELBRA_TOOL_VERSION "unknown"
#endif

namespace kelbra::cli {

namespace {

constexpr std::string_view kDescription =
    "kelbra issues, reads and explains the cards of RF hotel door locks on a D12 or D12C card encoder.\n"
    "Every card kind has its own subcommand with named options; dates are YYYY-MM-DDThh:mm or YYMMDDhhmm.";

// Every subcommand's help, for docs/cli.md.
void help_all(const CLI::App& app, const std::string& path, std::ostream& out) {
  // The formatter itself: App::help() would describe the selected help-all.
  out << "## " << path << "\n\n```\n"
      << app.get_formatter()->make_help(&app, path, CLI::AppFormatMode::Normal) << "```\n\n";
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
    help_all(*sub, path + " " + sub->get_name(), out);
}

// The commands of the manual page kelbra(1): a section per command group
// (as --help lists them), a subsection per command with its help.
void help_man(const CLI::App& app, std::ostream& out) {
  const auto help = [](const CLI::App& sub, const std::string& path) {
    return sub.get_formatter()->make_help(&sub, path, CLI::AppFormatMode::Normal);
  };
  out << "# OPTIONS\n\n```\n" << help(app, "kelbra") << "```\n\n";
  std::vector<std::string> groups;
  const auto shown = app.get_subcommands([](const CLI::App* s) { return !s->get_group().empty(); });
  for (const CLI::App* sub : shown)
    if (std::ranges::find(groups, sub->get_group()) == groups.end()) groups.push_back(sub->get_group());
  for (const std::string& group : groups) {
    // CLI11's name for commands of no group of their own: the encoder's and the tool's.
    std::string title = group == "Subcommands" ? "ENCODER AND TOOL COMMANDS" : group + " COMMANDS";
    std::ranges::transform(title, title.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    out << "# " << title << "\n\n";
    const std::function<void(const CLI::App&, const std::string&)> each = [&](const CLI::App& sub,
                                                                              const std::string& path) {
      out << "## " << path << "\n\n```\n" << help(sub, path) << "```\n\n";
      for (const CLI::App* s : sub.get_subcommands([](const CLI::App* c) { return !c->get_group().empty(); }))
        each(*s, path + " " + s->get_name());
    };
    for (const CLI::App* sub : shown)
      if (sub->get_group() == group) each(*sub, "kelbra " + sub->get_name());
  }
}

void version_command(Context& ctx) {
  if (ctx.json) return print_json({{"tool", KELBRA_TOOL_VERSION}, {"library", version()}});
  std::cout << "kelbra " << KELBRA_TOOL_VERSION << ", library " << version() << "\n";
}

// Levenshtein distance, for "did you mean".
std::size_t distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[b.size()];
}

// The subcommand the parse had reached, and the names valid there.
const CLI::App* reached(const CLI::App& app) {
  const CLI::App* at = &app;
  for (;;) {
    const auto chosen = at->get_subcommands();
    if (chosen.empty()) return at;
    at = chosen.front();
  }
}

std::vector<std::string> names_at(const CLI::App* at, bool options) {
  std::vector<std::string> names;
  for (; at; at = at->get_parent()) {
    if (!options) {
      for (const CLI::App* sub : at->get_subcommands([](const CLI::App*) { return true; }))
        names.push_back(sub->get_name());
      break;  // a subcommand belongs to the level reached
    }
    for (const CLI::Option* o : at->get_options())
      for (const std::string& n : o->get_lnames()) names.push_back("--" + n);
  }
  return names;
}

// "unknown subcommand "gust"; did you mean guest?" for each word the parse did not expect.
// A word right after an unknown option is taken for its value.
std::string did_you_mean(const CLI::App& app, const std::vector<std::string>& words) {
  std::string out;
  bool after_option = false;
  for (const std::string& word : words) {
    const bool value = after_option && !word.starts_with("-");
    after_option = word.starts_with("-") && word.find('=') == std::string::npos;
    if (value) continue;
    const bool option = word.starts_with("-");
    const std::string name = option ? word.substr(0, word.find('=')) : word;
    std::string best;
    std::size_t best_distance = std::max<std::size_t>(2, name.size() / 3) + 1;
    for (const std::string& candidate : names_at(reached(app), option)) {
      const std::size_t d = distance(name, candidate);
      if (d < best_distance) best = candidate, best_distance = d;
    }
    out += std::string("\nkelbra: unknown ") + (option ? "option" : "subcommand") + " \"" + printable(name) + "\"";
    if (!best.empty()) out += "; did you mean " + best + "?";
  }
  return out;
}

// With --json a failure is printed in the one shape too, on standard output.
void json_failure(const Context& ctx, desk::Failure failure, std::int32_t driver_result, const std::string& message) {
  if (ctx.json) print_json(desk::json::error(desk::DeskError{failure, driver_result, message}));
}

int run(int argc, char** argv) {
  Context ctx;
  CLI::App app(std::string(kDescription), "kelbra");
  ctx.app = &app;
  app.require_subcommand(1);
  app.fallthrough();
  app.footer(
      "Example:\n  kelbra emulator reset\n"
      "  kelbra --encoder d12c guest --site 3413624 --lock 0102-0304 --nights 2\n"
      "  kelbra --encoder d12c read\n\n"
      "Configuration: --config, KELBRA_CONFIG, $XDG_CONFIG_HOME/kelbra/kelbra.toml, /etc/kelbra/kelbra.toml\n"
      "(%PROGRAMDATA%\\Kelbra\\kelbra.toml on Windows); kelbra config show prints what is in effect.\n\n"
      "Exit codes: 0 done, 1 the encoder or the card failed, 2 an argument was refused (nothing was sent),\n"
      "3 the encoder is in use by another program, which is named (nothing was sent).");
  app.add_option("--encoder", ctx.encoder_name,
                 "Encoder kind: d12 or d12c; [desk] encoder of the configuration, else d12")
      ->each([&ctx](const std::string&) { ctx.encoder_given = true; });
  app.add_flag("--json", ctx.json, "Machine-readable output (docs/json/*.schema.json)");
  // Started as soon as it is parsed, before the command reaches an encoder.
  app.add_flag("--trace{stderr}", ctx.trace,
               "Log every transfer with the encoder, time-stamped: --trace to stderr, --trace=PATH to a file")
      ->trigger_on_parse()
      ->each([](const std::string& target) {
        if (const auto started = trace_to(target); !started) throw UsageError(started.error().message);
      });
  app.add_option("--config", ctx.config_file, "The configuration file to read instead of looking for one");
  app.add_option("--journal", ctx.journal_file, "The journal database to use instead of the configuration's");
  app.add_option("--workstation", ctx.workstation, "This desk's name in the journal instead of the configuration's");
  app.add_flag("--no-verify", ctx.no_verify, "Write cards without reading them back");
  app.add_flag("--direct", ctx.direct,
               "Drive the encoder from this process even when a key service runs (for when none does)");
  app.add_flag("--no-wait", ctx.no_wait,
               "With no card on the encoder, fail at once instead of waiting [desk] card_wait_seconds for one");
  app.set_version_flag("--version",
                       std::string("kelbra ") + KELBRA_TOOL_VERSION + ", library " + std::string(version()));

  add_card_commands(app, ctx);
  add_device_commands(app, ctx);
  add_emulator_commands(app, ctx);
  add_service_commands(app, ctx);
  add_desk_commands(app, ctx);
  add_web_desk_command(app, ctx);
  add_doctor_command(app, ctx);
  add_completion_command(app);

  CLI::App* ver = app.add_subcommand("version", "Print the tool's and the library's version.");
  example(ver, "kelbra version");
  ver->callback([&ctx] { version_command(ctx); });

  CLI::App* all = app.add_subcommand("help-all", "Print the help of every subcommand (the text of docs/cli.md).");
  example(all, "kelbra help-all > docs/cli.md");
  all->callback([&app] {
    std::cout << "# The kelbra command-line tool\n\nGenerated by `kelbra help-all`; do not edit by hand.\n\n";
    help_all(app, "kelbra", std::cout);
  });

  CLI::App* man = app.add_subcommand("help-man", "Print the commands of the manual page kelbra(1), by group.");
  man->group("");  // for scripts/man_pages.py
  example(man, "kelbra help-man > commands.md");
  man->callback([&app] { help_man(app, std::cout); });

  name_value_types(app);

  try {
    app.parse(argc, argv);
    return 0;
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();  // the help of the subcommand it was asked on
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    std::cout << app.help("", CLI::AppFormatMode::All);
    return 0;
  } catch (const CLI::CallForVersion& e) {
    std::cout << e.what() << "\n";
    return 0;
  } catch (const CLI::ParseError& e) {
    // Words the parse could not place: a mistyped subcommand or option.
    const std::vector<std::string> rest = app.remaining(true);
    const std::string sentence =
        rest.empty() ? printable(e.what()) : did_you_mean(app, rest).substr(std::string_view("\nkelbra: ").size());
    // The parse stopped before it stored --json; a program that asked for JSON still gets it.
    ctx.json = ctx.json || std::find(argv + 1, argv + argc, std::string_view("--json")) != argv + argc;
    std::string one_line = sentence;
    for (std::size_t at; (at = one_line.find("\nkelbra: ")) != std::string::npos;) one_line.replace(at, 9, "; ");
    json_failure(ctx, desk::Failure::Refused, 0, one_line);
    std::cerr << "kelbra: " << sentence << "\nRun with --help for the options.\n";
    return kExitUsage;
  } catch (const UsageError& e) {
    json_failure(ctx, e.failure, 0, e.what());  // a refusal: no driver answered
    std::cerr << "kelbra: " << printable(e.what()) << "\n";
    return kExitUsage;
  } catch (const DeviceFailure& e) {
    const std::string said = emulator::with_emulator_text(e.what(), e.code);
    json_failure(ctx, e.desk ? e.desk->failure : desk::Failure::DeviceFailed, e.code, said);
    std::cerr << "kelbra: " << printable(said) << "\n";
    return kExitFailure;
  } catch (const InUse& e) {
    json_failure(ctx, desk::Failure::InUse, 0, e.what());
    std::cerr << "kelbra: " << printable(e.what()) << "\n";
    return kExitInUse;
  } catch (const Reported& e) {
    return e.code;
  } catch (const Unavailable& e) {
    std::cerr << "kelbra: " << e.what() << "\n";
    return kExitFailure;
  }
}

}  // namespace

}  // namespace kelbra::cli

int main(int argc, char** argv) {
  kelbra::cli::catch_driver_load_failures();
  return kelbra::cli::run(argc, argv);
}
