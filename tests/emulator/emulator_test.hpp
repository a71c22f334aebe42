// A fixture that gives every test its own state directory, so tests never
// see each other's encoders, and a wait that only records.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kelbra/emulator.h"
#include "kelbra/kelbra.h"

namespace kelbra::emulator_test {

inline constexpr int32_t kD12 = 0;
inline constexpr int32_t kD12C = 1;

// Every wait the library asked for since the test began, in order.
std::vector<std::uint32_t>& waits();

class EmulatorTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::filesystem::path state_file(int32_t kind) const;

  std::filesystem::path dir_;
};

// Tests that run on both encoder kinds.
class EncoderTest : public EmulatorTest, public ::testing::WithParamInterface<int32_t> {
 protected:
  int32_t kind() const { return GetParam(); }
};

std::string kind_name(const ::testing::TestParamInfo<int32_t>& info);

#define KELBRA_BOTH_ENCODERS(suite) INSTANTIATE_TEST_SUITE_P(Encoders, suite, ::testing::Values(kD12, kD12C), kind_name)

std::string hex(const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> bytes_of_hex(const std::string& text);

// The state as the control interface reports it.
nlohmann::json state(int32_t kind);
std::string state_text(int32_t kind);

// The card image in the slot, as stored.
std::string card_image(int32_t kind);

void set_env(const char* name, const std::string& value);
void unset_env(const char* name);

}  // namespace kelbra::emulator_test
