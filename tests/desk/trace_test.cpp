// The device-traffic trace of a verified guest key: what a desk sends to
// support when "the encoder does nothing" (docs/support.md). The desk issues a
// room key on the emulated encoder with the trace on; the trace, without its
// time stamps, must be this exchange and nothing else.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "desk_fixture.hpp"
#include "kelbra/emulator.h"
#include "kelbra/trace.hpp"
#include "port/port.hpp"
#include "port/trace.hpp"

// Waits are not slept here, but the trace sees each one, as the real wait
// reports it.
namespace kelbra::port {
void wait_ms(std::uint32_t ms) { trace::waited(ms); }
}  // namespace kelbra::port

namespace kelbra::desk::test {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every line starts with a UTC time stamp; the rest is the exchange.
std::string without_time_stamps(const std::string& trace) {
  static const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )");
  std::istringstream lines(trace);
  std::string out, line;
  while (std::getline(lines, line)) {
    EXPECT_TRUE(std::regex_search(line, stamp)) << "no time stamp: " << line;
    out += std::regex_replace(line, stamp, "") + "\n";
  }
  return out;
}

struct TraceCase {
  EncoderKind kind;
  const char* expected;
};

class VerifiedKeyTrace : public ::testing::TestWithParam<TraceCase> {};

// Room 0305 (lock 0103-0005) for 2 nights from the fixture's now, 2026-03-10
// 09:15: the write-card command (0xEC) carrying the guest image, then the
// read-card command (0xE4), whose answer holds the same image and the card's
// serial 12345678. The D12 first answers with a report the library discards,
// then waits 400 ms.
const TraceCase kCases[] = {
    {EncoderKind::D12C,
     "W d12c 64  AA 21 EC C9 34 16 78 05 80 83 01 00 60 13 52 4F 13 63 00 CC×16 ED CC×28\n"
     "W d12c 64  AA 01 E4 4F CC×60\n"
     "R d12c 64  -> 0  AA E4 01 C9 34 16 78 05 80 83 01 00 60 13 52 4F 13 63 00 CC×4 00×5 12 34 56 78 00×32\n"},
    {EncoderKind::D12,
     "W d12  64  AA 21 EC C9 34 16 78 05 80 83 01 00 60 13 52 4F 13 63 00 CC×16 ED CC×28\n"
     "W d12  64  AA 01 E4 4F CC×60\n"
     "R d12  64  -> 0  AA E4 06 00×61\n"
     "S 400\n"
     "R d12  64  -> 0  AA E4 01 C9 34 16 78 05 80 83 01 00 60 13 52 4F 13 63 00 CC×4 00×5 12 34 56 78 00×32\n"},
};

TEST_P(VerifiedKeyTrace, IsTheExchangeWithTheEncoder) {
  TempFolder state;
  setenv("KELBRA_EMULATOR_DIR", state.path().c_str(), 1);
  DeskFixture f(GetParam().kind);
  ASSERT_EQ(kelbra_emulator_reset(static_cast<int32_t>(GetParam().kind)), KELBRA_EMULATOR_OK);

  const auto trace = state.path() / "trace.log";
  ASSERT_TRUE(trace_to(trace.string()).has_value());
  const auto key = f.desk->key_new({"0305", std::nullopt, std::nullopt, 2}, Job{}, true);
  ASSERT_TRUE(key.has_value()) << key.error().message;
  EXPECT_TRUE(key->written.verified);

  const std::string text = read_file(trace);
  ASSERT_TRUE(text.starts_with(text.substr(0, 25) + "# kelbra device-traffic trace, library Kelmut-V9-20250105"))
      << text;
  const std::string exchange = without_time_stamps(text.substr(text.find('\n') + 1));
  EXPECT_EQ(exchange, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Encoders, VerifiedKeyTrace, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(name_of(info.param.kind)); });

TEST(Trace, AFolderThatCannotBeWrittenIsRefusedWithASentence) {
  const auto refused = trace_to("/nonexistent-folder/trace.log");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            "The device-traffic trace cannot be written to \"/nonexistent-folder/trace.log\": check that its folder "
            "exists and may be written, or trace to stderr.");
}

}  // namespace
}  // namespace kelbra::desk::test
