// The emulated encoder shared by several processes at once: writers issue
// guest cards and read the card back, a reader parses the state file with no
// lock. Every card any process sees is one that was issued, whole; afterwards
// the state file holds the last card one of the writers issued.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kelbra/emulator.h"
#include "kelbra/kelbra.h"
#include "port/port.hpp"

// The library's waits: none of the commands used here waits on the D12C.
namespace kelbra::port {
void wait_ms(std::uint32_t) {}
}  // namespace kelbra::port

namespace kelbra::test {
namespace {

namespace fs = std::filesystem;

constexpr int32_t kD12 = 0;
constexpr int32_t kD12C = 1;
constexpr int kWriters = 3;
constexpr int kCardsPerWriter = 30;
constexpr int kReaderPasses = 120;
constexpr std::size_t kImageChars = 40;
constexpr std::size_t kImageAt = 6;  // image byte 0 in the card data string
const std::string kBlankImage(kImageChars, '0');

std::string lock_of(int writer) { return "0102030" + std::to_string(writer); }

// The hex text of the image writer w's i-th card carries.
std::string issue(int32_t kind, int writer, int i) {
  std::array<char, KELBRA_CARD_HEX_SIZE> out{};
  const std::string lock = lock_of(writer);
  if (GuestCard(kind, 0x345678, writer, i, 0, 0, "2506151430", "2612312359", lock.c_str(), out.data()) != 0) return "";
  return out.data();
}

std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

pid_t run_child(const std::function<bool()>& body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body() ? 0 : 1);
  return pid;
}

bool exited_ok(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class EmulatorProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kelbra-processes-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    ASSERT_EQ(setenv("KELBRA_EMULATOR_DIR", dir_.c_str(), 1), 0);
    // The images every writer will issue, composed on the other encoder first.
    for (int w = 0; w < kWriters; ++w)
      for (int i = 0; i < kCardsPerWriter; ++i) issued_.insert(issue(kD12, w, i));
    ASSERT_EQ(issued_.size(), static_cast<std::size_t>(kWriters * kCardsPerWriter));
    ASSERT_EQ(kelbra_emulator_reset(kD12C), KELBRA_EMULATOR_OK);
    std::array<char, 512> path{};
    ASSERT_GT(kelbra_emulator_state_path(kD12C, path.data(), static_cast<int32_t>(path.size())), 0);
    state_file_ = path.data();
  }
  void TearDown() override {
    unsetenv("KELBRA_EMULATOR_DIR");
    fs::remove_all(dir_);
  }

  // A whole card: blank, or one that some writer issued.
  bool whole(const std::string& image) const { return image == kBlankImage || issued_.contains(image); }

  fs::path dir_;
  fs::path state_file_;
  std::set<std::string> issued_;
};

TEST_F(EmulatorProcesses, WritersAndAReaderSeeOnlyWholeCardsAndTheLastCardStays) {
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w)
    children.push_back(run_child([this, w] {
      for (int i = 0; i < kCardsPerWriter; ++i) {
        if (issue(kD12C, w, i).empty()) return false;
        std::array<char, KELBRA_ANSWER_HEX_SIZE> data{};
        const int32_t r = ReadCard(kD12C, data.data());
        // Another writer's command between ours and its answer drops the
        // answer: callers that share an encoder serialise their calls.
        if (r == KELBRA_EMULATOR_DRIVER_NOTHING_TO_READ) continue;
        if (r != 0 || !whole(std::string(data.data()).substr(kImageAt, kImageChars))) return false;
      }
      return true;
    }));
  const pid_t reader = run_child([this] {
    for (int i = 0; i < kReaderPasses; ++i) {
      const auto state = nlohmann::json::parse(file_text(state_file_), nullptr, false);
      if (state.is_discarded() || !whole(state["card"]["image"].get<std::string>())) return false;
    }
    return true;
  });
  for (const pid_t c : children) EXPECT_TRUE(exited_ok(c)) << "a writer saw a torn card or failed to issue";
  EXPECT_TRUE(exited_ok(reader)) << "the reader saw a torn state file";

  const auto state = nlohmann::json::parse(file_text(state_file_), nullptr, false);
  ASSERT_FALSE(state.is_discarded());
  std::set<std::string> last;
  for (int w = 0; w < kWriters; ++w) last.insert(issue(kD12, w, kCardsPerWriter - 1));
  EXPECT_TRUE(last.contains(state["card"]["image"].get<std::string>())) << state.dump(2);
  // What the control interface reads is the same state.
  char probe = 0;
  const int32_t needed = kelbra_emulator_state_json(kD12C, &probe, 0);
  ASSERT_GT(needed, 0);
  std::vector<char> json(static_cast<std::size_t>(needed));
  ASSERT_GT(kelbra_emulator_state_json(kD12C, json.data(), static_cast<int32_t>(json.size())), 0);
  EXPECT_EQ(nlohmann::json::parse(json.data()), state);
}

}  // namespace
}  // namespace kelbra::test
