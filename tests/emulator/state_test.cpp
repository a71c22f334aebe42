// The shared state: where it lives, what a fresh encoder is, corrupt files,
// and processes changing it at the same time.
#include <array>
#include <fstream>
#include <functional>
#include <sstream>

#include "emulator_test.hpp"

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace kelbra::emulator_test {
namespace {

namespace fs = std::filesystem;

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

using StateTest = EncoderTest;
KELBRA_BOTH_ENCODERS(StateTest);

TEST_P(StateTest, AMissingStateIsAFreshEncoderWithABlankCard) {
  ASSERT_FALSE(fs::exists(state_file(kind())));
  char data[KELBRA_ANSWER_HEX_SIZE];
  ASSERT_EQ(ReadCard(kind(), data), 0);
  EXPECT_EQ(std::string(data).substr(0, 46), "AAE401" + std::string(40, '0'));
  EXPECT_EQ(std::string(data).substr(56, 8), "12345678");
  const nlohmann::json s = state(kind());
  EXPECT_EQ(s["format"], 1);
  EXPECT_EQ(s["encoder"], kind() == kD12 ? "d12" : "d12c");
  EXPECT_TRUE(s["records"].empty());
}

TEST_P(StateTest, EachEncoderKindHasItsOwnState) {
  const int32_t other = kind() == kD12 ? kD12C : kD12;
  ASSERT_EQ(kelbra_emulator_remove_card(kind()), KELBRA_EMULATOR_OK);
  EXPECT_TRUE(state(kind())["card"].is_null());
  EXPECT_FALSE(state(other)["card"].is_null());
}

// Only the low byte of the kind selects the encoder, as in the library.
TEST(StatePath, FollowsTheLowByteOfTheKindAndTheEnvironment) {
  const char* saved = std::getenv("KELBRA_EMULATOR_DIR");
  const std::string restore = saved ? saved : "";
  set_env("KELBRA_EMULATOR_DIR", "/tmp/somewhere");
  char path[256];
  ASSERT_GT(kelbra_emulator_state_path(0x100, path, sizeof path), 0);
  EXPECT_STREQ(path, "/tmp/somewhere/d12.json");
  ASSERT_GT(kelbra_emulator_state_path(0x80, path, sizeof path), 0);
  EXPECT_STREQ(path, "/tmp/somewhere/d12c.json");
  if (saved)
    set_env("KELBRA_EMULATOR_DIR", restore);
  else
    unset_env("KELBRA_EMULATOR_DIR");
}

#ifndef _WIN32
struct Environment {
  const char* name;
  const char* xdg_state_home;  // nullptr: unset
  const char* expected;
};
void PrintTo(const Environment& e, std::ostream* os) { *os << e.name; }

class StateDirectory : public ::testing::TestWithParam<Environment> {
 protected:
  void SetUp() override {
    for (const char* name : {"KELBRA_EMULATOR_DIR", "XDG_STATE_HOME", "HOME"}) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value)
        set_env(name, *value);
      else
        unset_env(name);
    }
  }
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST_P(StateDirectory, IsTheUsersStateDirectoryUnlessOverridden) {
  unset_env("KELBRA_EMULATOR_DIR");
  set_env("HOME", "/home/desk");
  if (GetParam().xdg_state_home)
    set_env("XDG_STATE_HOME", GetParam().xdg_state_home);
  else
    unset_env("XDG_STATE_HOME");
  std::array<char, 256> path{};
  const int32_t needed = kelbra_emulator_state_path(kD12C, path.data(), static_cast<int32_t>(path.size()));
  ASSERT_GT(needed, 0);
  EXPECT_STREQ(path.data(), GetParam().expected);
  EXPECT_EQ(needed, static_cast<int32_t>(std::strlen(GetParam().expected) + 1));
}

INSTANTIATE_TEST_SUITE_P(
    Environments, StateDirectory,
    ::testing::Values(Environment{"XdgSet", "/var/xdg", "/var/xdg/kelbra/emulator/d12c.json"},
                      Environment{"XdgUnset", nullptr, "/home/desk/.local/state/kelbra/emulator/d12c.json"},
                      Environment{"XdgRelative", "relative", "/home/desk/.local/state/kelbra/emulator/d12c.json"},
                      Environment{"XdgEmpty", "", "/home/desk/.local/state/kelbra/emulator/d12c.json"}),
    [](const auto& info) { return std::string(info.param.name); });
#endif

TEST_F(EmulatorTest, ATextResultTooLongForTheBufferWritesNothing) {
  char path[4] = "abc";
  const int32_t needed = kelbra_emulator_state_path(kD12, path, sizeof path);
  EXPECT_EQ(needed, static_cast<int32_t>((dir_ / "d12.json").string().size() + 1));
  EXPECT_STREQ(path, "abc");
  EXPECT_EQ(kelbra_emulator_state_json(kD12, nullptr, 10), KELBRA_EMULATOR_BAD_ARGUMENT);
}

// Corrupt states, each made from a valid one so that just one thing is wrong.
struct Corruption {
  const char* name;
  std::function<std::string(nlohmann::json)> make;
};
void PrintTo(const Corruption& c, std::ostream* os) { *os << c.name; }

const Corruption kCorruptions[] = {
    {"NotJson", [](nlohmann::json) { return std::string("this is not a state\n"); }},
    {"Empty", [](nlohmann::json) { return std::string(); }},
    {"Torn",
     [](nlohmann::json s) {
       const std::string t = s.dump(2);
       return t.substr(0, t.size() / 2);
     }},
    {"LaterFormat",
     [](nlohmann::json s) {
       s["format"] = 2;
       return s.dump();
     }},
    {"OtherEncoder",
     [](nlohmann::json s) {
       s["encoder"] = s["encoder"] == "d12" ? "d12c" : "d12";
       return s.dump();
     }},
    {"ShortImage",
     [](nlohmann::json s) {
       s["card"]["image"] = std::string(38, '0');
       return s.dump();
     }},
    {"NotHex",
     [](nlohmann::json s) {
       s["rid"] = "XYZW0000";
       return s.dump();
     }},
    {"MissingE2",
     [](nlohmann::json s) {
       s.erase("e2");
       return s.dump();
     }},
    {"BeepOutOfRange",
     [](nlohmann::json s) {
       s["buzzer"]["last"] = 256;
       return s.dump();
     }},
    {"ShortRecord",
     [](nlohmann::json s) {
       s["records"].push_back("55");
       return s.dump();
     }},
};

class CorruptState : public EmulatorTest, public ::testing::WithParamInterface<std::tuple<int32_t, Corruption>> {
 protected:
  int32_t kind() const { return std::get<0>(GetParam()); }
};

TEST_P(CorruptState, IsReportedByEveryEntryAndLeftAsItIs) {
  const std::string corrupt = std::get<1>(GetParam()).make(state(kind()));
  write_file(state_file(kind()), corrupt);

  char data[KELBRA_ANSWER_HEX_SIZE] = "untouched";
  EXPECT_EQ(initializeUSB(kind()), KELBRA_EMULATOR_DRIVER_CORRUPT_STATE);
  EXPECT_EQ(ReadCard(kind(), data), KELBRA_EMULATOR_DRIVER_CORRUPT_STATE);
  EXPECT_EQ(CheckOutCard(kind(), 1, 2, 3, "2506151430", data), KELBRA_EMULATOR_DRIVER_CORRUPT_STATE);
  EXPECT_EQ(kelbra_emulator_remove_card(kind()), KELBRA_EMULATOR_CORRUPT_STATE);
  EXPECT_EQ(kelbra_emulator_add_record(kind(), std::array<uint8_t, 37>{}.data()), KELBRA_EMULATOR_CORRUPT_STATE);
  EXPECT_EQ(kelbra_emulator_state_json(kind(), nullptr, 0), KELBRA_EMULATOR_CORRUPT_STATE);
  EXPECT_EQ(file_text(state_file(kind())), corrupt);
}

// Reset is the one way past a corrupt state, and it is asked for.
TEST_P(CorruptState, ResetReplacesIt) {
  write_file(state_file(kind()), std::get<1>(GetParam()).make(state(kind())));
  ASSERT_EQ(kelbra_emulator_reset(kind()), KELBRA_EMULATOR_OK);
  char data[KELBRA_ANSWER_HEX_SIZE];
  EXPECT_EQ(ReadCard(kind(), data), 0);
}

INSTANTIATE_TEST_SUITE_P(Files, CorruptState,
                         ::testing::Combine(::testing::Values(kD12, kD12C), ::testing::ValuesIn(kCorruptions)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) == kD12 ? "D12_" : "D12C_") +
                                  std::get<1>(info.param).name;
                         });

// A state directory that cannot be made: a file stands where it would go.
TEST_P(StateTest, AnUnusableStateDirectoryIsReportedAsSuch) {
  write_file(dir_ / "plain-file", "");
  set_env("KELBRA_EMULATOR_DIR", (dir_ / "plain-file" / "emulator").string());
  char data[KELBRA_ANSWER_HEX_SIZE];
  EXPECT_EQ(initializeUSB(kind()), KELBRA_EMULATOR_DRIVER_IO_ERROR);
  EXPECT_EQ(ReadCard(kind(), data), KELBRA_EMULATOR_DRIVER_IO_ERROR);
  EXPECT_EQ(kelbra_emulator_reset(kind()), KELBRA_EMULATOR_IO_ERROR);
  EXPECT_EQ(kelbra_emulator_state_json(kind(), nullptr, 0), KELBRA_EMULATOR_IO_ERROR);
}

TEST_F(EmulatorTest, AStateSurvivesAWriteAndReadOfTheFile) {
  const std::array<uint8_t, 20> image{0xC9, 1, 2, 3};
  ASSERT_EQ(kelbra_emulator_place_card(kD12C, image.data(), nullptr), KELBRA_EMULATOR_OK);
  ASSERT_EQ(kelbra_emulator_add_record(kD12C, std::array<uint8_t, 37>{0x55, 9}.data()), KELBRA_EMULATOR_OK);
  const std::string text = file_text(state_file(kD12C));
  EXPECT_EQ(text, state_text(kD12C));
  EXPECT_EQ(nlohmann::json::parse(text)["card"]["image"], "C9010203" + std::string(32, '0'));
  EXPECT_FALSE(fs::exists(dir_ / "d12c.json.tmp")) << "the temporary file was renamed into place";
}

#ifndef _WIN32
// Children change the same encoder through the driver and the control
// interface at once while another reads the file without the lock: every
// change must arrive and no read may see a torn file.
constexpr int kChangesPerChild = 40;

int run_child(const std::function<bool()>& body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body() ? 0 : 1);
  return pid;
}

bool exit_ok(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_P(StateTest, ConcurrentProcessesLoseNoChangeAndNeverSeeATornFile) {
  ASSERT_EQ(kelbra_emulator_reset(kind()), KELBRA_EMULATOR_OK);
  const int32_t k = kind();
  const fs::path file = state_file(k);
  const pid_t e2_writer = run_child([k] {
    for (int i = 0; i < kChangesPerChild; ++i) {
      const uint8_t value = static_cast<uint8_t>(0x80 + i);
      if (WriteE2(k, i, 1, &value) != 0) return false;
    }
    return true;
  });
  const pid_t record_writer = run_child([k] {
    for (int i = 0; i < kChangesPerChild; ++i) {
      std::array<uint8_t, 37> r{};
      r[1] = static_cast<uint8_t>(i);
      if (kelbra_emulator_add_record(k, r.data()) != KELBRA_EMULATOR_OK) return false;
    }
    return true;
  });
  const pid_t reader = run_child([file] {
    for (int i = 0; i < 2 * kChangesPerChild; ++i) {
      if (!nlohmann::json::accept(file_text(file))) return false;
    }
    return true;
  });
  EXPECT_TRUE(exit_ok(e2_writer));
  EXPECT_TRUE(exit_ok(record_writer));
  EXPECT_TRUE(exit_ok(reader)) << "a reader saw a torn state file";

  const nlohmann::json s = state(k);
  const auto e2 =
      bytes_of_hex(s["e2"][0].get<std::string>() + s["e2"][1].get<std::string>() + s["e2"][2].get<std::string>());
  for (int i = 0; i < kChangesPerChild; ++i) EXPECT_EQ(e2[static_cast<std::size_t>(i)], 0x80 + i) << "E2 " << i;
  ASSERT_EQ(s["records"].size(), static_cast<std::size_t>(kChangesPerChild));
  for (int i = 0; i < kChangesPerChild; ++i) {
    EXPECT_EQ(bytes_of_hex(s["records"][static_cast<std::size_t>(i)].get<std::string>())[1], i) << "record " << i;
  }
}
#endif

}  // namespace
}  // namespace kelbra::emulator_test
