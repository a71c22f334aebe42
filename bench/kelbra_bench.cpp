// Every export against the stub encoder, waits counted rather than slept,
// beside the baselines that give its figures meaning. After the usual table
// the run prints each figure as a ratio to its baseline from the same run,
// which holds on a loaded machine where absolute times do not.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <boost/algorithm/hex.hpp>
#include <cstdio>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "export_calls.hpp"
#include "stub_encoder.hpp"

namespace kelbra::bench {
namespace {

// ---- The exports -----------------------------------------------------------

void run_export(benchmark::State& state, const ExportCall* call) {
  // One untimed call first, so that a refusal is reported as an error instead of being timed as a
  // fast success. RatioReporter leaves such a run out of its means.
  if (call->call() != call->success) {
    state.SkipWithError("the call did not succeed");
    return;
  }
  // Copied after the trial call, so that call's traffic is not counted. It has to be a copy: a
  // reference to the live counters would make each difference zero.
  const StubCounters before = stub_counters();
  for (auto _ : state) benchmark::DoNotOptimize(call->call());
  const StubCounters& after = stub_counters();
  // The device traffic of one call, so that a change in what is sent shows.
  const auto per_call = [&](std::uint64_t a, std::uint64_t b) {
    // kAvgIterations divides the total by the iteration count: 3000 reports over 1000 iterations
    // show as 3.
    return benchmark::Counter(static_cast<double>(a - b), benchmark::Counter::kAvgIterations);
  };
  // Exports that exchange no reports with the encoder get no counter columns.
  if (after.writes != before.writes || after.reads != before.reads) {
    state.counters["reports"] = per_call(after.writes + after.reads, before.writes + before.reads);
    state.counters["waited_ms"] = per_call(after.waited_ms, before.waited_ms);
  }
}

// ---- Baselines for the hex codec -------------------------------------------

void snprintf_hex(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  // Each snprintf writes two digits and a NUL, which the next one overwrites; the last NUL lands
  // at index 2n, hence the extra character.
  std::vector<char> out(2 * n + 1);
  for (auto _ : state) {
    for (std::size_t i = 0; i < n; ++i) std::snprintf(&out[2 * i], 3, "%02X", codec_bytes()[i]);
    // Passing the pointer out and clobbering memory makes the stores count as observed; without
    // the pair the compiler could drop the conversion.
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}

void sscanf_unhex(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<unsigned char> out(n + 1);
  for (auto _ : state) {
    // The width of 2 stops each conversion at its byte's boundary within the unbroken text, and hh
    // stores a single byte.
    for (std::size_t i = 0; i < n; ++i) std::sscanf(&codec_text()[2 * i], "%2hhx", &out[i]);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}

void boost_hex(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  // Boost returns the position after the last digit, index 2n, and the terminator goes there.
  std::vector<char> out(2 * n + 1);
  for (auto _ : state) {
    *boost::algorithm::hex(codec_bytes().data(), codec_bytes().data() + n, out.data()) = '\0';
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}

void boost_unhex(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<unsigned char> out(n + 1);
  for (auto _ : state) {
    *boost::algorithm::unhex(codec_text().data(), codec_text().data() + 2 * n, out.data()) = 0;
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}

// ---- Ratios ----------------------------------------------------------------

// Read as "the baseline takes ratio times as long as the subject".
struct Comparison {
  // Both are full benchmark names, compared as text with those of the finished runs.
  std::string subject;
  std::string baseline;
};

// The name Google Benchmark gives a benchmark registered with one argument.
std::string with_size(const char* name, std::size_t n) {
  // "hex_a" and 20 give "hex_a/20", which is also how the export table spells its codec entries,
  // so one helper makes the keys for both sides.
  std::string s = name;
  s += '/';
  s += std::to_string(n);
  return s;
}

std::vector<Comparison> codec_comparisons() {
  std::vector<Comparison> list;
  for (const std::size_t n : kHexSizes)
    for (const char* baseline : {"snprintf_hex", "boost_hex"})
      list.push_back({with_size("hex_a", n), with_size(baseline, n)});
  for (const std::size_t n : kUnhexSizes)
    for (const char* baseline : {"sscanf_unhex", "boost_unhex"})
      list.push_back({with_size("a_hex", n), with_size(baseline, n)});
  return list;
}

// A builder must at least produce the hex text of its 20-byte image: the
// ratio is the builder's cost in units of that floor.
std::vector<Comparison> builder_comparisons() {
  // The builder stands in the baseline's place because print divides baseline by subject: a
  // builder at 50 ns against hex_a/20 at 10 ns shows 5.00x.
  std::vector<Comparison> list;
  for (const ExportCall& c : export_calls())
    if (c.family == Family::Builder) list.push_back({"hex_a/20", std::string(c.name)});
  return list;
}

// Collects times while the console table is printed and compares them only in Finalize, because
// the codec baselines are registered after the exports and have no figures until the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  using benchmark::ConsoleReporter::ConsoleReporter;

  void ReportRuns(const std::vector<Run>& runs) override {
    benchmark::ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      // With repetitions the library also reports aggregates such as the mean; counting them would
      // weigh the same measurements twice.
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      // Repetitions share a name, so their times add up in one entry.
      Mean& m = cpu_time_[r.benchmark_name()];
      m.sum += r.GetAdjustedCPUTime();
      ++m.count;
    }
  }

  void Finalize() override {
    std::ostream& out = GetOutputStream();
    out << "\nHex codec: times faster than the baseline (cpu time, same run)\n";
    print(out, codec_comparisons(), [](const Comparison& c) { return c.subject + " vs " + c.baseline; });
    out << "\nBuilders: cost in units of their floor, hex_a/20 (cpu time, same run)\n";
    print(out, builder_comparisons(), [](const Comparison& c) { return c.baseline; });
  }

 private:
  struct Mean {
    double sum = 0;
    int count = 0;
    // count is at least 1 here: ReportRuns increments it as soon as it creates an entry, and print
    // looks names up with find, which creates none.
    double value() const { return sum / count; }
  };

  template <typename Label>
  void print(std::ostream& out, const std::vector<Comparison>& list, Label label) const {
    for (const Comparison& c : list) {
      const auto s = cpu_time_.find(c.subject);
      const auto b = cpu_time_.find(c.baseline);
      // A filter on the command line or a failed run can leave either side without a time; the row
      // is then skipped.
      if (s == cpu_time_.end() || b == cpu_time_.end()) continue;
      char line[128];
      std::snprintf(line, sizeof line, "  %-40s %9.2fx\n", label(c).c_str(), b->second.value() / s->second.value());
      out << line;
    }
  }

  std::map<std::string, Mean> cpu_time_;
};

struct Baseline {
  const char* name;
  void (*run)(benchmark::State&);
  // The sizes must be those codec_comparisons goes through, or the rows have no partner.
  std::span<const std::size_t> sizes;
};
constexpr Baseline kBaselines[] = {{"snprintf_hex", snprintf_hex, kHexSizes},
                                   {"boost_hex", boost_hex, kHexSizes},
                                   {"sscanf_unhex", sscanf_unhex, kUnhexSizes},
                                   {"boost_unhex", boost_unhex, kUnhexSizes}};

void register_all() {
  // Only the address of the entry is stored, which holds because the table outlives the run.
  for (const ExportCall& c : export_calls()) benchmark::RegisterBenchmark(std::string(c.name).c_str(), run_export, &c);
  for (const Baseline& b : kBaselines) {
    auto* registered = benchmark::RegisterBenchmark(b.name, b.run);
    for (const std::size_t n : b.sizes) registered->Arg(static_cast<std::int64_t>(n));
  }
}

}  // namespace
}  // namespace kelbra::bench

int main(int argc, char** argv) {
  // Initialize takes the library's own flags out of argv first, so whatever remains is unknown and
  // ends the program with 1. Registration must come before the run.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  kelbra::bench::register_all();
  kelbra::bench::RatioReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                              : benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
