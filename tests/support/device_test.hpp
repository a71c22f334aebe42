// A fixture for tests that drive the library against the fake encoder.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "fake_encoder.hpp"

namespace kelbra::test {

class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override { fake().reset(); }
  static FakeEncoder& fake() { return FakeEncoder::get(); }
  static std::string trace() { return fake().trace(); }
};

// A 64-byte answer report: the given leading bytes, then the filler.
std::vector<std::uint8_t> answer(const std::string& leading);

// The write-card report the encoder receives for a payload (padded to 32
// bytes with the filler): frame, payload, check byte, filler to 64.
std::string write_card_report(std::vector<std::uint8_t> payload);

// Uppercase hex of bytes, for comparing with the library's hex text.
std::string hex(const std::vector<std::uint8_t>& bytes);

}  // namespace kelbra::test
