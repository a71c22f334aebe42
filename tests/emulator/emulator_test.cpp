/*
 * Supplies the shared fixture and helpers of the emulator tests. Before a test, SetUp makes a new
 * directory, points KELBRA_EMULATOR_DIR at it and clears the recorded waits; TearDown deletes the
 * directory. The state helpers fetch JSON text through the C interface, and state and card_image
 * build on that text.
 */
#include "emulator_test.hpp"

#include <cstdlib>
#include <fstream>
#include <random>

#include "port/port.hpp"
#include "util/hex.hpp"

namespace kelbra::port {
// Takes the place of a real sleep, so the tests run at full speed and can check the waits.
void wait_ms(std::uint32_t ms) { emulator_test::waits().push_back(ms); }
}  // namespace kelbra::port

namespace kelbra::emulator_test {

namespace fs = std::filesystem;

std::vector<std::uint32_t>& waits() {
  static std::vector<std::uint32_t> recorded;
  return recorded;
}

void set_env(const char* name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name, value.c_str());
#else
  setenv(name, value.c_str(), 1);
#endif
}

void unset_env(const char* name) {
#ifdef _WIN32
  // An empty value removes the variable on Windows.
  _putenv_s(name, "");
#else
  unsetenv(name);
#endif
}

void EmulatorTest::SetUp() {
  std::random_device seed;
  dir_ = fs::temp_directory_path() / ("kelbra-emulator-test-" + std::to_string(seed()) + std::to_string(seed()));
  ASSERT_TRUE(fs::create_directory(dir_));
  set_env("KELBRA_EMULATOR_DIR", dir_.string());
  waits().clear();
}

void EmulatorTest::TearDown() {
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

std::string state_text(int32_t kind) {
  // The first call has no buffer and asks for the size, which counts the terminator; that byte is
  // dropped at the end.
  const int32_t needed = kelbra_emulator_state_json(kind, nullptr, 0);
  EXPECT_GT(needed, 0) << kelbra_emulator_result_text(needed);
  if (needed <= 0) return {};
  std::string text(static_cast<std::size_t>(needed), '\0');
  EXPECT_EQ(kelbra_emulator_state_json(kind, text.data(), needed), needed);
  text.pop_back();
  return text;
}

nlohmann::json state(int32_t kind) { return nlohmann::json::parse(state_text(kind)); }

fs::path EmulatorTest::state_file(int32_t kind) const { return dir_ / ((kind & 0xFF) == 0 ? "d12.json" : "d12c.json"); }

std::string kind_name(const ::testing::TestParamInfo<int32_t>& info) { return info.param == kD12 ? "D12" : "D12C"; }

std::string hex(const std::vector<std::uint8_t>& bytes) { return hex::text(bytes); }

std::vector<std::uint8_t> bytes_of_hex(const std::string& text) {
  std::vector<std::uint8_t> bytes(text.size() / 2);
  bytes.resize(hex::decode(text.data(), 2 * bytes.size(), bytes.data()));
  return bytes;
}

std::string card_image(int32_t kind) {
  const nlohmann::json s = state(kind);
  return s.at("card").is_null() ? std::string("no card") : s.at("card").at("image").get<std::string>();
}

}  // namespace kelbra::emulator_test
