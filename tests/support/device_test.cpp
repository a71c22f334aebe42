#include "device_test.hpp"

namespace kelbra::test {

std::vector<std::uint8_t> answer(const std::string& leading) {
  std::vector<std::uint8_t> r = bytes_of(leading);
  r.resize(64, 0xCC);
  return r;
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
