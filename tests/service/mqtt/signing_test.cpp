/*
 * Checks the signing of requests from the bottom up: the HMAC-SHA256 function against published
 * vectors, then SecretKey, which signs a topic and a body together, then the hex form of a digest,
 * and last KeyRing, which reads clients, keys and roles from text. hex_of carries digests into a
 * comparable form throughout. The tests of refused key lines also check that the message does not
 * show the key.
 */
#include "service/mqtt/signing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelbra::service::mqtt {
namespace {

// Parentheses pick the constructor for n copies of b; braces would ask for a list of two elements.
std::vector<std::uint8_t> repeat(std::uint8_t b, std::size_t n) { return std::vector<std::uint8_t>(n, b); }
// Takes the characters without a closing zero, so "Jefe" gives a key of four bytes.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

struct Vector {
  const char* name;
  std::vector<std::uint8_t> key;
  std::string data;
  // Lower-case hex, the form hex_of writes, because the two are compared as text.
  const char* digest;
};

// RFC 4231's HMAC-SHA256 cases (case 5, a truncated digest, does not apply).
TEST(HmacSha256, Rfc4231Vectors) {
  // The key of case 4: the 25 bytes 0x01 to 0x19.
  std::vector<std::uint8_t> counting;
  for (int i = 1; i <= 25; ++i) counting.push_back(static_cast<std::uint8_t>(i));
  // Cases 6 and 7 have keys of 131 bytes, longer than SHA-256's block of 64, which HMAC must hash
  // first; the other keys are shorter and are padded instead. Cases 3 and 4 use data bytes above
  // 0x7f, which are negative where char is signed.
  const Vector cases[] = {
      {"1", repeat(0x0b, 20), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"2", bytes("Jefe"), "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"3", repeat(0xaa, 20), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"4", counting, std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"6", repeat(0xaa, 131), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"7", repeat(0xaa, 131),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const Vector& v : cases) EXPECT_EQ(hex_of(hmac_sha256(v.key, v.data)), v.digest) << "case " << v.name;
}

TEST(Signing, CoversTopicAndBody) {
  const SecretKey key(repeat(0x42, 32));
  const Digest sig = key.sign("kelbra/berlin/desk1/requests/key:new", R"({"a":1})");
  EXPECT_TRUE(key.verifies("kelbra/berlin/desk1/requests/key:new", R"({"a":1})", sig));
  EXPECT_FALSE(key.verifies("kelbra/berlin/desk2/requests/key:new", R"({"a":1})", sig));
  // One added space leaves the JSON's meaning alone but breaks the signature: it covers the exact
  // bytes, so a body must be checked as it arrived, not after being written anew.
  EXPECT_FALSE(key.verifies("kelbra/berlin/desk1/requests/key:new", R"({"a": 1})", sig));
  // The line feed between them keeps topic and body apart.
  EXPECT_FALSE(key.verifies("kelbra/berlin/desk1/requests/key:ne", "w\n{\"a\":1}", sig));
  EXPECT_FALSE(SecretKey(repeat(0x43, 32)).verifies("kelbra/berlin/desk1/requests/key:new", R"({"a":1})", sig));
}

TEST(Signing, HexOfDigests) {
  Digest d{};
  // Sets the first and last byte, which must appear as digits 0-1 and 62-63 of the 64; the 0x01
  // also shows that a leading zero is kept.
  d[0] = 0xAB;
  d[31] = 0x01;
  const std::string hex = hex_of(d);
  EXPECT_EQ(hex.substr(0, 2), "ab");
  EXPECT_EQ(hex.substr(62), "01");
  ASSERT_TRUE(digest_of_hex(hex));
  EXPECT_TRUE(same_digest(*digest_of_hex(hex), d));
  std::string upper = hex;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(digest_of_hex(upper));
  // 63 digits are refused for their length; the next line has the right length but ends in a
  // letter that is not hex.
  EXPECT_FALSE(digest_of_hex(hex.substr(1)));
  EXPECT_FALSE(digest_of_hex(hex.substr(0, 63) + "g"));
  EXPECT_FALSE(digest_of_hex(""));
  Digest other = d;
  // Differs in the last byte alone, so a comparison that stopped short of all 32 would miss it.
  other[31] = 0x02;
  EXPECT_FALSE(same_digest(d, other));
}

TEST(KeyRing, ReadsOneKeyPerClient) {
  // Mixes what the format tolerates: comment lines, blank lines, spaces before the id, none around
  // '=', upper-case digits, a comment after the key and a carriage return at the end. The first
  // key has 32 digits, the shortest length allowed.
  const auto ring = KeyRing::parse(
      "# PMS clients\n"
      "pms-cloud = 000102030405060708090a0b0c0d0e0f\n"
      "\n"
      "  night.audit=FFEEDDCCBBAA99887766554433221100ffeeddcc  # the night audit\r\n",
      "keys");
  ASSERT_TRUE(ring) << ring.error();
  EXPECT_EQ(ring->size(), 2u);
  ASSERT_NE(ring->find("pms-cloud"), nullptr);
  EXPECT_NE(ring->find("night.audit"), nullptr);
  // Ids match as a whole: pms is not found although pms-cloud begins with it.
  EXPECT_EQ(ring->find("pms"), nullptr);
  // The key read is the key written: its signature matches one made from the same bytes.
  std::vector<std::uint8_t> raw;
  // Bytes 0 to 15, the same as the hex digits 00 to 0f written for pms-cloud above.
  for (int i = 0; i < 16; ++i) raw.push_back(static_cast<std::uint8_t>(i));
  EXPECT_TRUE(ring->find("pms-cloud")->verifies("t", "b", SecretKey(raw).sign("t", "b")));
}

TEST(KeyRing, AKeyMayNameItsClientsRoleAndOneWithoutActsAsAClerk) {
  // Two clients may hold the same key. The one without a role acts as a clerk and is also listed
  // by without_role, so the default can be told from a role that was written down.
  const auto ring = KeyRing::parse(
      "pms = 000102030405060708090a0b0c0d0e0f\n"
      "audit = 000102030405060708090a0b0c0d0e0f role=manager  # night audit\n",
      "keys");
  ASSERT_TRUE(ring) << ring.error();
  EXPECT_EQ(ring->role_of("pms"), Role::Clerk);
  EXPECT_EQ(ring->role_of("audit"), Role::Manager);
  EXPECT_EQ(ring->without_role(), std::vector<std::string>{"pms"});
  ASSERT_NE(ring->find("audit"), nullptr) << "the role is not part of the key";
  // An unknown role and a bare word without "role=" are refused alike, not passed over in favour
  // of the default.
  for (const char* bad :
       {"pms = 000102030405060708090a0b0c0d0e0f role=owner\n", "pms = 000102030405060708090a0b0c0d0e0f manager\n"}) {
    const auto refused = KeyRing::parse(bad, "keys");
    ASSERT_FALSE(refused) << bad;
    EXPECT_NE(refused.error().find("keys:1: after the key only role=<role> may follow"), std::string::npos)
        << refused.error();
    EXPECT_EQ(refused.error().find("000102"), std::string::npos) << "the key is never shown";
  }
}

TEST(KeyRing, RefusesBadLinesWithoutShowingTheKey) {
  // Adding "ff" makes it 32 digits, a valid key, so those cases fail for another reason: no '=', a
  // '/' in the id, or a second key for pms. "fz" has the right length but is not hex. The blank
  // first line in the third case still counts, hence keys:2.
  const std::string secret = "00112233445566778899aabbccddee";  // 15 bytes: one short
  const struct {
    std::string text;
    std::string says;
  } cases[] = {
      {"pms " + secret + "ff", "keys:1: expected"},
      {"pms = " + secret, "keys:1: the key of pms must be at least 32 hex digits"},
      {"\npms = " + secret + "fz", "keys:2: the key of pms"},
      {"p/ms = " + secret + "ff", "keys:1: the client id"},
      {"pms = " + secret + "ff\npms = " + secret + "ee", "keys:2: pms has a key already"},
  };
  for (const auto& c : cases) {
    const auto ring = KeyRing::parse(c.text, "keys");
    ASSERT_FALSE(ring) << c.text;
    EXPECT_NE(ring.error().find(c.says), std::string::npos) << ring.error();
    // The message may name the client and the line, but the digits of the key must not appear in
    // it, as it may end up in a log or on a screen.
    EXPECT_EQ(ring.error().find(secret), std::string::npos) << ring.error();
  }
}

}  // namespace
}  // namespace kelbra::service::mqtt
