// digest.hpp by Windows' own cryptography (CNG), which needs no OpenSSL.
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include "util/digest.hpp"
#include "util/hex.hpp"

namespace kelbra::util {

namespace {

// SHA-256 of data; HMAC-SHA256 under key when keyed (an empty key is a key).
Digest digest(bool keyed, std::span<const std::uint8_t> key, std::string_view data) {
  Digest out{};
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok =
      BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, keyed ? BCRYPT_ALG_HANDLE_HMAC_FLAG : 0) == 0;
  ok = ok && BCryptCreateHash(alg, &hash, nullptr, 0, keyed ? const_cast<PUCHAR>(key.data()) : nullptr,
                              keyed ? static_cast<ULONG>(key.size()) : 0, 0) == 0;
  ok = ok && BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())),
                            static_cast<ULONG>(data.size()), 0) == 0;
  ok = ok && BCryptFinishHash(hash, out.data(), static_cast<ULONG>(out.size()), 0) == 0;
  if (hash) BCryptDestroyHash(hash);
  if (alg) BCryptCloseAlgorithmProvider(alg, 0);
  if (!ok) out.fill(0);
  return out;
}

}  // namespace

Digest sha256(std::string_view data) { return digest(false, {}, data); }

std::string sha256_hex(std::string_view data) { return hex::lower_text(sha256(data)); }

Digest hmac_sha256(std::span<const std::uint8_t> key, std::string_view data) { return digest(true, key, data); }

}  // namespace kelbra::util
