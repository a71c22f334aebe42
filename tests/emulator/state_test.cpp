// The shared state: where it lives, what a fresh encoder is, corrupt files,
// and processes changing it at the same time.
#include <array>
#include <fstream>
#include <functional>
#include <sstream>

#include "emulator_test.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace kelbra::emulator_test {
namespace {

namespace fs = std::filesystem;

// Drives the emulator through its driver calls and its kelbra_emulator_ control calls, then checks
// the result codes, the state as JSON and the file on disk. Each encoder kind keeps one state file
// in the test's own directory, and tests damage, replace or lock that file directly to see what
// the calls answer. The two interfaces report the same trouble with different codes, so both are
// checked. Outside Windows, forked children stand in for other programs and for a user without
// write access.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The temporary stream closes at the end of the statement, so the text can be read back as soon as
// this returns. Binary mode keeps line ends and NUL bytes as given.
void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

using StateTest = EncoderTest;
// gtest ties this to the TEST_P cases by the suite name, so it must use the same alias as they do.
KELBRA_BOTH_ENCODERS(StateTest);

TEST_P(StateTest, AMissingStateIsAFreshEncoderWithABlankCard) {
  ASSERT_FALSE(fs::exists(state_file(kind())));
  char data[KELBRA_ANSWER_HEX_SIZE];
  ASSERT_EQ(ReadCard(kind(), data), 0);
  // Two hex digits stand for each byte: "AAE401" is 3 bytes and the blank image 20, which makes 6
  // + 40 = 46 digits. The serial at digit 56 is therefore byte 28.
  EXPECT_EQ(std::string(data).substr(0, 46), "AAE401" + std::string(40, '0'));
  EXPECT_EQ(std::string(data).substr(56, 8), "12345678");
  const nlohmann::json s = state(kind());
  EXPECT_EQ(s["format"], 1);
  EXPECT_EQ(s["encoder"], kind() == kD12 ? "d12" : "d12c");
  EXPECT_TRUE(s["records"].empty());
}

// Removes the card from one encoder and checks that the other still has its own.
TEST_P(StateTest, EachEncoderKindHasItsOwnState) {
  const int32_t other = kind() == kD12 ? kD12C : kD12;
  ASSERT_EQ(kelbra_emulator_remove_card(kind()), KELBRA_EMULATOR_OK);
  EXPECT_TRUE(state(kind())["card"].is_null());
  EXPECT_FALSE(state(other)["card"].is_null());
}

// Only the low byte of the kind selects the encoder, as in the library.
TEST(StatePath, FollowsTheLowByteOfTheKindAndTheEnvironment) {
  const char* saved = std::getenv("KELBRA_EMULATOR_DIR");
  // Copied at once, because changing the environment can invalidate the pointer from getenv.
  // Afterwards saved is only compared with null.
  const std::string restore = saved ? saved : "";
  set_env("KELBRA_EMULATOR_DIR", "/tmp/somewhere");
  char path[256];
  // 0x100 has a low byte of 0 and selects the D12. 0x80 is neither 0 nor 1 and still selects the
  // D12C.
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
// One setting of XDG_STATE_HOME and the path it must lead to, with HOME fixed at /home/desk.
struct Environment {
  const char* name;
  const char* xdg_state_home;  // nullptr: unset
  const char* expected;
};
// gtest finds this through the argument's namespace and prints the name in place of the raw bytes
// of the struct.
void PrintTo(const Environment& e, std::ostream* os) { *os << e.name; }

// Saves the three variables that these cases depend on and puts them back in TearDown, which gtest
// also runs after a failed ASSERT in the test body.
class StateDirectory : public ::testing::TestWithParam<Environment> {
 protected:
  void SetUp() override {
    for (const char* name : {"KELBRA_EMULATOR_DIR", "XDG_STATE_HOME", "HOME"}) {
      const char* value = std::getenv(name);
      // An unset variable is kept as nullopt, apart from one set to an empty string, so that
      // TearDown can unset it again. The value is copied because later changes can invalidate the
      // getenv pointer.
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
  // A null name must not reach set_env, which takes a std::string, so the unset case has its own
  // branch.
  if (GetParam().xdg_state_home)
    set_env("XDG_STATE_HOME", GetParam().xdg_state_home);
  else
    unset_env("XDG_STATE_HOME");
  std::array<char, 256> path{};
  const int32_t needed = kelbra_emulator_state_path(kD12C, path.data(), static_cast<int32_t>(path.size()));
  ASSERT_GT(needed, 0);
  EXPECT_STREQ(path.data(), GetParam().expected);
  // The result counts the closing NUL: "/var/xdg/kelbra/emulator/d12c.json" has 34 characters and
  // gives 35.
  EXPECT_EQ(needed, static_cast<int32_t>(std::strlen(GetParam().expected) + 1));
}

// Only an absolute XDG_STATE_HOME is used. Unset, relative and empty values all fall back to
// .local/state under HOME.
INSTANTIATE_TEST_SUITE_P(
    Environments, StateDirectory,
    ::testing::Values(Environment{"XdgSet", "/var/xdg", "/var/xdg/kelbra/emulator/d12c.json"},
                      Environment{"XdgUnset", nullptr, "/home/desk/.local/state/kelbra/emulator/d12c.json"},
                      Environment{"XdgRelative", "relative", "/home/desk/.local/state/kelbra/emulator/d12c.json"},
                      Environment{"XdgEmpty", "", "/home/desk/.local/state/kelbra/emulator/d12c.json"}),
    [](const auto& info) { return std::string(info.param.name); });
#endif

TEST_F(EmulatorTest, ATextResultTooLongForTheBufferWritesNothing) {
  // "abc" and its NUL fill the buffer exactly, and the file name alone is longer than that. The
  // call must return the size it needs and leave all four bytes as they were.
  char path[4] = "abc";
  const int32_t needed = kelbra_emulator_state_path(kD12, path, sizeof path);
  EXPECT_EQ(needed, static_cast<int32_t>((dir_ / "d12.json").string().size() + 1));
  EXPECT_STREQ(path, "abc");
  // A null buffer is accepted only with size 0, which asks for the needed size; with size 10 it is
  // a bad argument.
  EXPECT_EQ(kelbra_emulator_state_json(kD12, nullptr, 10), KELBRA_EMULATOR_BAD_ARGUMENT);
}

// Corrupt states, each made from a valid one so that just one thing is wrong.
struct Corruption {
  const char* name;
  // Takes the valid state by value, so a case can change its copy freely. It returns text, since
  // some cases are not JSON at all.
  std::function<std::string(nlohmann::json)> make;
};
void PrintTo(const Corruption& c, std::ostream* os) { *os << c.name; }

const Corruption kCorruptions[] = {
    {"NotJson", [](nlohmann::json) { return std::string("this is not a state\n"); }},
    {"Empty", [](nlohmann::json) { return std::string(); }},
    {"Torn",
     [](nlohmann::json s) {
       // Half of the text leaves the outer object unclosed, like a write that stopped midway.
       const std::string t = s.dump(2);
       return t.substr(0, t.size() / 2);
     }},
    {"LaterFormat",
     [](nlohmann::json s) {
       // The format in use is 1; a higher number is refused even though the rest still reads as
       // valid.
       s["format"] = 2;
       return s.dump();
     }},
    {"OtherEncoder",
     [](nlohmann::json s) {
       // Swaps the name instead of setting a fixed one, so that it is wrong for both encoder
       // kinds.
       s["encoder"] = s["encoder"] == "d12" ? "d12c" : "d12";
       return s.dump();
     }},
    {"ShortImage",
     [](nlohmann::json s) {
       // 38 digits are 19 bytes, one short of a card image.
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
       // A missing "e2" is corruption, whereas a missing "faults" is accepted as no faults.
       s.erase("e2");
       return s.dump();
     }},
    {"BeepOutOfRange",
     [](nlohmann::json s) {
       // 256 is the first value that no longer fits in a byte.
       s["buzzer"]["last"] = 256;
       return s.dump();
     }},
    {"ShortRecord",
     [](nlohmann::json s) {
       // A record is 37 bytes, or 74 hex digits; this one has a single byte.
       s["records"].push_back("55");
       return s.dump();
     }},
    // A float where an integer belongs; 1e300 converted to an integer is undefined.
    {"HugeFloatFormat",
     [](nlohmann::json s) {
       s["format"] = 1e300;
       return s.dump();
     }},
    {"FractionalBeep",
     [](nlohmann::json s) {
       // Plain conversion would turn 1.5 into 1, a believable count, so the type has to be checked
       // before the value.
       s["buzzer"]["count"] = 1.5;
       return s.dump();
     }},
    {"UnsignedPastInt64",
     [](nlohmann::json s) {
       // This is a true integer in JSON, but squeezed into a signed 64-bit value it would come out
       // as -1.
       s["buzzer"]["count"] = UINT64_MAX;
       return s.dump();
     }},
    // Valid JSON, then a NUL and garbage that a rewrite would silently drop.
    {"BytesAfterANul", [](nlohmann::json s) { return s.dump() + std::string(1, '\0') + "garbage"; }},
    {"BytesAfterTheValue", [](nlohmann::json s) { return s.dump() + " {}"; }},
};

// Pairs an encoder kind with a corruption, so each damaged file is tried on both encoders.
class CorruptState : public EmulatorTest, public ::testing::WithParamInterface<std::tuple<int32_t, Corruption>> {
 protected:
  int32_t kind() const { return std::get<0>(GetParam()); }
};

TEST_P(CorruptState, IsReportedByEveryEntryAndLeftAsItIs) {
  // The valid state must be fetched before the file is overwritten, because the control interface
  // refuses to report a corrupt one.
  const std::string corrupt = std::get<1>(GetParam()).make(state(kind()));
  write_file(state_file(kind()), corrupt);

  char data[KELBRA_ANSWER_HEX_SIZE] = "untouched";
  EXPECT_EQ(initializeUSB(kind()), KELBRA_EMULATOR_DRIVER_CORRUPT_STATE);
  EXPECT_EQ(ReadCard(kind(), data), KELBRA_EMULATOR_DRIVER_CORRUPT_STATE);
  EXPECT_EQ(CheckOutCard(kind(), 1, 2, 3, "2506151430", data), KELBRA_EMULATOR_DRIVER_CORRUPT_STATE);
  EXPECT_EQ(kelbra_emulator_remove_card(kind()), KELBRA_EMULATOR_CORRUPT_STATE);
  EXPECT_EQ(kelbra_emulator_add_record(kind(), std::array<uint8_t, 37>{}.data()), KELBRA_EMULATOR_CORRUPT_STATE);
  EXPECT_EQ(kelbra_emulator_state_json(kind(), nullptr, 0), KELBRA_EMULATOR_CORRUPT_STATE);
  // Compares the whole file, since several of the calls above would change the state if they
  // accepted it.
  EXPECT_EQ(file_text(state_file(kind())), corrupt);
}

// Reset is the one way past a corrupt state, and it is asked for.
TEST_P(CorruptState, ResetReplacesIt) {
  // The same damaged files as above: reset must succeed on them, and the read after it shows that
  // a usable state is back.
  write_file(state_file(kind()), std::get<1>(GetParam()).make(state(kind())));
  ASSERT_EQ(kelbra_emulator_reset(kind()), KELBRA_EMULATOR_OK);
  char data[KELBRA_ANSWER_HEX_SIZE];
  EXPECT_EQ(ReadCard(kind(), data), 0);
}

INSTANTIATE_TEST_SUITE_P(Files, CorruptState,
                         ::testing::Combine(::testing::Values(kD12, kD12C), ::testing::ValuesIn(kCorruptions)),
                         [](const auto& info) {
                           // The kind comes first in the name, as in D12C_Torn, because each
                           // corruption appears once for each kind.
                           return std::string(std::get<0>(info.param) == kD12 ? "D12_" : "D12C_") +
                                  std::get<1>(info.param).name;
                         });

// A state directory that cannot be made: a file stands where it would go.
TEST_P(StateTest, AnUnusableStateDirectoryIsReportedAsSuch) {
  // No directory can be made below a regular file, not even by root, so this fails the same way
  // whoever runs the tests.
  write_file(dir_ / "plain-file", "");
  set_env("KELBRA_EMULATOR_DIR", (dir_ / "plain-file" / "emulator").string());
  char data[KELBRA_ANSWER_HEX_SIZE];
  EXPECT_EQ(initializeUSB(kind()), KELBRA_EMULATOR_DRIVER_IO_ERROR);
  EXPECT_EQ(ReadCard(kind(), data), KELBRA_EMULATOR_DRIVER_IO_ERROR);
  EXPECT_EQ(kelbra_emulator_reset(kind()), KELBRA_EMULATOR_IO_ERROR);
  EXPECT_EQ(kelbra_emulator_state_json(kind(), nullptr, 0), KELBRA_EMULATOR_IO_ERROR);
}

#ifndef _WIN32
// The child leaves through _exit, so it neither returns into gtest nor runs the parent's exit
// handlers. Its body reports with a bool, because a gtest failure recorded in the child would not
// reach the parent.
int run_child(const std::function<bool()>& body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body() ? 0 : 1);
  return pid;
}

// Waits for the child and collects its status. A child killed by a signal counts as failed, since
// WIFEXITED is false for it.
bool exit_ok(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

#endif

// Larger than any state: refused from its size, without reading it all.
TEST_P(StateTest, AStateFileTooLargeIsCorruptAndLeftAsItIs) {
  ASSERT_EQ(kelbra_emulator_reset(kind()), KELBRA_EMULATOR_OK);
  // 64 << 20 is 67,108,864 bytes, so the file ends up one byte larger than 64 MiB.
  fs::resize_file(state_file(kind()), (std::uintmax_t{64} << 20) + 1);  // sparse: the state, then zero bytes
  char data[KELBRA_ANSWER_HEX_SIZE];
  EXPECT_EQ(ReadCard(kind(), data), KELBRA_EMULATOR_DRIVER_CORRUPT_STATE);
  EXPECT_EQ(kelbra_emulator_state_json(kind(), nullptr, 0), KELBRA_EMULATOR_CORRUPT_STATE);
  // Checks the size instead of the contents, which avoids loading the whole file.
  EXPECT_EQ(fs::file_size(state_file(kind())), (std::uintmax_t{64} << 20) + 1);
}

#ifndef _WIN32
// Files planted in the state directory are never written through.
TEST_P(StateTest, APlantedTemporaryLinkIsNotFollowed) {
  ASSERT_EQ(kelbra_emulator_reset(kind()), KELBRA_EMULATOR_OK);
  const fs::path victim = dir_ / "victim";
  write_file(victim, "precious\n");
  fs::path planted = state_file(kind());
  // += appends to the file name, giving for example d12.json.tmp, while /= would name an entry
  // below it.
  planted += ".tmp";
  fs::create_symlink(victim, planted);
  // The change must still succeed with the link in the way. Writing through the link would put the
  // state into the victim.
  EXPECT_EQ(Buzzer(kind(), 1), 0);
  EXPECT_EQ(file_text(victim), "precious\n");
  // Renaming the planted link into place would leave the state file itself as a link.
  EXPECT_FALSE(fs::is_symlink(state_file(kind())));
  EXPECT_EQ(state(kind())["buzzer"]["count"], 1);
}

struct Planted {
  const char* name;
  // Gets the path of the removed state file and a victim to point at. It returns void, which
  // ASSERT_EQ in the Fifo case requires.
  std::function<void(const fs::path& state, const fs::path& victim)> plant;
};
void PrintTo(const Planted& p, std::ostream* os) { *os << p.name; }

class PlantedStateFile : public EmulatorTest, public ::testing::WithParamInterface<Planted> {};

TEST_P(PlantedStateFile, IsRefusedAndLeftAlone) {
  ASSERT_EQ(kelbra_emulator_reset(kD12C), KELBRA_EMULATOR_OK);
  const fs::path victim = dir_ / "victim.json";
  // The victim is a valid state, so following the link would give a normal answer. The refusal
  // must therefore come from what kind of file it is.
  fs::copy_file(state_file(kD12C), victim);
  const std::string before = file_text(victim);
  // The name has to be free first, since creating a link or a FIFO fails on an existing file.
  fs::remove(state_file(kD12C));
  GetParam().plant(state_file(kD12C), victim);
  char data[KELBRA_ANSWER_HEX_SIZE];
  // Opening a FIFO for reading normally waits for a writer, so in that case it already matters
  // that these calls return at all. The code is an I/O error, not a corrupt state.
  EXPECT_EQ(initializeUSB(kD12C), KELBRA_EMULATOR_DRIVER_IO_ERROR);
  EXPECT_EQ(Buzzer(kD12C, 1), KELBRA_EMULATOR_DRIVER_IO_ERROR);
  EXPECT_EQ(ReadCard(kD12C, data), KELBRA_EMULATOR_DRIVER_IO_ERROR);
  EXPECT_EQ(kelbra_emulator_remove_card(kD12C), KELBRA_EMULATOR_IO_ERROR);
  EXPECT_EQ(kelbra_emulator_state_json(kD12C, nullptr, 0), KELBRA_EMULATOR_IO_ERROR);
  EXPECT_EQ(file_text(victim), before);
}

INSTANTIATE_TEST_SUITE_P(
    Files, PlantedStateFile,
    ::testing::Values(Planted{"SymbolicLink", [](const fs::path& s, const fs::path& v) { fs::create_symlink(v, s); }},
                      Planted{"Directory", [](const fs::path& s, const fs::path&) { fs::create_directory(s); }},
                      Planted{"Fifo",
                              [](const fs::path& s, const fs::path&) { ASSERT_EQ(mkfifo(s.c_str(), 0644), 0); }}),
    [](const auto& info) { return std::string(info.param.name); });

// Another process (here: another open of the lock file) holds the lock.
class HeldLock {
 public:
  // flock belongs to the open file, not to the process, so this lock also blocks the emulator's
  // own open of the same file within the test. O_CREAT makes the file if it is not there yet.
  explicit HeldLock(const fs::path& lock) : fd_(::open(lock.c_str(), O_RDWR | O_CREAT, 0644)) {
    EXPECT_EQ(::flock(fd_, LOCK_EX), 0);
  }
  // Closing the only descriptor of this open releases the lock.
  ~HeldLock() { ::close(fd_); }
  // A copy would close the same descriptor a second time and drop the lock while the other object
  // still counts on it.
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

 private:
  int fd_;
};

TEST_P(StateTest, ALockHeldPastTheWaitAnswersBusy) {
  ASSERT_EQ(kelbra_emulator_reset(kind()), KELBRA_EMULATOR_OK);
  // With no wait allowed, the calls below answer busy at once instead of holding up the test.
  set_env("KELBRA_EMULATOR_LOCK_WAIT", "0");
  fs::path lock = state_file(kind());
  // Replaces the extension, so d12.json is guarded by d12.lock.
  lock.replace_extension(".lock");
  {
    // Lives only to the end of this block; the call after it shows that the encoder works again
    // once the lock is gone.
    const HeldLock held(lock);
    char data[KELBRA_ANSWER_HEX_SIZE];
    EXPECT_EQ(initializeUSB(kind()), KELBRA_EMULATOR_DRIVER_BUSY);
    EXPECT_EQ(ReadCard(kind(), data), KELBRA_EMULATOR_DRIVER_BUSY);
    EXPECT_EQ(kelbra_emulator_remove_card(kind()), KELBRA_EMULATOR_BUSY);
    EXPECT_EQ(kelbra_emulator_state_json(kind(), nullptr, 0), KELBRA_EMULATOR_BUSY);
    EXPECT_STREQ(kelbra_emulator_result_text(KELBRA_EMULATOR_DRIVER_BUSY),
                 "the encoder is busy with another program (its lock was held past the wait); try again");
  }
  EXPECT_EQ(kelbra_emulator_remove_card(kind()), KELBRA_EMULATOR_OK);
  unset_env("KELBRA_EMULATOR_LOCK_WAIT");
}

// Reads need no write access: a read-only directory serves them under a
// shared lock (or none, when no lock file was ever made there), and refuses
// changes. Root may write anywhere, so the check runs as nobody.
TEST_P(StateTest, AReadOnlyStateDirectoryStillServesReads) {
  // Each round starts with a reset, which needs the write access that the end of the round before
  // gave back.
  for (const bool with_lock_file : {true, false}) {
    ASSERT_EQ(kelbra_emulator_reset(kind()), KELBRA_EMULATOR_OK);
    fs::path lock = state_file(kind());
    lock.replace_extension(".lock");
    if (!with_lock_file) fs::remove(lock);
    // Read and search rights for owner, group and others, with write access for none. The child
    // may run under another user, so the rights for others matter too.
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    const int32_t k = kind();
    const pid_t child = run_child([k] {
      // The group is dropped first, because a process that has given up root may no longer change
      // it. This happens in the child, so the test itself keeps its rights.
      if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return false;
      const int32_t needed = kelbra_emulator_state_json(k, nullptr, 0);
      // Asking for the state and initialising must work, while removing the card has to store a
      // change and must fail.
      return needed > 0 && initializeUSB(k) == 0 && kelbra_emulator_remove_card(k) == KELBRA_EMULATOR_IO_ERROR;
    });
    EXPECT_TRUE(exit_ok(child)) << (with_lock_file ? "with" : "without") << " a lock file";
    // Restores write access so that the next round can reset the state and the directory can be
    // cleaned up.
    fs::permissions(dir_, fs::perms::owner_all);
  }
}
#endif

TEST_F(EmulatorTest, AStateSurvivesAWriteAndReadOfTheFile) {
  // The bytes not listed are zero, hence "C9010203" followed by 32 zeros further down.
  const std::array<uint8_t, 20> image{0xC9, 1, 2, 3};
  ASSERT_EQ(kelbra_emulator_place_card(kD12C, image.data(), nullptr), KELBRA_EMULATOR_OK);
  ASSERT_EQ(kelbra_emulator_add_record(kD12C, std::array<uint8_t, 37>{0x55, 9}.data()), KELBRA_EMULATOR_OK);
  const std::string text = file_text(state_file(kD12C));
  // The stored file and the reported state must match character for character, not just as JSON.
  EXPECT_EQ(text, state_text(kD12C));
  EXPECT_EQ(nlohmann::json::parse(text)["card"]["image"], "C9010203" + std::string(32, '0'));
  for (const auto& entry : fs::directory_iterator(dir_))
    EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << "the temporary file was renamed into place";
}

// Faults are kept in the state; a state written before they existed has none.
TEST_P(StateTest, StagedFaultsAreKeptAndAnOlderStateHasNone) {
  ASSERT_EQ(kelbra_emulator_stage_faults(kind(),
                                         KELBRA_EMULATOR_FAULT_CARD_KEEPS_BYTES | KELBRA_EMULATOR_FAULT_FAIL_NEXT_READ),
            KELBRA_EMULATOR_OK);
  nlohmann::json s = state(kind());
  EXPECT_EQ(s["faults"],
            nlohmann::json::parse(R"({"card_keeps_bytes": true, "fail_next_write": false, "fail_next_read": true})"));
  // No fault uses the bit 0x8, and an unknown bit is refused.
  EXPECT_EQ(kelbra_emulator_stage_faults(kind(), 0x8), KELBRA_EMULATOR_BAD_ARGUMENT);
  s.erase("faults");
  // Puts the same state back without its "faults" object; reading it must show the faults staged
  // above as off.
  write_file(state_file(kind()), s.dump());
  EXPECT_EQ(state(kind())["faults"]["card_keeps_bytes"], false);
  EXPECT_EQ(state(kind())["faults"]["fail_next_read"], false);
}

// A staged transfer fault fails one transfer, and a card that keeps its bytes
// takes writes without changing.
TEST_P(StateTest, StagedFaultsFailOneTransferOrKeepTheCard) {
  const std::array<uint8_t, 20> image{0xC9, 1, 2, 3};
  ASSERT_EQ(kelbra_emulator_place_card(kind(), image.data(), nullptr), KELBRA_EMULATOR_OK);
  const std::string before = state(kind())["card"]["image"];
  const std::array<uint8_t, 32> other{0xC9, 9, 9, 9};  // WriteCard takes 32 bytes
  ASSERT_EQ(kelbra_emulator_stage_faults(kind(), KELBRA_EMULATOR_FAULT_FAIL_NEXT_WRITE), KELBRA_EMULATOR_OK);
  // The fault answers in place of the transfer and clears itself, so both the card and the flag
  // are checked after it.
  EXPECT_EQ(WriteCard(kind(), other.data()), KELBRA_EMULATOR_DRIVER_STAGED_FAULT);
  EXPECT_EQ(state(kind())["card"]["image"], before) << "the encoder never saw the failed write";
  EXPECT_EQ(state(kind())["faults"]["fail_next_write"], false);
  char data[KELBRA_ANSWER_HEX_SIZE];
  ASSERT_EQ(kelbra_emulator_stage_faults(kind(), KELBRA_EMULATOR_FAULT_FAIL_NEXT_READ), KELBRA_EMULATOR_OK);
  EXPECT_EQ(ReadCard(kind(), data), KELBRA_EMULATOR_DRIVER_STAGED_FAULT);
  ASSERT_EQ(ReadCard(kind(), data), 0) << "the fault fired once";
  ASSERT_EQ(kelbra_emulator_stage_faults(kind(), KELBRA_EMULATOR_FAULT_CARD_KEEPS_BYTES), KELBRA_EMULATOR_OK);
  // The write reports success although the card keeps its old image, so only reading the card back
  // can show the difference.
  EXPECT_EQ(WriteCard(kind(), other.data()), 0);
  EXPECT_EQ(state(kind())["card"]["image"], before);
}

#ifndef _WIN32
// Children change the same encoder through the driver and the control
// interface at once while another reads the file without the lock: every
// change must arrive and no read may see a torn file.
constexpr int kChangesPerChild = 40;

TEST_P(StateTest, ConcurrentProcessesLoseNoChangeAndNeverSeeATornFile) {
  // Creates the file before the children start. The reader would get an empty text from a missing
  // file and take it for a torn one.
  ASSERT_EQ(kelbra_emulator_reset(kind()), KELBRA_EMULATOR_OK);
  const int32_t k = kind();
  const fs::path file = state_file(k);
  const pid_t e2_writer = run_child([k] {
    for (int i = 0; i < kChangesPerChild; ++i) {
      // Each address gets its own value, from 0x80 up to 0x80 + 39 = 0xA7, so a lost or misplaced
      // write can be told from the others.
      const uint8_t value = static_cast<uint8_t>(0x80 + i);
      if (WriteE2(k, i, 1, &value) != 0) return false;
    }
    return true;
  });
  const pid_t record_writer = run_child([k] {
    for (int i = 0; i < kChangesPerChild; ++i) {
      std::array<uint8_t, 37> r{};
      // Stores the number in the record. One child adds them all, so they must come back in this
      // order.
      r[1] = static_cast<uint8_t>(i);
      if (kelbra_emulator_add_record(k, r.data()) != KELBRA_EMULATOR_OK) return false;
    }
    return true;
  });
  const pid_t reader = run_child([file] {
    for (int i = 0; i < 2 * kChangesPerChild; ++i) {
      // accept only tells whether the text is complete JSON and does not throw, so a torn read
      // ends the child with a failure.
      if (!nlohmann::json::accept(file_text(file))) return false;
    }
    return true;
  });
  // All three children are waited for before the state is read, so the checks below see the final
  // result.
  EXPECT_TRUE(exit_ok(e2_writer));
  EXPECT_TRUE(exit_ok(record_writer));
  EXPECT_TRUE(exit_ok(reader)) << "a reader saw a torn state file";

  const nlohmann::json s = state(k);
  const auto e2 =
      bytes_of_hex(s["e2"][0].get<std::string>() + s["e2"][1].get<std::string>() + s["e2"][2].get<std::string>());
  for (int i = 0; i < kChangesPerChild; ++i) EXPECT_EQ(e2[static_cast<std::size_t>(i)], 0x80 + i) << "E2 " << i;
  // Must hold before the loop, which indexes the records by number.
  ASSERT_EQ(s["records"].size(), static_cast<std::size_t>(kChangesPerChild));
  for (int i = 0; i < kChangesPerChild; ++i) {
    EXPECT_EQ(bytes_of_hex(s["records"][static_cast<std::size_t>(i)].get<std::string>())[1], i) << "record " << i;
  }
}
#endif

}  // namespace
}  // namespace kelbra::emulator_test
