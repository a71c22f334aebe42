// kelbra serve, kelbra token, kelbra service: the key service from the
// command line (docs/service.md).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <mutex>

#include "cli.hpp"
#include "desk/config.hpp"
#include "desk/owner.hpp"
#include "drivers.hpp"
#include "service/service.hpp"
#include "service_host.hpp"
#include "service_log.hpp"
#include "systemd_notify.hpp"
#include "util/platform.hpp"

namespace kelbra::cli {

namespace svc = kelbra::service;

namespace {

// Turns the serve, token and service command lines into work on the key service, its token file
// and the Windows service installer. The callbacks share their ServeOptions with the parser that
// fills them, and settings_of lays those options over the [service] section, so serve and the
// token commands meet at one token file when both get the same --config and --state-dir. serve
// builds upward from executor and journal to job service, server and front ends, blocks until a
// stop is requested, then shuts them down in a fixed order. Refused settings end a command with a
// UsageError.
struct ServeOptions {
  std::string config;
  std::string state_dir;
  // Negative means not given, because 0 is a real choice: --port 0 overrides the file and asks for
  // a free port.
  int port = -1;
  bool emulator = false;
  bool windows_service = false;
};

// The configuration `kelbra serve` runs with: the file found for --config,
// every section parsed, and the command line's overrides.
svc::Configuration configuration_of(const ServeOptions& o) {
  auto c = svc::Configuration::find(o.config);
  if (!c) throw UsageError(c.error(), desk::Failure::Config);
  if (!o.state_dir.empty()) c->service.state_dir = o.state_dir;
  if (o.port >= 0) c->service.port = static_cast<std::uint16_t>(o.port);
  if (o.emulator) c->service.emulator = true;
  return std::move(*c);
}

// [service] alone, for the token commands: where the tokens are.
svc::ServiceSettings settings_of(const ServeOptions& o) {
  auto s = svc::load_service_settings(service_config_file(o.config));
  if (!s) throw UsageError(s.error(), desk::Failure::Config);
  if (!o.state_dir.empty()) s->state_dir = o.state_dir;
  return *s;
}

// The parser keeps references to these fields and fills them later, so o must outlive this call;
// the callers hold it in a shared_ptr that their callbacks capture.
void config_options(CLI::App* sub, ServeOptions& o) {
  sub->add_option("--config", o.config, "Configuration file (TOML); its [service] section (docs/service.md)");
  sub->add_option("--state-dir", o.state_dir, "Folder of the tokens and the job journal (overrides service.state_dir)");
}

// An address of service.listen that is not on this computer yet (a network
// still coming up at boot) is tried again for this long.
constexpr auto kListenWait = std::chrono::seconds(60);
constexpr auto kListenRetry = std::chrono::seconds(2);

// Waits before the listeners are tried again (an address not up yet);
// false when a stop came meanwhile. Past kListenWait the start fails.
svc::Service::ListenRetry listen_retry(StopRequest& stop, const svc::Log& log) {
  const auto deadline = std::chrono::steady_clock::now() + kListenWait;
  auto woken = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  stop.when_requested([woken](const std::string&) {
    const std::lock_guard lock(woken->first);
    woken->second.notify_all();
  });
  return [deadline, woken, &stop, log, said = false](const std::string& why) mutable {
    if (std::chrono::steady_clock::now() >= deadline) throw UsageError(why);
    if (!said)
      log("warning: " + why + "; trying again every " + std::to_string(kListenRetry.count()) + " s for up to " +
          std::to_string(kListenWait.count()) + " s (the network may still be coming up)");
    said = true;
    std::unique_lock lock(woken->first);
    return !woken->second.wait_for(lock, kListenRetry, [&stop] { return stop.requested().has_value(); });
  };
}

// What one running service owns: its state folder (one service per folder)
// and each of its encoders, for as long as it runs. A second program is
// refused at once, with this one named.
struct Owned {
  std::optional<util::OwnerLock> state;
  std::vector<util::OwnerLock> encoders;
};

Owned own_service(const svc::ServiceSettings& settings, const svc::Log& log) {
  const auto take = [](desk::DeskResult<util::OwnerLock> r) {
    if (!r && r.error().failure == desk::Failure::InUse) throw InUse(r.error().message);
    if (!r) throw UsageError(r.error().message, r.error().failure);
    return std::move(*r);
  };
  Owned owned;
  std::error_code ec;
  std::filesystem::create_directories(settings.state_dir, ec);
  owned.state.emplace(take(desk::own_state_folder(settings.state_dir, "kelbra serve")));
  std::vector<EncoderKind> kinds;
  for (const svc::EncoderConfig& e : settings.encoders)
    if (std::ranges::find(kinds, e.kind) == kinds.end()) kinds.push_back(e.kind);
  for (const EncoderKind kind : kinds) {
    owned.encoders.push_back(take(desk::own_encoder(kind, "kelbra serve")));
    log("holding the " + desk::label_of(kind) + " encoder (" + owned.encoders.back().place().file.string() + ")");
  }
  return owned;
}

int serve_logged(const ServeOptions& o, const ServiceHost& host, ServiceLog& service_log) {
  const svc::Log log = service_log.sink();
  // From here on a signal, like the service manager's control, is a request
  // to stop; one during start-up stops the service before it listens.
  const ServeSignals signals(host.stop, host.reload, log);
  host.stop.when_requested([log](const std::string& by) { log("asked to stop (" + by + ")"); });
  log("starting");
  // Browsers, desks and the PMS at once soon reach the usual soft limit (1024).
  if (const auto warning = util::raise_open_file_limit()) log("warning: " + *warning);
  svc::Configuration config = configuration_of(o);
  if (o.windows_service) service_log.add_file(config.service.state_dir / "kelbra.log");
  // Each encoder's driver, before anything listens (kelbra.exe finds them only now).
  for (const svc::EncoderConfig& e : config.service.encoders) require_driver(e.kind);
  // Before any journal is opened: a second service stops here, having touched nothing.
  const Owned owned = own_service(config.service, log);
  auto service = svc::Service::open(std::move(config), svc::ExecutorChoice::Desk, log);
  if (!service) throw UsageError(service.error());
  if (host.stop.requested()) {
    log("not listening: the stop came during start-up");
  } else if (const auto started = (*service)->start(listen_retry(host.stop, log)); !started) {
    throw UsageError(started.error());
  } else if (!*started) {
    log("not listening: the stop came during start-up");
  } else {
    const svc::ServiceSettings& settings = (*service)->settings();
    log("ready: state in " + settings.state_dir.string() + ", journal " + (*service)->journal_path());
    host.stop.when_requested([&s = **service](const std::string&) { s.request_stop(); });
    // SIGHUP, systemctl reload, kelbra service reload: from now until the stop.
    host.reload.take([&s = **service, log](const std::string& by) {
      log("reload asked (" + by + ")");
      s.reload(by);
    });
    host.running("ready");
    (*service)->wait_for_stop();
    host.reload.take({});
  }
  log("stopping: the running jobs finish, new ones are refused");
  host.stopping("stopping: the running jobs finish");
  (*service)->stop();
  log("stopped");
  return 0;
}

// Under a service manager the reason a start failed goes to its log too,
// with its level: nobody reads the service's standard error on Windows.
int serve(const ServeOptions& o, const ServiceHost& host) {
  const bool journal = !o.windows_service && stderr_is_journal();
  ServiceLog service_log(journal, o.windows_service);
  try {
    return serve_logged(o, host, service_log);
  } catch (const std::exception& e) {
    if (journal || o.windows_service) {
      service_log.sink()(std::string("error: not started: ") + e.what());
      if (journal)
        throw Reported{dynamic_cast<const UsageError*>(&e) ? kExitUsage
                       : dynamic_cast<const InUse*>(&e)    ? kExitInUse
                                                           : kExitFailure};
    }
    throw;
  }
}

// kelbra serve from a terminal or from systemd, which is told when it is
// ready and when it stops (Type=notify), and pinged for its watchdog.
int serve_here(const ServeOptions& o) {
  SystemdNotifier notifier;
  ServiceHost host;
  host.on_running = [&notifier](const std::string& status) { notifier.ready(status); };
  host.on_stopping = [&notifier](const std::string& status) { notifier.stopping(status); };
  return serve(o, host);
}

}  // namespace

std::string service_config_file(const std::string& option) {
  if (!option.empty()) return option;
  const auto c = desk::load_config(desk::ConfigSources::from_environment(option));
  if (!c) throw UsageError(c.error().message, c.error().failure);
  return c->file;
}

std::string checked_config_file(const std::string& option) {
  const auto c = svc::Configuration::find(option);
  if (!c) throw UsageError(c.error(), desk::Failure::Config);
  return c->file.string();
}

std::vector<svc::ShownSetting> service_config(const std::string& file) {
  const auto c = svc::Configuration::read(file);
  if (!c) throw UsageError(c.error(), desk::Failure::Config);
  return c->shown();
}

void add_service_commands(CLI::App& app, Context&) {
  auto o = std::make_shared<ServeOptions>();
  CLI::App* serve_cmd = app.add_subcommand(
      "serve", "Run the key service: a job queue per encoder behind a local HTTP and WebSocket API (docs/service.md).");
  serve_cmd->group("Service");
  config_options(serve_cmd, *o);
  serve_cmd->add_option("--port", o->port, "TCP port, 0 to 65535 (overrides service.port; 0 picks a free one)")
      ->check(CLI::Range(0, 65535).description(""));
  serve_cmd->add_flag("--emulator", o->emulator, "Serve the emulated encoder's controls (/v1/emulator/...)");
#ifdef _WIN32
  serve_cmd->add_flag("--windows-service", o->windows_service, "Run under the Windows service manager")->group("");
#endif
  example(serve_cmd, "kelbra serve --config /etc/kelbra/kelbra.toml");
  serve_cmd->callback([o] {
    const int rc = o->windows_service ? run_as_windows_service([o](const ServiceHost& h) { return serve(*o, h); })
                                      : serve_here(*o);
    if (rc != 0) throw DeviceFailure(Error{rc, "the service stopped with an error"});
  });

  CLI::App* token = app.add_subcommand("token", "Make, revoke and list the service's bearer tokens.");
  token->group("Service");
  token->require_subcommand(1);
  example(token, "kelbra token add pms");
  auto name = std::make_shared<std::string>();
  auto role = std::make_shared<std::string>("clerk");
  auto expires = std::make_shared<std::string>();
  auto to = std::make_shared<ServeOptions>();
  CLI::App* add = token->add_subcommand("add", "Make a token; it is printed once and stored only as a hash.");
  add->add_option("NAME", *name, "Who uses it: pms, front-desk-2, ...")->required();
  add->add_option("--role", *role, "What it may do: clerk (the default), manager, engineer or admin (docs/service.md)");
  add->add_option("--expires", *expires, "When it stops working: a while (12h, 30d) or a UTC date (2027-06-30)");
  config_options(add, *to);
  example(add, "kelbra token add pms --role clerk\n  kelbra token add night-manager --role manager --expires 12h");
  add->callback([name, role, expires, to] {
    const auto r = svc::parse_role(*role);
    if (!r) throw UsageError("--role \"" + *role + "\" is no role; give " + svc::role_names());
    std::optional<svc::TimePoint> until;
    if (!expires->empty()) {
      const auto e = svc::parse_expiry(*expires, util::machine_clock().now());
      if (!e) throw UsageError("--expires " + e.error());
      until = *e;
    }
    svc::TokenStore store(settings_of(*to).token_file());
    std::string why;
    const auto added = store.add(*name, why, *r, until);
    if (!added) throw UsageError("token " + *name + " refused: " + why);
    std::cout << added->token << "\n";
    std::cerr << "Token " << *name << " made with the " << *role << " role"
              << (until ? ", until " + svc::utc_text(*until) : std::string()) +
                     "; it is shown only this once. Send it as Authorization: Bearer <token>.\n";
  });
  CLI::App* set_role = token->add_subcommand("role", "Give a token another role; the token itself stays the same.");
  set_role->add_option("NAME", *name, "The token's name")->required();
  set_role->add_option("ROLE", *role, "clerk, manager, engineer or admin")->required();
  config_options(set_role, *to);
  example(set_role, "kelbra token add pms\n  kelbra token role pms manager");
  set_role->callback([name, role, to] {
    const auto r = svc::parse_role(*role);
    if (!r) throw UsageError("\"" + *role + "\" is no role; give " + svc::role_names());
    svc::TokenStore store(settings_of(*to).token_file());
    std::string why;
    if (!store.set_role(*name, *r, why)) throw UsageError(why);
    std::cerr << "Token " << *name << " now has the " << *role << " role.\n";
  });
  CLI::App* revoke = token->add_subcommand("revoke", "Revoke a token; the running service refuses it at once.");
  revoke->add_option("NAME", *name, "The token's name")->required();
  config_options(revoke, *to);
  example(revoke, "kelbra token add old-desk\n  kelbra token revoke old-desk");
  revoke->callback([name, to] {
    svc::TokenStore store(settings_of(*to).token_file());
    if (!store.revoke(*name)) throw UsageError("no token named " + *name + " (see kelbra token list)");
    std::cerr << "Token " << *name << " revoked.\n";
  });
  CLI::App* list = token->add_subcommand(
      "list", "List the tokens: name, role, made, expiry (the tokens themselves are not stored).");
  config_options(list, *to);
  example(list, "kelbra token add pms\n  kelbra token list");
  list->callback([to] {
    const auto file = settings_of(*to).token_file();
    svc::TokenStore store(file);
    const auto now = util::machine_clock().now();
    for (const svc::TokenEntry& e : store.list()) {
      std::cout << e.name << "  "
                << (e.role ? svc::name_of(*e.role) : "admin (made before roles: give it one with kelbra token role)")
                << "  made " << e.created;
      if (e.expires) std::cout << (*e.expires <= now ? "  expired " : "  expires ") << svc::utc_text(*e.expires);
      std::cout << "\n";
    }
    if (store.list().empty())
      std::cerr << "No tokens in " << file.string() << ": make one with kelbra token add NAME (same --state-dir).\n";
  });

  CLI::App* service = app.add_subcommand("service", "Install, reload or uninstall kelbra serve as a Windows service.");
  service->group("Service");
  service->require_subcommand(1);
  example(service, "kelbra service install");
  auto so = std::make_shared<ServeOptions>();
  CLI::App* install = service->add_subcommand("install", "Install the Windows service \"kelbra\" (starts at boot).");
  config_options(install, *so);
  example(install, "kelbra service install --config C:\\ProgramData\\kelbra\\kelbra.toml");
  install->callback([so] {
    // The file the service will read, checked as kelbra config show checks
    // it: a missing or refused file is said now, not by a service that
    // cannot start.
    const std::string file = checked_config_file(so->config);
    std::string why;
    if (!register_event_source(why)) throw UsageError(why);
    if (!install_windows_service(so->config, so->state_dir, why)) throw UsageError(why);
    std::cerr << "Service kelbra installed" << (file.empty() ? " (no configuration file: defaults)" : " with " + file)
              << "; start it with: sc start kelbra\n";
  });
  CLI::App* reload = service->add_subcommand(
      "reload", "Ask the running Windows service to read its configuration again (as systemctl reload does on Linux).");
  example(reload, "kelbra service reload");
  reload->callback([] {
    std::string why;
    if (!reload_windows_service(why)) throw UsageError(why);
    std::cerr << "Service kelbra asked to reload; what it applied is in its log (Event Viewer, kelbra.log).\n";
  });
  CLI::App* uninstall = service->add_subcommand("uninstall", "Stop and remove the Windows service \"kelbra\".");
  example(uninstall, "kelbra service uninstall");
  uninstall->callback([] {
    std::string why;
    if (!uninstall_windows_service(why)) throw UsageError(why);
    unregister_event_source();
    std::cerr << "Service kelbra removed.\n";
  });
}

}  // namespace kelbra::cli
