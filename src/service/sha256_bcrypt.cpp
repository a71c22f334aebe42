// sha256() by Windows' own cryptography (CNG), which needs no OpenSSL.
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include "service/sha256.hpp"
#include "util/hex.hpp"

namespace kelbra::service {

std::array<std::uint8_t, 32> sha256(std::string_view data) {
  std::array<std::uint8_t, 32> out{};
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0) == 0;
  ok = ok && BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0) == 0;
  ok = ok && BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())),
                            static_cast<ULONG>(data.size()), 0) == 0;
  ok = ok && BCryptFinishHash(hash, out.data(), static_cast<ULONG>(out.size()), 0) == 0;
  if (hash) BCryptDestroyHash(hash);
  if (alg) BCryptCloseAlgorithmProvider(alg, 0);
  // A digest that failed stays all zero; no token hashes to it.
  if (!ok) out.fill(0);
  return out;
}

std::string sha256_hex(std::string_view data) { return hex::lower_text(sha256(data)); }

}  // namespace kelbra::service
