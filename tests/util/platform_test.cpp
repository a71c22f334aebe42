// The platform on Linux: files and folders made private are so whatever the
// umask; durable writes; randomness; processes.
#include "util/platform.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>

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
    struct stat st{};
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

std::string contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(PrivateFiles, AWriteReplacesTheWholeFileAndLeavesNoTemporaryOne) {
  std::error_code ec;
  ASSERT_TRUE(make_private_folder(dir, ec));
  const fs::path file = dir / "tokens";
  ASSERT_TRUE(write_durably(file, "first\n"));
  const auto first = file_stamp(file);
  ASSERT_TRUE(first);
  ASSERT_TRUE(write_durably(file, "second, longer\n"));
  EXPECT_EQ(contents(file), "second, longer\n");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_FALSE(fs::exists(dir / "tokens.tmp"));
  EXPECT_NE(file_stamp(file), first);
  EXPECT_EQ(file_stamp(dir / "none"), std::nullopt);
  // A folder that is gone: false, and nothing half-written anywhere.
  EXPECT_FALSE(write_durably(dir / "gone" / "tokens", "x"));
  EXPECT_FALSE(fs::exists(dir / "gone"));
}

TEST_F(PrivateFiles, ReplacingKeepsTheOldFileUnderItsArchiveName) {
  fs::create_directories(dir);
  ASSERT_TRUE(write_durably(dir / "jobs", "old"));
  ASSERT_TRUE(write_durably(dir / "jobs.next", "new"));
  ASSERT_TRUE(replace_keeping(dir / "jobs", dir / "jobs.next", dir / "jobs-1"));
  EXPECT_EQ(contents(dir / "jobs"), "new");
  EXPECT_EQ(contents(dir / "jobs-1"), "old");
  EXPECT_FALSE(fs::exists(dir / "jobs.next"));
  EXPECT_FALSE(replace_keeping(dir / "jobs", dir / "missing", dir / "jobs-2"));
  EXPECT_EQ(contents(dir / "jobs"), "new");
  EXPECT_FALSE(fs::exists(dir / "jobs-2"));
}

TEST(Randomness, FillsEveryByteAndNeverRepeats) {
  // 300 bytes: more than one getentropy call gives.
  std::vector<std::uint8_t> a(300, 0), b(300, 0);
  random_bytes(a);
  random_bytes(b);
  EXPECT_NE(a, b);
  // A byte left at zero by a short fill shows as a run of zeros at the end;
  // 16 random zeros in a row happen once in 2^128.
  EXPECT_NE(std::vector<std::uint8_t>(a.end() - 16, a.end()), std::vector<std::uint8_t>(16, 0));
  EXPECT_NE(std::vector<std::uint8_t>(a.begin() + 256, a.begin() + 272), std::vector<std::uint8_t>(16, 0));
}

TEST(Processes, ThisOneRunsAndAnEndedOneDoesNot) {
  EXPECT_EQ(current_process_id(), static_cast<std::int64_t>(::getpid()));
  EXPECT_TRUE(process_alive(current_process_id()));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);  // reaped: the id names no process now
  EXPECT_FALSE(process_alive(child));
  EXPECT_FALSE(process_alive(0));
  EXPECT_FALSE(process_alive(-1));
  EXPECT_FALSE(boot_identity().empty());
  EXPECT_EQ(boot_identity(), boot_identity());
  EXPECT_TRUE(same_boot(boot_identity(), boot_identity()));
  EXPECT_FALSE(same_boot("", ""));
  EXPECT_FALSE(same_boot("a", "b"));
  EXPECT_TRUE(same_boot("started:1000", "started:1030"));  // clock corrections
  EXPECT_FALSE(same_boot("started:1000", "started:1200"));
  EXPECT_FALSE(host_name().empty());
  const auto folder = program_folder();
  ASSERT_TRUE(folder);
  EXPECT_TRUE(fs::is_regular_file(*folder / "kelbra_util_tests")) << *folder;
}

}  // namespace
}  // namespace kelbra::util
