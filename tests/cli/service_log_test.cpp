// kelbra serve's log lines: their levels, the two forms of standard error,
// and the rotating file the Windows service writes.
#include "service_log.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

namespace kelbra::cli {
namespace {

struct LevelCase {
  std::string line;
  LogLevel level;
  std::string text;
};

TEST(ServiceLog, ALineSaysItsLevelWithItsFirstWord) {
  const LevelCase cases[] = {
      {"error: mqtt: the broker refused the connection", LogLevel::error, "mqtt: the broker refused the connection"},
      {"warning: no token yet", LogLevel::warning, "no token yet"},
      {"ready: state in /var/lib/kelbra", LogLevel::info, "ready: state in /var/lib/kelbra"},
      // Only the word itself with its colon and space: the rest is text.
      {"errors: 3 jobs", LogLevel::info, "errors: 3 jobs"},
      {"warning:", LogLevel::info, "warning:"},
      {"mqtt: warning: x", LogLevel::info, "mqtt: warning: x"},
  };
  for (const LevelCase& c : cases) {
    const LevelledLine got = level_of(c.line);
    EXPECT_EQ(got.level, c.level) << c.line;
    EXPECT_EQ(got.text, c.text) << c.line;
  }
}

TEST(ServiceLog, TheJournalGetsThePriorityAndNoTimeATerminalGetsBoth) {
  const std::string now = "2027-01-01T10:00:00.000Z";
  EXPECT_EQ(stderr_line({LogLevel::error, "x"}, true, now), "<3>x");
  EXPECT_EQ(stderr_line({LogLevel::warning, "x"}, true, now), "<4>x");
  EXPECT_EQ(stderr_line({LogLevel::info, "x"}, true, now), "<6>x");
  EXPECT_EQ(stderr_line({LogLevel::warning, "x"}, false, now), now + " warning kelbra serve: x");
}

std::string contents(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ServiceLog, TheFileIsRolledAtItsLimitKeepingTheNewestOldFiles) {
  // A folder of this process's own: other runs may use the temporary folder at the same time.
  const auto folder = std::filesystem::temp_directory_path() / ("kelbra-log-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  const auto file = folder / "kelbra.log";
  {
    // 100 bytes a file, two old files: lines of 40 bytes (with the line end), two a file.
    RotatingFile log(file, 100, 2);
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(log.write(std::string(38, static_cast<char>('a' + i))));
  }
#ifdef _WIN32
  const std::string end = "\r\n";
#else
  const std::string end = "\n";
#endif
  const auto line = [&](char c) { return std::string(38, c) + end; };
  EXPECT_EQ(contents(file), line('g'));
  EXPECT_EQ(contents(folder / "kelbra.log.1"), line('e') + line('f'));
  EXPECT_EQ(contents(folder / "kelbra.log.2"), line('c') + line('d'));
  EXPECT_FALSE(std::filesystem::exists(folder / "kelbra.log.3"));
  // A new process goes on with the file there, counting what it holds.
  {
    RotatingFile log(file, 100, 2);
    ASSERT_TRUE(log.write(std::string(38, 'h')));
    ASSERT_TRUE(log.write(std::string(38, 'i')));
  }
  EXPECT_EQ(contents(file), line('i'));
  EXPECT_EQ(contents(folder / "kelbra.log.1"), line('g') + line('h'));
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace kelbra::cli
