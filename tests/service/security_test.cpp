// Tokens (stored only as hashes) and SHA-256 itself.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "util/digest.hpp"
#include "service/tokens.hpp"

namespace kelbra::service {
namespace {

// Checks SHA-256 against known digests, then the token store built on it and the reading of expiry
// times. The store's state lives in a file, so several tests open two stores on one path and
// expect a change made through one to be seen by the other. Time is passed in, as a function to
// the store and as an argument to parse_expiry, so expiry is tested without waiting.
TEST(Sha256Test, KnownVectors) {
  // FIPS 180-4 examples, and lengths around the padding boundary.
  EXPECT_EQ(util::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(util::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(util::sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // One million bytes are exactly 15625 blocks of 64, so this covers many blocks followed by one
  // that holds padding alone.
  EXPECT_EQ(util::sha256_hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // Padding needs at least 9 bytes, a marker and the 8-byte length. 55 bytes plus 9 fill one
  // 64-byte block exactly, 56 spill into a second, and 64 leave the padding a block of its own.
  EXPECT_EQ(util::sha256_hex(std::string(55, 'a')), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318");
  EXPECT_EQ(util::sha256_hex(std::string(56, 'a')), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a");
  EXPECT_EQ(util::sha256_hex(std::string(64, 'a')), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb");
}

// Gives each test a token file in a folder that does not exist yet: SetUp only removes it. A
// store's first add() therefore has to create the folder, and a test that writes the file by hand
// must create it first.
class TokenStoreTest : public ::testing::Test {
 protected:
  // CTest runs each test as its own process, in parallel: each gets its own folder.
  std::filesystem::path file =
      std::filesystem::temp_directory_path() /
      ("kelbra-token-test-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
       std::to_string(std::random_device()())) /
      "tokens";
  void SetUp() override { std::filesystem::remove_all(file.parent_path()); }
  void TearDown() override { std::filesystem::remove_all(file.parent_path()); }
  std::string contents() const {
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST_F(TokenStoreTest, ATokenIsVerifiedByNameAndStoredOnlyAsItsHash) {
  TokenStore store(file);
  std::string why;
  const auto pms = store.add("pms", why);
  ASSERT_TRUE(pms) << why;
  const auto web = store.add("web", why);
  ASSERT_TRUE(web) << why;
  EXPECT_NE(pms->token, web->token);
  EXPECT_GE(pms->token.size(), 64u);
  EXPECT_EQ(store.verify(pms->token)->name, "pms");
  EXPECT_EQ(store.verify(web->token)->name, "web");
  // A token must match as a whole; a valid one with a character appended is unknown.
  EXPECT_FALSE(store.verify(pms->token + "x"));
  EXPECT_FALSE(store.verify(""));
  const std::string text = contents();
  // The token itself can be had only from the result of add(), since the file holds just its hash.
  EXPECT_EQ(text.find(pms->token), std::string::npos);
  EXPECT_NE(text.find(util::sha256_hex(pms->token)), std::string::npos);
}

// The first store verifies the token before the second revokes it, so an answer remembered from
// the earlier check would fail here. The second revoke returns false because no such token is
// left.
TEST_F(TokenStoreTest, ARevocationByAnotherProcessIsSeenAtOnce) {
  TokenStore service(file);
  std::string why;
  const auto pms = service.add("pms", why);
  ASSERT_TRUE(pms);
  EXPECT_EQ(service.verify(pms->token)->name, "pms");
  TokenStore cli(file);  // `kelbra token revoke pms`
  EXPECT_TRUE(cli.revoke("pms"));
  EXPECT_EQ(service.verify(pms->token).error().kind, TokenProblem::Kind::Unknown);
  EXPECT_FALSE(cli.revoke("pms"));
}

TEST_F(TokenStoreTest, RolesAndExpiriesAreKeptWithTheHash) {
  auto now = std::chrono::system_clock::now();
  // The lambda captures now by reference, so moving the variable forward later moves the time of
  // both stores.
  TokenStore store(file, [&] { return now; });
  std::string why;
  const auto desk = store.add("desk", why, Role::Clerk);
  const auto night = store.add("night", why, Role::Manager, now + std::chrono::hours(12));
  ASSERT_TRUE(desk && night) << why;
  EXPECT_FALSE(store.add("late", why, Role::Admin, now - std::chrono::seconds(1)));
  EXPECT_NE(why.find("expired already"), std::string::npos) << why;
  TokenStore again(file, [&] { return now; });  // the file is all there is
  EXPECT_EQ(again.verify(desk->token)->role, Role::Clerk);
  EXPECT_EQ(again.verify(night->token)->role, Role::Manager);
  EXPECT_EQ(again.verify(night->token)->id, util::sha256_hex(night->token));
  // Lands exactly on the expiry of night. A token is thus refused from that moment on, not only
  // after it.
  now += std::chrono::hours(12);
  const auto refused = again.verify(night->token);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, TokenProblem::Kind::Expired);
  EXPECT_NE(refused.error().message.find("the token night expired at "), std::string::npos) << refused.error().message;
  EXPECT_FALSE(again.holder_of(util::sha256_hex(night->token)));
  EXPECT_TRUE(again.set_role("desk", Role::Engineer, why)) << why;
  EXPECT_EQ(store.verify(desk->token)->role, Role::Engineer) << "the token stays, its role changes";
}

// A file written before roles: name, hash, created. Its tokens act as admin
// until given a role, and list() shows which have none.
TEST_F(TokenStoreTest, ATokenFileFromBeforeRolesLoadsAsAdmin) {
  std::filesystem::create_directories(file.parent_path());
  const std::string token = "kbt_" + std::string(64, '7');
  {
    std::ofstream out(file);
    out << "# kelbra service tokens: name, SHA-256 of the token, created. Managed by `kelbra token`.\n"
        << "pms " << util::sha256_hex(token) << " 2025-03-01T10:00:00.000Z\n"
        << "odd " << util::sha256_hex("x") << " 2025-03-01T10:00:00.000Z role=overlord\n";
  }
  TokenStore store(file);
  const auto pms = store.verify(token);
  ASSERT_TRUE(pms);
  EXPECT_EQ(pms->role, Role::Admin);
  ASSERT_EQ(store.list().size(), 1u) << "a role this service cannot read gives the line nothing";
  // verify() above gave Admin while the listed role stays empty: the default applies when a token
  // is checked and is not recorded as a role.
  EXPECT_FALSE(store.list()[0].role);
  std::string why;
  ASSERT_TRUE(store.set_role("pms", Role::Clerk, why)) << why;
  EXPECT_EQ(store.verify(token)->role, Role::Clerk);
  // Setting a role rewrites the line but must keep the hash and the creation time, so the token
  // goes on working.
  EXPECT_NE(contents().find("pms " + util::sha256_hex(token) + " 2025-03-01T10:00:00.000Z role=clerk"),
            std::string::npos)
      << contents();
}

TEST(TokenExpiry, AWhileFromNowOrADateOrATime) {
  using namespace std::chrono;
  const TimePoint now = sys_days{2026y / 3 / 10} + hours(9);
  EXPECT_EQ(parse_expiry("12h", now), now + hours(12));
  EXPECT_EQ(parse_expiry("30d", now), now + days(30));
  // The expiry is the midnight after the named day, so June 30 becomes July 1 at 00:00. A date
  // with a time is taken as it stands.
  EXPECT_EQ(parse_expiry("2026-06-30", now), sys_days{2026y / 7 / 1}) << "a date works through that day";
  EXPECT_EQ(parse_expiry("2026-06-30T18:00", now), sys_days{2026y / 6 / 30} + hours(18));
  // Among these are a number without a unit, a zero and a negative span, a day the calendar lacks
  // and a month not written with two digits.
  for (const char* bad : {"", "h", "0h", "-3h", "12", "12w", "2026-02-30", "2026-3-1", "2026-06-30T25:00", "soon"})
    EXPECT_FALSE(parse_expiry(bad, now)) << bad;
  // March 9 runs out at midnight, nine hours before now.
  const auto past = parse_expiry("2026-03-09", now);
  ASSERT_FALSE(past);
  EXPECT_NE(past.error().find("past"), std::string::npos);
}

// The file keeps one token per line with its fields parted by spaces, so a space or line break in
// a name would upset it. After the refusals only the first token is listed.
TEST_F(TokenStoreTest, NamesAreCheckedAndNeverTakenTwice) {
  TokenStore store(file);
  std::string why;
  EXPECT_TRUE(store.add("front-desk.2", why));
  EXPECT_FALSE(store.add("front-desk.2", why));
  EXPECT_NE(why.find("exists"), std::string::npos);
  for (const char* bad : {"", "two words", "tab\tname", "a/b", "x\ny"}) EXPECT_FALSE(store.add(bad, why)) << bad;
  EXPECT_FALSE(store.add(std::string(65, 'a'), why));
  EXPECT_EQ(store.list().size(), 1u);
}

}  // namespace
}  // namespace kelbra::service
