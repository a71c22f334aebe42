// Files and folders made private are so whatever the umask.
#include "util/private_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>

namespace kelbra::util {
namespace {

namespace fs = std::filesystem;

class PrivateFiles : public ::testing::Test {
 protected:
  fs::path dir = fs::temp_directory_path() / ("kelbra-util-private-" + std::to_string(std::random_device()()));
  mode_t umask_before = ::umask(0);  // the most open umask: nothing is taken away
  void TearDown() override {
    ::umask(umask_before);
    fs::remove_all(dir);
  }
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  }
};

TEST_F(PrivateFiles, FoldersAndFilesAreTheOwnersAlone) {
  std::error_code ec;
  ASSERT_TRUE(make_private_folder(dir / "state" / "inner", ec)) << ec.message();
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "state"), 0700u);
  EXPECT_EQ(mode_of(dir / "state" / "inner"), 0700u);

  for (const char* mode : {"ab", "wb"}) {
    const fs::path file = dir / "state" / (std::string("jobs-") + mode[0]);
    std::FILE* f = open_private(file, mode);
    ASSERT_NE(f, nullptr);
    std::fputs("line\n", f);
    std::fclose(f);
    EXPECT_EQ(mode_of(file), 0600u) << mode;
    EXPECT_FALSE(readable_by_others(file));
  }
  ASSERT_TRUE(create_private(dir / "state" / "journal.sqlite"));
  EXPECT_EQ(mode_of(dir / "state" / "journal.sqlite"), 0600u);
  EXPECT_EQ(fs::file_size(dir / "state" / "journal.sqlite"), 0u);
}

TEST_F(PrivateFiles, AppendingKeepsWhatIsThereAndAFolderThatExistsIsLeftAlone) {
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  std::error_code ec;
  ASSERT_TRUE(make_private_folder(dir, ec));
  EXPECT_EQ(mode_of(dir), 0750u);
  for (int i = 0; i < 2; ++i) {
    std::FILE* f = open_private(dir / "log", "ab");
    ASSERT_NE(f, nullptr);
    std::fputs("x", f);
    std::fclose(f);
  }
  EXPECT_EQ(fs::file_size(dir / "log"), 2u);
  // The service's own state folder is made private even when it exists.
  ASSERT_TRUE(make_private_folder(dir, ec, true));
  EXPECT_EQ(mode_of(dir), 0700u);
}

TEST_F(PrivateFiles, AFileOthersMayReadIsNamedSo) {
  fs::create_directories(dir);
  std::FILE* f = std::fopen((dir / "open").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  fs::permissions(dir / "open", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  EXPECT_EQ(readable_by_others(dir / "open"), "group or other users");
  EXPECT_EQ(private_command("/x/keys"), "chmod 600 /x/keys");
}

}  // namespace
}  // namespace kelbra::util
