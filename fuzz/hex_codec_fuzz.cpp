// hex_a and a_hex with any count argument and any bytes or text. Outputs go
// into buffers of exactly the size the count documents; a count the library
// refuses must leave its one-byte output alone. Accepted counts are fitted to
// the input, so the work of one input is the conversion, not its buffers.
#include <algorithm>
#include <cstdint>
#include <memory>

#include "exact_buffer.hpp"
#include "hex_value.hpp"
#include "kelbra/kelbra.h"

using namespace kelbra::fuzz;

namespace {

constexpr int kMaxBytes = 16384;
constexpr int kMaxChars = 32766;

// Keeps the count's high bits (which must not matter) and, where the low 16
// bits are in range, makes them fit the input the fuzzer gave.
std::int32_t fitted(std::int32_t count, std::size_t available) {
  const auto low = static_cast<std::int16_t>(count);
  if (low < 0 || static_cast<std::size_t>(low) <= available) return count;
  return static_cast<std::int32_t>((static_cast<std::uint32_t>(count) & 0xFFFF0000u) | available);
}

void bytes_to_text(std::int32_t count, std::span<const std::uint8_t> payload) {
  const std::int32_t c = fitted(count, payload.size());
  const auto n = static_cast<std::int16_t>(c);
  if (n < 0 || n > kMaxBytes) {
    // One byte to read: a refused count must read nothing.
    const auto one = std::make_unique<std::uint8_t[]>(1);
    ExactBuffer out(1);
    KELBRA_FUZZ_CHECK(hex_a(one.get(), out.data(), c) == 0);
    KELBRA_FUZZ_CHECK(out.untouched());
    return;
  }
  // Exactly n bytes on the heap; never NULL, not even for n = 0.
  const auto bytes = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(n));
  std::copy(payload.begin(), payload.begin() + n, bytes.get());
  ExactBuffer out(2 * static_cast<std::size_t>(n) + 1);
  KELBRA_FUZZ_CHECK(hex_a(bytes.get(), out.data(), c) == 1);
  KELBRA_FUZZ_CHECK(out.data()[2 * n] == '\0');
  KELBRA_FUZZ_CHECK(is_hex_text(out.view().substr(0, 2 * static_cast<std::size_t>(n))));
  for (int i = 0; i < n; ++i)
    KELBRA_FUZZ_CHECK(hex_value(out.data()[2 * i]) * 16 + hex_value(out.data()[2 * i + 1]) == bytes[i]);
}

// a_hex stops at the text's NUL, so a count far past it tests nothing that a
// count a few characters past it does not, yet would cost a buffer (and its
// check) of up to 16 KB on every input: such a count is brought back to just
// past the NUL, its parity and high bits kept.
std::int32_t fitted_past_end(std::int32_t count, std::size_t text_chars) {
  constexpr std::size_t kPast = 4;
  const auto low = static_cast<std::int16_t>(count);
  if (low < 0 || low > kMaxChars || static_cast<std::size_t>(low) <= text_chars + kPast) return count;
  const std::size_t near = ((text_chars + kPast) & ~std::size_t{1}) | (static_cast<std::size_t>(low) & 1);
  return static_cast<std::int32_t>((static_cast<std::uint32_t>(count) & 0xFFFF0000u) | near);
}

void text_to_bytes(std::int32_t given, std::span<const std::uint8_t> payload) {
  // The text ends with its NUL; a count beyond it must stop there.
  const ExactText text(payload, true);
  const std::int32_t count = fitted_past_end(given, payload.size());
  const auto n = static_cast<std::int16_t>(count);
  if (n < 0 || n > kMaxChars || n % 2 != 0) {
    ExactBuffer out(1);
    KELBRA_FUZZ_CHECK(a_hex(text.c_str(), out.bytes(), count) == 0);
    KELBRA_FUZZ_CHECK(out.untouched());
    return;
  }
  const std::size_t pairs = static_cast<std::size_t>(n) / 2;
  ExactBuffer out(pairs + 1);
  const std::int16_t result = a_hex(text.c_str(), out.bytes(), count);
  // Whole pairs convert up to the first character that is no hex digit.
  std::size_t good = 0;
  while (good < pairs && hex_value(text.c_str()[2 * good]) >= 0 && hex_value(text.c_str()[2 * good + 1]) >= 0) ++good;
  KELBRA_FUZZ_CHECK(result == (good == pairs ? 1 : 0));
  for (std::size_t i = 0; i < good; ++i)
    KELBRA_FUZZ_CHECK(out.bytes()[i] == hex_value(text.c_str()[2 * i]) * 16 + hex_value(text.c_str()[2 * i + 1]));
  if (result == 1) {
    KELBRA_FUZZ_CHECK(out.bytes()[pairs] == 0);
  } else {
    // Nothing after the last good pair, and no terminating zero.
    for (std::size_t i = good; i < out.size(); ++i) KELBRA_FUZZ_CHECK(out.data()[i] == kUntouched);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const std::int32_t count = in.int32();
  const auto payload = in.rest();
  bytes_to_text(count, payload);
  text_to_bytes(count, payload);
  return 0;
}
