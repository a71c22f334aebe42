// kelbra_bench_one <export> <iterations>: calls one export of the benchmark
// list that many times and nothing else, so that two runs under callgrind
// with different counts give the cost of one call without the start-up.
// kelbra_bench_one --list prints every name with its family.
#include <charconv>
#include <cstdio>
#include <string_view>

#include "export_calls.hpp"

int main(int argc, char** argv) {
  using namespace kelbra::bench;
  if (argc == 2 && std::string_view(argv[1]) == "--list") {
    for (const ExportCall& c : export_calls())
      std::printf("%.*s\t%.*s\n", static_cast<int>(c.name.size()), c.name.data(),
                  static_cast<int>(family_name(c.family).size()), family_name(c.family).data());
    return 0;
  }
  const std::string_view count_text = argc == 3 ? argv[2] : "";
  unsigned long iterations = 0;
  const auto parsed = std::from_chars(count_text.data(), count_text.data() + count_text.size(), iterations);
  const ExportCall* call = argc == 3 ? find_export_call(argv[1]) : nullptr;
  if (call == nullptr || parsed.ec != std::errc{} || parsed.ptr != count_text.data() + count_text.size()) {
    std::fprintf(stderr, "usage: %s <export> <iterations> | --list\n", argv[0]);
    return 2;
  }
  // Summing the results keeps every call and shows a call that was refused.
  std::int64_t sum = 0;
  for (unsigned long i = 0; i < iterations; ++i) sum += call->call();
  if (sum != static_cast<std::int64_t>(iterations) * call->success) {
    std::fprintf(stderr, "%s did not succeed on every call\n", argv[1]);
    return 1;
  }
  return 0;
}
