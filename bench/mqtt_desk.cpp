// A desk for the MQTT chain benchmark (bench/mqtt_chain.py): the key
// service's job queues and its MQTT front end, as `kelbra serve` runs them,
// over the stub encoder, so the figures are those of the broker, the front
// end and the queues, not of an encoder.
//
//   kelbra_bench_mqtt_desk --config FILE --state-dir DIR     stops on SIGTERM or SIGINT
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <semaphore>
#include <string>

#include "service/events.hpp"
#include "service/executor.hpp"
#include "service/front_end.hpp"
#include "service/job_service.hpp"
#include "service/job_journal.hpp"
#include "service/mqtt/front_end.hpp"
#include "service/settings.hpp"
#include "service/tokens.hpp"

namespace {

std::binary_semaphore stop_now{0};

void on_signal(int) { stop_now.release(); }

}  // namespace

int main(int argc, char** argv) {
  namespace svc = kelbra::service;
  std::string config, state_dir;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--config") == 0) config = argv[i + 1];
    if (std::strcmp(argv[i], "--state-dir") == 0) state_dir = argv[i + 1];
  }
  if (config.empty() || state_dir.empty()) {
    std::cerr << "usage: kelbra_bench_mqtt_desk --config FILE --state-dir DIR\n";
    return 2;
  }
  auto settings = svc::load_service_settings(config);
  if (!settings) {
    std::cerr << settings.error() << "\n";
    return 1;
  }
  settings->state_dir = state_dir;
  std::filesystem::create_directories(settings->state_dir);
  std::mutex log_mutex;
  const svc::Log log = [&log_mutex](const std::string& line) {
    const std::lock_guard lock(log_mutex);
    std::cerr << "bench desk: " << line << std::endl;
  };
  svc::FileJournal journal(settings->journal_file());
  svc::EventBus events;
  svc::DeviceExecutor executor;
  svc::JobService jobs({settings->encoders, settings->queue_limit, settings->keep_jobs}, executor, journal, events,
                       log);
  jobs.start();
  svc::TokenStore tokens(settings->token_file());
  svc::ServiceContext ctx{jobs, events, tokens, *settings, config, log, nullptr, nullptr};
  auto front_end = svc::mqtt::make_front_end(ctx);
  if (!front_end || !front_end->start()) {
    jobs.stop();
    std::cerr << "bench desk: the MQTT front end did not start (see above)\n";
    return 1;
  }
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  stop_now.acquire();
  jobs.stop();
  front_end->stop();
  return 0;
}
