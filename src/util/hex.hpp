// Hex text: two upper-case characters per byte, high nibble first (lower
// case for digests, tokens and session ids, as they are written elsewhere).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kelbra::hex {

// Value of one hex digit of either case, or nothing for any other character.
constexpr std::optional<std::uint8_t> digit_value(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= '0' && u <= '9') return static_cast<std::uint8_t>(u - '0');
  if (u >= 'A' && u <= 'F') return static_cast<std::uint8_t>(u - 'A' + 10);
  if (u >= 'a' && u <= 'f') return static_cast<std::uint8_t>(u - 'a' + 10);
  return std::nullopt;
}

constexpr char digit_char(std::uint8_t nibble) {
  return static_cast<char>(nibble < 10 ? nibble + 0x30 : nibble + 0x37);
}

namespace detail {
// The two output characters of each byte value, built once at compile time.
inline constexpr auto kPairs = [] {
  std::array<std::array<char, 2>, 256> t{};
  for (std::size_t b = 0; b < 256; ++b)
    t[b] = {digit_char(static_cast<std::uint8_t>(b >> 4)), digit_char(static_cast<std::uint8_t>(b & 0x0F))};
  return t;
}();

// A digit's value, or kNoDigit (whose low nibble is 0) for any other character.
inline constexpr std::uint8_t kNoDigit = 0xF0;
inline constexpr auto kValues = [] {
  std::array<std::uint8_t, 256> t{};
  for (std::size_t c = 0; c < 256; ++c) t[c] = digit_value(static_cast<char>(c)).value_or(kNoDigit);
  return t;
}();
constexpr std::uint8_t value(char c) { return kValues[static_cast<unsigned char>(c)]; }
}  // namespace detail

#if defined(__SSE2__)
namespace detail {
// 16 bytes to their 32 characters: the nibbles interleaved, high first, each
// '0' plus its value, plus 7 more above 9.
inline void encode16(const std::uint8_t* in, char* out) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  const __m128i nibble = _mm_set1_epi8(0x0F);
  const __m128i hi = _mm_and_si128(_mm_srli_epi16(x, 4), nibble);
  const __m128i lo = _mm_and_si128(x, nibble);
  const auto ascii = [](__m128i v) {
    const __m128i letters = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(9)), _mm_set1_epi8('A' - '0' - 10));
    return _mm_add_epi8(_mm_add_epi8(v, _mm_set1_epi8('0')), letters);
  };
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), ascii(_mm_unpacklo_epi8(hi, lo)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), ascii(_mm_unpackhi_epi8(hi, lo)));
}
}  // namespace detail
#endif

// Writes 2 * bytes.size() characters and a NUL at out. Inline, so that the
// fixed sizes of images, answers and records unroll where they are known.
inline void encode(std::span<const std::uint8_t> bytes, char* out) {
  const std::uint8_t* in = bytes.data();
  std::size_t n = bytes.size();
#if defined(__SSE2__)
  for (; n >= 16; n -= 16, in += 16, out += 32) detail::encode16(in, out);
#endif
  // One two-character move per byte; the unrolling halves the loop's own cost.
#pragma GCC unroll 4
  for (; n != 0; --n) {
    std::memcpy(out, detail::kPairs[*in++].data(), 2);
    out += 2;
  }
  *out = '\0';
}

// The same text as a string, without the NUL.
inline std::string text(std::span<const std::uint8_t> bytes) {
  std::string out(2 * bytes.size() + 1, '\0');
  encode(bytes, out.data());
  out.pop_back();
  return out;
}

// The same text in lower case: '0' to '9' have the 0x20 bit already, and it
// turns 'A' to 'F' into 'a' to 'f'.
inline std::string lower_text(std::span<const std::uint8_t> bytes) {
  std::string out = text(bytes);
  for (char& c : out) c = static_cast<char>(c | 0x20);
  return out;
}

// Reads text of exactly 2 * out.size() hex digits, of either case, into out;
// false (out then unspecified) for any other text.
inline bool read_exactly(std::string_view text, std::span<std::uint8_t> out) {
  if (text.size() != 2 * out.size()) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint8_t hi = detail::value(text[2 * i]), lo = detail::value(text[2 * i + 1]);
    if ((hi | lo) & detail::kNoDigit) return false;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

// The bytes of text made of whole pairs of hex digits; nothing for any other.
inline std::optional<std::vector<std::uint8_t>> bytes_of(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 2);
  if (!read_exactly(text, out)) return std::nullopt;
  return out;
}

// Converts whole pairs of text into out until count characters are done or a
// character is not a hex digit. Returns the number of bytes stored; a full
// conversion stores count / 2. Nothing is stored for the failing pair.
std::size_t decode(const char* text, std::size_t count, std::uint8_t* out);

// Converts 2 * bytes characters into bytes; a character that is no hex digit
// reads as 0, as the C decoders have always read it. Inline, for the few
// bytes each decoder reads.
inline void decode_lenient(const char* text, std::size_t bytes, std::uint8_t* out) {
  for (std::size_t i = 0; i < bytes; ++i)
    out[i] =
        static_cast<std::uint8_t>((detail::value(text[2 * i]) & 0x0F) << 4 | (detail::value(text[2 * i + 1]) & 0x0F));
}

}  // namespace kelbra::hex
