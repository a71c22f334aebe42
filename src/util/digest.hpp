// SHA-256 and HMAC-SHA256 from the platform's own crypto library (OpenSSL's
// libcrypto on Linux and macOS, CNG on Windows): the tokens' stored hashes,
// the MQTT requests' signatures.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kelbra::util {

using Digest = std::array<std::uint8_t, 32>;

// A digest that could not be made is all zero: it matches no token's hash
// and no signature a client made.
Digest sha256(std::string_view data);
std::string sha256_hex(std::string_view data);  // 64 lower-case hex digits
Digest hmac_sha256(std::span<const std::uint8_t> key, std::string_view data);

}  // namespace kelbra::util
