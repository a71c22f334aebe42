#include "device_test.hpp"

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
  std::uint8_t check = 0;
  for (const auto b : r) check ^= b;
  r.push_back(check);
  r.resize(64, 0xCC);
  return format_bytes(r.data(), r.size());
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (const auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

}  // namespace kelbra::test
