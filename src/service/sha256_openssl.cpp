// sha256() by OpenSSL's libcrypto, on Linux and macOS.
#include <openssl/evp.h>

#include "service/sha256.hpp"
#include "util/hex.hpp"

namespace kelbra::service {

std::array<std::uint8_t, 32> sha256(std::string_view data) {
  std::array<std::uint8_t, 32> out{};
  unsigned int size = 0;
  // A digest that failed stays all zero; no token hashes to it.
  if (!EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_sha256(), nullptr) || size != out.size()) out.fill(0);
  return out;
}

std::string sha256_hex(std::string_view data) { return hex::lower_text(sha256(data)); }

}  // namespace kelbra::service
