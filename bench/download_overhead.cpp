// kelbra_download_overhead: one 256-record download with real waits against
// the stub encoder, which answers at once. Whatever the download takes beyond
// the sum of its waits is the library's own time plus the system's sleep
// overshoot; the thread's cpu time separates the two. A one-off measurement
// (about 16 s), not part of any test run.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "kelbra/kelbra.h"
#include "reading/records.hpp"
#include "stub_encoder.hpp"

namespace {

double seconds_of(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace

int main() {
  using namespace kelbra::reading;
  static char records[KELBRA_RECORDS_SIZE];
  constexpr double kWaitsS = (kRecordsFirstWaitMs + kelbra::kMaxRecords * kRecordReadWaitMs) / 1000.0;

  const double wall0 = seconds_of(CLOCK_MONOTONIC);
  const double cpu0 = seconds_of(CLOCK_THREAD_CPUTIME_ID);
  const int32_t r = ReadRecord(0, records);
  const double cpu = seconds_of(CLOCK_THREAD_CPUTIME_ID) - cpu0;
  const double wall = seconds_of(CLOCK_MONOTONIC) - wall0;

  const std::size_t stored = std::strlen(records) / kRecordChars;
  if (r != 0 || stored != kelbra::kMaxRecords) {
    std::fprintf(stderr, "download failed: result %d, %zu records\n", r, stored);
    return 1;
  }
  const auto& c = kelbra::bench::stub_counters();
  std::printf("records             %zu (%llu reads, %llu writes)\n", stored, static_cast<unsigned long long>(c.reads),
              static_cast<unsigned long long>(c.writes));
  std::printf("sum of waits        %.6f s\n", kWaitsS);
  std::printf("wall time           %.6f s\n", wall);
  std::printf("above the waits     %.6f s (%.3f %%)\n", wall - kWaitsS, 100.0 * (wall - kWaitsS) / kWaitsS);
  std::printf("thread cpu time     %.6f s (%.4f %% of the waits)\n", cpu, 100.0 * cpu / kWaitsS);
  return 0;
}
