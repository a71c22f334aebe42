// Tokens (stored only as hashes) and SHA-256 itself.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "service/sha256.hpp"
#include "service/tokens.hpp"

namespace kelbra::service {
namespace {

TEST(Sha256Test, KnownVectors) {
  // FIPS 180-4 examples, and lengths around the padding boundary.
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(sha256_hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  EXPECT_EQ(sha256_hex(std::string(55, 'a')), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318");
  EXPECT_EQ(sha256_hex(std::string(56, 'a')), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a");
  EXPECT_EQ(sha256_hex(std::string(64, 'a')), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb");
}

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
  EXPECT_FALSE(store.verify(pms->token + "x"));
  EXPECT_FALSE(store.verify(""));
  const std::string text = contents();
  EXPECT_EQ(text.find(pms->token), std::string::npos);
  EXPECT_NE(text.find(sha256_hex(pms->token)), std::string::npos);
}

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
