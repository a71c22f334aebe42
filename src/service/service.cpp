// The key service assembled: the configuration read once, the parts opened,
// started and stopped in one order.
#include "service/service.hpp"

#include <chrono>

#include "config/section.hpp"
#include "desk/journal.hpp"
#include "kelbra/values.hpp"
#include "service/desk_executor.hpp"
#include "service/emulator_routes.hpp"
#include "service/fias/front_end.hpp"
#include "service/fias/settings.hpp"
#include "service/http/server.hpp"
#include "service/mqtt/forward.hpp"
#include "service/mqtt/front_end.hpp"
#include "service/mqtt/guard.hpp"
#include "service/web/desk.hpp"
#include "util/platform.hpp"

namespace kelbra::service {

namespace {
std::string milliseconds_since(std::chrono::steady_clock::time_point began) {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count());
}
}  // namespace

std::expected<Configuration, std::string> Configuration::find(const std::string& option) {
  const auto file = desk::find_config_file(desk::ConfigSources::from_environment(option));
  if (!file) return std::unexpected(file.error().message);
  return read(*file);
}

std::expected<Configuration, std::string> Configuration::read(const std::filesystem::path& file) {
  Configuration c;
  c.file = file;
  if (!file.empty()) {
    auto text = config::read_file(file);
    if (!text) return std::unexpected(text.error());
    c.text = std::move(*text);
  }
  const std::string source = file.empty() ? "defaults" : file.string();
  auto desk = file.empty() ? desk::load_config(desk::ConfigSources{}) : desk::parse_config(c.text, source);
  if (!desk) return std::unexpected(desk.error().message);
  c.desk = std::move(*desk);
  auto service = parse_service_settings(c.text, source);
  if (!service) return std::unexpected(service.error());
  c.service = std::move(*service);
  auto fias = fias::parse_settings(c.text, source);
  if (!fias) return std::unexpected(fias.error());
  c.fias = std::move(*fias);
  auto mqtt = mqtt::parse_settings(c.text, source);
  if (!mqtt) return std::unexpected(mqtt.error());
  c.mqtt = std::move(*mqtt);
  // An MQTT request may be repeated as long as it stays valid: its key must be kept that long.
  if (c.mqtt)
    if (const auto problem = mqtt::key_window_problem(c.mqtt->freshness, c.service.key_hours))
      return std::unexpected(source + ": " + *problem);
  return c;
}

std::vector<ShownSetting> Configuration::shown() const {
  std::vector<ShownSetting> out = show_service_settings(service, file);
  const auto add = [&](std::string_view section, const config::SectionValues& values) {
    const auto shown = config::shown(text, file.string(), section, values);
    out.insert(out.end(), shown.begin(), shown.end());
  };
  if (fias) add("fias", fias::show_settings(*fias));
  if (mqtt) add("mqtt", mqtt::show_settings(*mqtt));
  return out;
}

Service::Service(Configuration config, Log log) : config_(std::move(config)), log_(std::move(log)) {}

Service::~Service() { stop(); }

std::expected<std::unique_ptr<Service>, std::string> Service::open(Configuration config, ExecutorChoice executor,
                                                                   Log log, Overrides overrides) {
  std::unique_ptr<Service> service(new Service(std::move(config), std::move(log)));
  if (auto assembled = service->assemble(executor, std::move(overrides)); !assembled)
    return std::unexpected(assembled.error());
  return service;
}

std::expected<void, std::string> Service::assemble(ExecutorChoice choice, Overrides overrides) {
  const ServiceSettings& settings = config_.service;
  log_(config_.file.empty() ? "configuration: no file found, the defaults" : "configuration: " + config_.file.string());
  // The hotel's clock: the locks keep its wall time.
  clock_ = std::make_unique<util::SystemClock>(config_.desk.time_zone);
  log_("the hotel's time zone is " + clock_->zone().name() + " (" + config_.desk.origin("hotel.time_zone") + ")");

  // The one record: the desk's journal, or without the desk a database of
  // the same kind in the state folder. It keeps the jobs too.
  auto journal = desk::Journal::open(
      choice == ExecutorChoice::Desk ? config_.desk.journal : settings.journal_database().string(), *clock_);
  if (!journal) return std::unexpected(journal.error().message);
  desk_journal_ = std::move(*journal);
  // After a crash or a power cut the check comes before anything is written
  // or served; after a clean stop it runs once the service answers.
  const bool check_first = !desk_journal_->last_stop_clean();
  if (check_first) {
    log_("journal: the last run ended without closing it (a crash or a power cut): checking it before starting");
    const auto began = std::chrono::steady_clock::now();
    if (const auto checked = desk_journal_->check(); !checked) return std::unexpected(checked.error().message);
    log_("journal: checked, sound (" + milliseconds_since(began) + " ms)");
    health_.set_journal_check(ServiceHealth::JournalCheck::Passed);
  }
  const desk::Config& desk = config_.desk;
  if (desk.keep_days > 0 && desk.keep_days * 24 < settings.key_hours)
    return std::unexpected(
        "[journal] keep_days = " + std::to_string(desk.keep_days) +
        " would remove jobs whose idempotency keys [service] key_hours = " + std::to_string(settings.key_hours) +
        " still answers; make keep_days at least " + std::to_string((settings.key_hours + 23) / 24) + ", or 0");
  // Retention's deletes are the start's broadest writes: never on a file not yet checked.
  if (check_first)
    if (const auto applied = apply_retention(desk.guest_name_days, desk.keep_days); !applied) return applied;
  if (choice == ExecutorChoice::Desk) {
    if (const auto unconfirmed = desk_journal_->recover(config_.desk.workstation); unconfirmed)
      for (const desk::Entry& e : *unconfirmed)
        log_("warning: desk journal entry " + std::to_string(e.id) + " (" + e.operation +
             (e.room.empty() ? "" : " room " + e.room) +
             ") was under way when the last process stopped: now unconfirmed; read the card before issuing it again");
    auto desk = std::make_unique<DeskExecutor>(config_.desk, *desk_journal_, settings.encoders);
    desk_directory_ = desk.get();
    chosen_ = std::move(desk);
  } else {
    chosen_ = std::make_unique<DeviceExecutor>();
  }
  // Workstations of other desk PCs get a queue here, and their jobs go to their desks.
  std::vector<EncoderConfig> encoders = settings.encoders;
  if (!config_.desk.remote_workstations.empty()) {
    if (!config_.mqtt || config_.mqtt->forward.client.empty())
      return std::unexpected("[workstations] names workstations of other desks (" +
                             config_.desk.remote_workstations.begin()->first +
                             "), whose jobs go there over the hotel's broker: set [mqtt] with forward_as, the client "
                             "whose key those desks hold");
    std::vector<mqtt::RemoteWorkstation> remotes;
    for (const auto& [name, remote] : config_.desk.remote_workstations) {
      for (const EncoderConfig& e : encoders)
        if (e.name == name)
          return std::unexpected("[workstations] " + name +
                                 " names another desk's workstation, but an encoder here "
                                 "has that name too: rename one of them");
      if (!mqtt::safe_topic_name(remote.desk))
        return std::unexpected("[workstations] " + name + " names desk \"" + remote.desk + "\", but a desk's name is " +
                               std::string(mqtt::kSafeTopicNames) + ", as its [mqtt] desk");
      encoders.push_back({name, parse_encoder_kind(remote.encoder).value_or(EncoderKind::D12)});
      remotes.push_back({name, remote.desk, remote.encoder});
    }
    auto forwarding = mqtt::make_forwarding_executor(*chosen_, std::move(remotes), *config_.mqtt, log_, *clock_);
    if (!forwarding)
      return std::unexpected("the jobs of other desks' workstations cannot be sent: " + forwarding.error());
    forwarding_ = std::move(*forwarding);
  }
  Executor& base = forwarding_ ? *forwarding_ : *chosen_;
  if (overrides.executor) wrapper_ = overrides.executor(base);
  Executor& executor = wrapper_ ? *wrapper_ : base;

  if (settings.emulator) {
    std::string why;
    emulator_ = loaded_emulator(why);
    if (!emulator_) return std::unexpected("the emulator's controls were asked for (service.emulator), but " + why);
  }
  // Tokens, the job journal (guest names, card images) and the MQTT request
  // ids: the service's account alone may read them. The files themselves are
  // created private whatever comes of this.
  if (std::error_code ec; !util::make_private_folder(settings.state_dir, ec, true))
    log_("warning: the state folder " + settings.state_dir.string() + " could not be made private to this account (" +
         ec.message() + "); make it this account's own folder, or give another with --state-dir");
  tokens_ = std::make_unique<TokenStore>(settings.token_file(), [&c = *clock_] { return c.now(); });
  if (tokens_->list().empty())
    log_(
        "warning: no token yet, so every request is refused: make one with kelbra token add NAME --role clerk (same "
        "--state-dir)");
  for (const TokenEntry& e : tokens_->list())
    if (!e.role)
      log_("warning: token " + e.name +
           " was made before roles and acts as admin; give it its role with "
           "kelbra token role " +
           e.name + " clerk (or manager, engineer, admin)");

  // An earlier version's jobs.jsonl, once, before anything reads the jobs.
  if (const auto imported = import_job_file(settings.legacy_job_file(), *desk_journal_); !imported)
    return std::unexpected(imported.error());
  else if (*imported > 0)
    log_("journal: imported " + std::to_string(*imported) + " entries of " + settings.legacy_job_file().string() +
         " (now renamed *.imported)");
  journal_ =
      overrides.journal ? std::move(overrides.journal) : std::make_unique<DatabaseJournal>(*desk_journal_, *clock_);
  jobs_ = std::make_unique<JobService>(
      JobServiceOptions{encoders, settings.queue_limit, settings.keep_jobs, settings.key_hours, settings.key_limit},
      executor, *journal_, events_, log_, *clock_);
  jobs_->count_in(&metrics_);
  jobs_->start();
  jobs_started_ = true;
  if (!check_first) check_journal_in_background();

  // The web desk's sessions end with their token (itself, not its name): a
  // revoked or expired token signs its desks out, one made again under the
  // same name signs in afresh.
  web_desk_ = std::make_unique<web::WebDesk>([this] { return config_.service.port; },
                                             [&tokens = *tokens_](const std::string& id) -> std::optional<web::Holder> {
                                               const auto holder = tokens.holder_of(id);
                                               if (!holder) return std::nullopt;
                                               return web::Holder{holder->name, std::string(name_of(holder->role))};
                                             },
                                             web::Sessions::Limits{}, *clock_);
  tokens_->on_reload([&web = *web_desk_] { web.end_revoked(); });

  context_ = std::unique_ptr<ServiceContext>(new ServiceContext{.jobs = *jobs_,
                                                                .events = events_,
                                                                .tokens = *tokens_,
                                                                .settings = config_.service,
                                                                .log = log_,
                                                                .emulator = emulator_,
                                                                .desk = desk_directory_,
                                                                .web = web_desk_.get(),
                                                                .clock = *clock_,
                                                                .health = &health_,
                                                                .metrics = &metrics_});
  server_ = std::make_unique<http::Server>(*context_, config_.service);
  if (settings.metrics_listen) {
    metrics_listener_ = settings;
    metrics_listener_.listen = {settings.metrics_listen->host};
    metrics_listener_.port = settings.metrics_listen->port;
    metrics_listener_.threads = 1;
    metrics_server_ = std::make_unique<http::Server>(*context_, metrics_listener_, http::Serves::MetricsOnly);
  }
  front_ends_ = make_front_ends(config_);
  applied_text_ = config_.text;
  return {};
}

std::expected<void, std::string> Service::apply_retention(int guest_name_days, int keep_days) {
  const auto removed = desk_journal_->apply_retention(guest_name_days, keep_days);
  if (!removed) return std::unexpected(removed.error().message);
  if (removed->guest_names + removed->entries + removed->job_entries > 0)
    log_("journal: retention removed " + std::to_string(removed->guest_names) + " guest names, " +
         std::to_string(removed->entries) + " entries and " + std::to_string(removed->job_entries) +
         " job entries ([journal] guest_name_days, keep_days)");
  return {};
}

void Service::check_journal_in_background() {
  // Jobs are taken meanwhile: the last run wrote to this file until it closed
  // it cleanly, and each job's write is one transaction that SQLite refuses
  // whole on a page it finds damaged, before the encoder is touched.
  // The days as the start read them: a reload may change the configuration meanwhile.
  const int guest_name_days = config_.desk.guest_name_days, keep_days = config_.desk.keep_days;
  journal_check_ = std::jthread([this, guest_name_days, keep_days](std::stop_token stop) {
    const auto began = std::chrono::steady_clock::now();
    const auto checked = desk_journal_->check(stop);
    if (stop.stop_requested()) return;
    if (checked) {
      health_.set_journal_check(ServiceHealth::JournalCheck::Passed);
      log_("journal: checked while serving, sound (" + milliseconds_since(began) + " ms)");
      if (const auto applied = apply_retention(guest_name_days, keep_days); !applied)
        log_("warning: " + applied.error());
      return;
    }
    // A check that could not finish cannot vouch for the file either.
    jobs_->refuse_new_jobs(checked.error().message);
    health_.set_journal_check(ServiceHealth::JournalCheck::Failed, checked.error().message);
    log_("error: " + checked.error().message);
  });
}

const std::string& Service::journal_path() const { return desk_journal_->path(); }

std::vector<std::unique_ptr<FrontEnd>> Service::make_front_ends(const Configuration& config) {
  // In the order they start: each on its own section.
  std::vector<std::unique_ptr<FrontEnd>> out;
  if (config.fias) out.push_back(fias::make_front_end(*context_, *config.fias));
  if (config.mqtt) out.push_back(mqtt::make_front_end(*context_, *config.mqtt));
  return out;
}

std::expected<bool, std::string> Service::start(const ListenRetry& retry) {
  for (;;) {
    std::string why;
    if (server_->start(why)) break;
    if (!server_->address_not_here() || !retry) return std::unexpected(why);
    if (!retry(why)) return false;
  }
  if (std::string why; metrics_server_ && !metrics_server_->start(why)) return std::unexpected(why);
  health_.set_listeners(server_->listening());
  // A front end that does not start fails the start, unless its section
  // says the service may run without it.
  for (auto& f : front_ends_) {
    const auto started = f->start();
    if (!started && !f->optional())
      return std::unexpected("front end " + f->name() + " did not start: " + started.error() +
                             " (to start without it, set optional = true in [" + f->name() + "])");
    if (!started)
      log_("warning: front end " + f->name() + " did not start: " + started.error() + "; running without it ([" +
           f->name() + "] optional = true)");
    health_.add(*f, started.has_value());
  }
  health_.set_ready(true);
  return true;
}

void Service::wait_for_stop() { server_->wait_for_stop(); }

void Service::request_stop() { server_->request_stop(); }

void Service::stop() {
  if (stopped_) return;
  stopped_ = true;
  if (journal_check_.joinable()) {
    journal_check_.request_stop();
    journal_check_.join();
  }
  health_.set_ready(false);
  if (jobs_started_) jobs_->stop();
  for (auto& f : front_ends_) f->stop();
  if (server_) server_->stop();
  if (metrics_server_) metrics_server_->stop();
  if (tokens_) tokens_->on_reload({});
}

}  // namespace kelbra::service
