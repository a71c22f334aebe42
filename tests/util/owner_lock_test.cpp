// One owner at a time: a second taker is refused at once with the holder
// named, a holder's end (its release, its process's death) frees the lock,
// and threads racing for it never hold it two at once.
#include "util/owner_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kelbra::util {
namespace {

class Folder {
 public:
  Folder() {
    std::random_device r;
    path_ = std::filesystem::temp_directory_path() / ("kelbra-owner-" + std::to_string(r()));
    std::filesystem::create_directories(path_);
  }
  ~Folder() { std::filesystem::remove_all(path_); }
  LockPlace place(const std::string& name) const {
    return {path_ / (name + ".lock"), name + "-" + name_hash(path_.string())};
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

TEST(OwnerLock, ASecondTakerIsRefusedWithTheHolderNamedUntilTheHolderLetsGo) {
  Folder f;
  const LockPlace place = f.place("encoder-d12c");
  auto first = OwnerLock::take(place, "kelbra serve");
  ASSERT_TRUE(first.has_value()) << first.error().why;
  const auto second = OwnerLock::take(place, "kelbra key new");
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().held);
  EXPECT_EQ(describe(second.error().holder), "kelbra serve, pid " + std::to_string(::getpid()));
  EXPECT_EQ(OwnerLock::holder(place).value()->program, "kelbra serve");
  first = std::unexpected(LockRefusal{});  // lets go
  EXPECT_FALSE(OwnerLock::holder(place).value().has_value());
  const auto third = OwnerLock::take(place, "kelbra key new");
  ASSERT_TRUE(third.has_value()) << third.error().why;
  EXPECT_EQ(OwnerLock::holder(place).value()->program, "kelbra key new");
  // Locks of other names are others'.
  EXPECT_TRUE(OwnerLock::take(f.place("encoder-d12"), "kelbra read").has_value());
}

TEST(OwnerLock, TheDeathOfTheHoldingProcessFreesIt) {
  Folder f;
  const LockPlace place = f.place("encoder-d12");
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto held = OwnerLock::take(place, "kelbra records");
    const char c = held ? '1' : '0';
    (void)!::write(ready[1], &c, 1);
    char wait;
    (void)!::read(done[0], &wait, 1);
    ::_exit(0);  // without letting go: the system does
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, '1');
  const auto refused = OwnerLock::take(place, "kelbra read");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(describe(refused.error().holder), "kelbra records, pid " + std::to_string(child));
  (void)!::write(done[1], "x", 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(OwnerLock::take(place, "kelbra read").has_value());
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

// A holder that has the lock but has not yet said who it is: the words left
// by a holder whose process is gone are not taken for its.
TEST(OwnerLock, WordsLeftByAHolderThatIsGoneNameNobody) {
  Folder f;
  const LockPlace place = f.place("service");
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  std::ofstream(place.file) << "program=kelbra serve\npid=" << gone << "\n";
  const int fd = ::open(place.file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  const auto refused = OwnerLock::take(place, "kelbra serve");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().held);
  EXPECT_EQ(describe(refused.error().holder), "another program");
  ::close(fd);
}

TEST(OwnerLock, AFolderThatCannotBeMadeIsNoHold) {
  Folder f;
  std::ofstream(f.path() / "file") << "not a folder";
  const auto r = OwnerLock::take({f.path() / "file" / "encoder-d12.lock", "x"}, "kelbra read");
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().held);
  EXPECT_NE(r.error().why.find("encoder-d12.lock"), std::string::npos) << r.error().why;
}

// Run under ThreadSanitizer too (label threads).
TEST(OwnerLockThreads, ThreadsRacingForOneLockNeverHoldItTwoAtOnce) {
  Folder f;
  const LockPlace place = f.place("encoder-d12c");
  std::atomic<int> inside{0}, most{0}, taken{0}, refused{0}, named{0}, wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        auto lock = OwnerLock::take(place, "thread " + std::to_string(t));
        if (!lock) {
          refused++;
          const LockHolder& h = lock.error().holder;
          if (!lock.error().held || (h.pid != 0 && (h.pid != ::getpid() || !h.program.starts_with("thread ")))) wrong++;
          if (h.pid != 0) named++;
          continue;
        }
        const int now = ++inside;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        taken++;
        std::this_thread::yield();
        --inside;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_GT(taken.load(), 0);
  EXPECT_EQ(taken + refused, 8 * 200);
  // Every refusal is a hold; one that names a holder names this process (only
  // the very first holder may not have said who it is yet).
  EXPECT_EQ(wrong.load(), 0);
  if (refused > 0) {
    EXPECT_GT(named.load(), 0);
  }
}

}  // namespace
}  // namespace kelbra::util
