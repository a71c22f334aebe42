// The desk layer's own cost per verified room key: the guest card composed,
// the journal's intent and outcome committed to a real database file with
// fsync on (synchronous=FULL), the card written and read back and compared,
// against an encoder that answers at once. The encoder's mandated waits are
// counted, not slept, and printed beside the figures.
//
// usage: kelbra_desk_bench [KEYS] [FOLDER]   (default 2000 keys; the journal goes into a new
// folder inside FOLDER, default the temporary folder, removed at the end)
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_desk.hpp"
#include "desk/desk.hpp"
#include "echo_encoder.hpp"

int main(int argc, char** argv) {
  using namespace kelbra;
  using bench::percentile;
  const int keys = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
  // A folder of its own inside the one given, so only what this run made is removed.
  const std::filesystem::path base = argc > 2 ? std::filesystem::path(argv[2]) : std::filesystem::temp_directory_path();
  const auto folder =
      base / ("kelbra-desk-bench-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(folder);

  auto bench_desk = bench::open_bench_desk(folder);
  if (!bench_desk) return std::fprintf(stderr, "%s\n", bench_desk.error().c_str()), 1;
  const desk::Config& config = bench_desk->config;
  desk::Journal& journal = *bench_desk->journal;

  std::printf("journal: %s\n", config.journal.c_str());
  std::printf("%-6s %8s %8s %8s %8s %10s %12s %10s\n", "kind", "p50 ms", "p90 ms", "p99 ms", "max ms", "cpu ms",
              "waits/key ms", "transfers");
  for (const EncoderKind kind : {EncoderKind::D12, EncoderKind::D12C}) {
    desk::Desk d(config, journal, kind);
    std::vector<double> ms;
    bench::EchoCounters& echo = bench::echo_counters();
    echo = {};
    const std::clock_t cpu_start = std::clock();
    for (int n = 0; n < keys; ++n) {
      const auto start = std::chrono::steady_clock::now();
      const auto key = n % 2 ? d.key_duplicate("0305", desk::Job{}, true)
                             : d.key_new({"0305", std::nullopt, std::nullopt, 1}, desk::Job{}, true);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      if (!key || !key->written.verified)
        return std::fprintf(stderr, "key %d failed: %s\n", n, key ? "not verified" : key.error().message.c_str()), 1;
    }
    // Processor time per key: what the desk itself spends, whatever the disk and the machine's load.
    const double cpu_ms = 1000.0 * static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC / keys;
    std::printf("%-6s %8.3f %8.3f %8.3f %8.3f %10.3f %12.1f %10.1f\n", std::string(name_of(kind)).c_str(),
                percentile(ms, 0.50), percentile(ms, 0.90), percentile(ms, 0.99), percentile(ms, 1.0), cpu_ms,
                static_cast<double>(echo.waited_ms) / keys, static_cast<double>(echo.transfers) / keys);
  }
  std::filesystem::remove_all(folder);
  return 0;
}
