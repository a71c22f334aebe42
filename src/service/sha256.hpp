// SHA-256, for storing tokens as hashes only, from the platform's own crypto
// library (OpenSSL on Linux, CNG on Windows) as the MQTT signatures are.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelbra::service {

std::array<std::uint8_t, 32> sha256(std::string_view data);
std::string sha256_hex(std::string_view data);  // 64 lower-case hex digits

}  // namespace kelbra::service
