// Files of secrets are read only when no one else on the computer may read
// them (the mode here; the access list on Windows, checked under Wine by
// wine_desk_test.py).
#include "service/mqtt/private_file.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "service/mqtt/signing.hpp"
#include "util/platform.hpp"

namespace kelbra::service::mqtt {
namespace {

namespace fs = std::filesystem;

// GoogleTest makes a new fixture object for each test, so each gets a directory of its own with a
// random name, and tests running side by side do not share files.
class PrivateFile : public ::testing::Test {
 protected:
  fs::path dir = fs::temp_directory_path() / ("kelbra-private-file-" + std::to_string(std::random_device()()));
  // Must stay declared after dir: members are initialised in the order of declaration and this one
  // is built from dir.
  fs::path file = dir / "pms-keys";
  void SetUp() override {
    fs::create_directories(dir);
    // The temporary stream closes at the end of the statement, so the line is on disk before a
    // test reads it. It is a valid key line, which lets KeyRing::load succeed when the mode allows
    // it.
    std::ofstream(file) << "pms = " << std::string(64, 'a') << "\n";
  }
  void TearDown() override { fs::remove_all(dir); }
};

// Takes each mode through read_private_file and through KeyRing::load, which must refuse with the
// very same message. Group write without group read is refused as well.
TEST_F(PrivateFile, OnlyAFileNoOneElseMayReadIsRead) {
  const struct {
    fs::perms perms;
    bool taken;
  } cases[] = {
      {fs::perms::owner_read | fs::perms::owner_write, true},
      {fs::perms::owner_read, true},
      {fs::perms::owner_all | fs::perms::group_read, false},
      {fs::perms::owner_read | fs::perms::others_read, false},
      {fs::perms::owner_read | fs::perms::group_write, false},
      {fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read, false},
  };
  for (const auto& c : cases) {
    // Replaces the whole mode rather than adding to it, so nothing carries over from the case
    // before.
    fs::permissions(file, c.perms);
    const auto text = read_private_file(file, "keys", "keys_file");
    const auto ring = KeyRing::load(file);
    // Printed in decimal: mode 0600 appears as 384 in a failure message.
    const auto mode = std::to_string(static_cast<int>(c.perms));
    if (c.taken) {
      ASSERT_TRUE(text) << mode << ": " << text.error();
      EXPECT_EQ(*text, "pms = " + std::string(64, 'a') + "\n");
      ASSERT_TRUE(ring) << ring.error();
      EXPECT_EQ(ring->size(), 1u);
      EXPECT_FALSE(util::readable_by_others(file));
      // The checks below read error(), which may not be called on a result that holds a value.
      continue;
    }
    ASSERT_FALSE(text) << mode;
    EXPECT_EQ(text.error(), "The MQTT keys file " + file.string() +
                                " may be read by group or other users on this computer. Make it private: chmod 600 " +
                                file.string() + ".");
    ASSERT_FALSE(ring) << mode;
    EXPECT_EQ(ring.error(), text.error());
  }
}

// The second argument says what kind of file it is and the third which setting holds its path;
// both end up in the message.
TEST_F(PrivateFile, AMissingFileNamesItsSetting) {
  const auto text = read_private_file(dir / "nothing", "password", "password_file");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "The MQTT password file " + (dir / "nothing").string() +
                              " cannot be read. Check the path in [mqtt] "
                              "password_file.");
}

}  // namespace
}  // namespace kelbra::service::mqtt
