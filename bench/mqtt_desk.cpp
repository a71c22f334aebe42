// A desk for the MQTT chain benchmark (bench/mqtt_chain.py): the key
// service as `kelbra serve` assembles it (job queues, journal, MQTT front end),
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

#include "service/service.hpp"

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
  auto configuration = svc::Configuration::read(config);
  if (!configuration) {
    std::cerr << configuration.error() << "\n";
    return 1;
  }
  configuration->service.state_dir = state_dir;
  // The stub encoder stands in for the drivers: there are no emulator's controls to serve.
  configuration->service.emulator = false;
  std::mutex log_mutex;
  const svc::Log log = [&log_mutex](const std::string& line) {
    const std::lock_guard lock(log_mutex);
    std::cerr << "bench desk: " << line << std::endl;
  };
  auto service = svc::Service::open(std::move(*configuration), svc::ExecutorChoice::Device, log);
  if (!service) {
    std::cerr << "bench desk: " << service.error() << "\n";
    return 1;
  }
  if (const auto started = (*service)->start(); !started || !*started) {
    std::cerr << "bench desk: did not start: " << (started ? "" : started.error()) << "\n";
    return 1;
  }
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  stop_now.acquire();
  (*service)->stop();
  return 0;
}
