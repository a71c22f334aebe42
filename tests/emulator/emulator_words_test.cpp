// The emulator's words are added to a failure only when the driver in use is
// the emulator's stand-in, never because the emulator is installed.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "emulator_control/emulator_control.hpp"

namespace kelbra::emulator {
namespace {

const std::string kFailure = "The D12C encoder did not answer";

TEST(EmulatorWords, OnlyWhenTheDriverInUseIsTheEmulators) {
  // The emulator is here and its controls are loaded (as for `kelbra serve
  // --emulator`), and a vendor's driver serves the D12.
  ASSERT_NE(dlopen(KELBRA_TEST_EMULATOR_LIBRARY, RTLD_NOW | RTLD_GLOBAL), nullptr) << dlerror();
  ASSERT_TRUE(control()) << control().error();
  ASSERT_NE(dlopen(KELBRA_TEST_VENDOR_D12, RTLD_NOW), nullptr) << dlerror();
  EXPECT_FALSE(drivers_are_emulated());
  EXPECT_EQ(emulated_state(0), std::nullopt);
  for (const std::int32_t result : {KELBRA_EMULATOR_DRIVER_NOTHING_TO_READ, KELBRA_EMULATOR_DRIVER_STAGED_FAULT})
    EXPECT_EQ(with_emulator_text(kFailure, result), kFailure) << result;

  // The emulator's D12C driver in use: its results get its words, others none.
  ASSERT_NE(dlopen(KELBRA_TEST_EMULATED_D12C, RTLD_NOW), nullptr) << dlerror();
  EXPECT_TRUE(drivers_are_emulated());
  EXPECT_EQ(emulated_state(0), std::nullopt);  // the D12's driver is still the vendor's
  EXPECT_TRUE(emulated_state(1).has_value());
  const std::string staged = with_emulator_text(kFailure, KELBRA_EMULATOR_DRIVER_STAGED_FAULT);
  EXPECT_TRUE(staged.starts_with(kFailure + " (emulated encoder: ")) << staged;
  EXPECT_TRUE(staged.ends_with(")")) << staged;
  EXPECT_EQ(with_emulator_text(kFailure, 3), kFailure);
}

}  // namespace
}  // namespace kelbra::emulator
