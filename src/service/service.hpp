// The key service assembled in one place: its configuration read once, and
// its parts (tokens, journals, executor, job queues, events, web desk, HTTP
// server, front ends) opened, started and stopped in one order. `kelbra
// serve`, the benchmarks and the in-process tests all build it here.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desk/config.hpp"
#include "service/desk_directory.hpp"
#include "service/events.hpp"
#include "service/executor.hpp"
#include "service/fias/interface.hpp"
#include "service/front_end.hpp"
#include "service/health.hpp"
#include "service/job_service.hpp"
#include "service/job_journal.hpp"
#include "service/metrics.hpp"
#include "service/mqtt/settings.hpp"
#include "service/settings.hpp"
#include "service/tokens.hpp"

namespace kelbra::desk {
class Journal;
}

namespace kelbra::service {

namespace http {
class Server;
}

// Every section the service reads, parsed once from one file; each part is
// handed its own section, never the file.
struct Configuration {
  std::filesystem::path file;          // "" when none was found: the defaults
  desk::Config desk;                   // [hotel], [desk], [journal], [workstations]
  ServiceSettings service;             // [service]
  std::optional<fias::Settings> fias;  // [fias]; none: no PMS link
  std::optional<mqtt::Settings> mqtt;  // [mqtt]; none: no broker
  std::string text;                    // the file's text, for showing where each value was set

  // The file every kelbra command finds (--config, KELBRA_CONFIG, the user's,
  // the system's), or option when it names one. The refusal names the file,
  // the line and the key, and what is accepted.
  static std::expected<Configuration, std::string> find(const std::string& option);
  // That one file; "" for none (the defaults).
  static std::expected<Configuration, std::string> read(const std::filesystem::path& file);

  // [service] and the front ends' sections as `kelbra config show` prints
  // them (an absent front end's section shows nothing).
  std::vector<ShownSetting> shown() const;
};

// What runs the jobs: the desk layer (verified writes, room keys, the desk's
// journal) as `kelbra serve` ships, or the bare device operations.
enum class ExecutorChoice { Desk, Device };

// Parts a measurement puts in place of the shipped ones; none set: the
// service as it ships.
struct Overrides {
  // Wraps the chosen executor (a timing decorator forwarding every call).
  std::function<std::unique_ptr<Executor>(Executor&)> executor;
  // In place of the jobs' journal in the database.
  std::unique_ptr<JobJournal> journal;
};

class Service {
 public:
  // Opens every part and starts the job queues (the journal read, jobs left
  // running by the last process reported interrupted); nothing listens yet.
  // The refusal says what could not be opened and what to do.
  static std::expected<std::unique_ptr<Service>, std::string> open(Configuration config, ExecutorChoice executor,
                                                                   Log log, Overrides overrides = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Called when a listen address is not on this computer yet, with why;
  // true: it waited, try again; false: stop trying (a stop came).
  using ListenRetry = std::function<bool(const std::string& why)>;
  // The HTTP listeners, then the front ends in their order; a required front
  // end that does not start fails the start. true: ready; false: retry gave
  // up, nothing listens. Either way stop() follows.
  std::expected<bool, std::string> start(const ListenRetry& retry = {});
  // Blocks until request_stop(); request_stop is safe from any thread.
  void wait_for_stop();
  void request_stop();
  // Not ready, new jobs refused and the running ones finished, the front
  // ends stopped, then the HTTP server. Safe to call twice.
  void stop();

  // Reads the configuration file again (SIGHUP, systemctl reload): one that
  // a start would refuse is refused, and everything runs on as it was;
  // otherwise tokens are read again and each front end whose section changed
  // starts again with it (or, when it cannot, with the one it had). The rest
  // ([service], the desk's sections) is named in the log as waiting for a
  // restart. by says who asked. Between a ready start() and stop(), one at a
  // time (reload.cpp).
  void reload(const std::string& by);

  // The in-process API: what the front ends call.
  const Configuration& configuration() const { return config_; }
  const ServiceSettings& settings() const { return config_.service; }  // port as bound once started
  ServiceContext& context() { return *context_; }
  JobService& jobs() { return *jobs_; }
  EventBus& events() { return events_; }
  TokenStore& tokens() { return *tokens_; }
  const util::Clock& clock() const { return *clock_; }
  // The one database the jobs and the desk's entries are kept in.
  const std::string& journal_path() const;
  // Rooms and keys; nothing with the device executor.
  DeskDirectory* desk() { return desk_directory_; }
  const std::vector<std::unique_ptr<FrontEnd>>& front_ends() const { return front_ends_; }
  ServiceMetrics& metrics() { return metrics_; }

 private:
  Service(Configuration config, Log log);
  std::expected<void, std::string> assemble(ExecutorChoice choice, Overrides overrides);
  // On journal_check_: a failure refuses new jobs from then on, and says so
  // in health and the log; a pass applies the retention.
  void check_journal_in_background();
  std::expected<void, std::string> apply_retention(int guest_name_days, int keep_days);  // [journal]
  // The front ends a configuration names, in the order they start; none started.
  std::vector<std::unique_ptr<FrontEnd>> make_front_ends(const Configuration& config);
  void reload_front_end(const std::string& name, std::vector<std::unique_ptr<FrontEnd>>& fresh,
                        std::vector<std::string>& done);

  Configuration config_;
  Log log_;
  std::unique_ptr<util::Clock> clock_;
  std::unique_ptr<desk::Journal> desk_journal_;
  std::unique_ptr<Executor> chosen_;      // the desk's or the device's
  std::unique_ptr<Executor> forwarding_;  // around chosen_, when other desks' workstations are named
  std::unique_ptr<Executor> wrapper_;     // an override's, around the two
  DeskDirectory* desk_directory_ = nullptr;
  EmulatorControl* emulator_ = nullptr;
  std::unique_ptr<TokenStore> tokens_;
  std::unique_ptr<JobJournal> journal_;
  EventBus events_;
  ServiceMetrics metrics_;
  std::unique_ptr<JobService> jobs_;
  std::unique_ptr<web::WebDesk> web_desk_;
  ServiceHealth health_;
  std::unique_ptr<ServiceContext> context_;
  std::unique_ptr<http::Server> server_;
  // service.metrics_listen: GET /metrics alone, without a token, on its own address.
  ServiceSettings metrics_listener_;
  std::unique_ptr<http::Server> metrics_server_;
  std::vector<std::unique_ptr<FrontEnd>> front_ends_;
  std::string applied_text_;  // the file, with the front ends' sections as the last reload applied them
  bool jobs_started_ = false, stopped_ = false;
  // The journal's check after a clean stop, while the service already
  // answers; last, so that it ends before what it uses does.
  std::jthread journal_check_;
};

}  // namespace kelbra::service
