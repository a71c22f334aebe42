/*
 * Builds 64-byte reports from short byte notation or a card payload, with 0xCC filling the rest.
 */
#include "device_test.hpp"

#include "protocol/frame.hpp"
#include "util/hex.hpp"

namespace kelbra::test {

std::vector<std::uint8_t> answer(const std::string& leading) {
  std::vector<std::uint8_t> r = bytes_of(leading);
  r.resize(64, 0xCC);
  return r;
}

std::string write_card_report(std::vector<std::uint8_t> payload) {
  payload.resize(32, 0xCC);
  std::vector<std::uint8_t> r = {0xAA, 0x21, 0xEC};
  r.insert(r.end(), payload.begin(), payload.end());
  // Covers the 35 bytes so far, header included, so it must be taken before the filler goes in.
  r.push_back(protocol::xor_of(r));
  r.resize(64, 0xCC);
  return format_bytes(r.data(), r.size());
}

std::string hex(const std::vector<std::uint8_t>& bytes) { return hex::text(bytes); }

}  // namespace kelbra::test
