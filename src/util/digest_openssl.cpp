// digest.hpp by OpenSSL's libcrypto, on Linux and macOS.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "util/digest.hpp"
#include "util/hex.hpp"

namespace kelbra::util {

// Computes SHA-256 and HMAC-SHA256 with OpenSSL's one-shot calls, accepting a result only when the
// call succeeds and reports all 32 bytes.
Digest sha256(std::string_view data) {
  Digest out{};
  unsigned int size = 0;
  if (!EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_sha256(), nullptr) || size != out.size())
    out.fill(0);
  return out;
}

// A failed hash comes out as 64 '0' characters.
std::string sha256_hex(std::string_view data) { return hex::lower_text(sha256(data)); }

Digest hmac_sha256(std::span<const std::uint8_t> key, std::string_view data) {
  Digest out{};
  unsigned int size = 0;
  // HMAC() returns a null pointer on failure, which the negation catches.
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), out.data(), &size) ||
      size != out.size())
    out.fill(0);
  return out;
}

}  // namespace kelbra::util
