// hmac_sha256() by OpenSSL's libcrypto, on Linux and macOS.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "service/mqtt/signing.hpp"

namespace kelbra::service::mqtt {

Digest hmac_sha256(std::span<const std::uint8_t> key, std::string_view data) {
  Digest out{};
  unsigned int size = 0;
  // A digest that failed stays all zero; it matches no signature a client made.
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), out.data(), &size))
    out.fill(0);
  return out;
}

}  // namespace kelbra::service::mqtt
