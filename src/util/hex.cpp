// The one hex codec: bytes to text and text to bytes.
#include "util/hex.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace kelbra::hex {

namespace {
#if defined(__SSE2__)
// The values of 16 characters, with zero in bad at each that is a hex digit.
// Unsigned saturating arithmetic: d = c - '0' is a digit's value when at most
// 9, l = (c | 0x20) - 'a' a letter's value less 10 when at most 5.
__m128i digit_values(__m128i c, __m128i& bad) {
  const __m128i d = _mm_sub_epi8(c, _mm_set1_epi8('0'));
  const __m128i l = _mm_sub_epi8(_mm_or_si128(c, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
  bad = _mm_min_epu8(_mm_subs_epu8(d, _mm_set1_epi8(9)), _mm_subs_epu8(l, _mm_set1_epi8(5)));
  // A digit's l + 10 and a letter's d are both above 15.
  return _mm_min_epu8(d, _mm_add_epi8(l, _mm_set1_epi8(10)));
}

// 32 values (high nibble first) to their 16 bytes.
__m128i joined(__m128i v0, __m128i v1) {
  const __m128i even = _mm_set1_epi16(0x00FF);
  const __m128i hi = _mm_packus_epi16(_mm_and_si128(v0, even), _mm_and_si128(v1, even));
  const __m128i lo = _mm_packus_epi16(_mm_srli_epi16(v0, 8), _mm_srli_epi16(v1, 8));
  return _mm_or_si128(_mm_slli_epi16(hi, 4), lo);
}
#endif

#if defined(__x86_64__) && defined(__GNUC__)
#define KELBRA_HEX_AVX2 1
// The same 64 characters at a time, on processors that have AVX2. Returns the
// characters done: a multiple of 64, stopping before a block with a bad one.
// As digit_values(), 32 characters at a time.
__attribute__((target("avx2"), always_inline)) inline void values_avx2(const char* text, __m256i& v, __m256i& bad) {
  const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text));
  const __m256i d = _mm256_sub_epi8(c, _mm256_set1_epi8('0'));
  const __m256i l = _mm256_sub_epi8(_mm256_or_si256(c, _mm256_set1_epi8(0x20)), _mm256_set1_epi8('a'));
  bad = _mm256_min_epu8(_mm256_subs_epu8(d, _mm256_set1_epi8(9)), _mm256_subs_epu8(l, _mm256_set1_epi8(5)));
  v = _mm256_min_epu8(d, _mm256_add_epi8(l, _mm256_set1_epi8(10)));
}

__attribute__((target("avx2"))) std::size_t decode_avx2(const char* text, std::size_t readable, std::uint8_t* out) {
  std::size_t i = 0;
  for (; i + 64 <= readable; i += 64) {
    __m256i v0, v1, bad0, bad1;
    values_avx2(text + i, v0, bad0);
    values_avx2(text + i + 32, v1, bad1);
    if (!_mm256_testz_si256(_mm256_or_si256(bad0, bad1), _mm256_or_si256(bad0, bad1))) break;
    const __m256i even = _mm256_set1_epi16(0x00FF);
    const __m256i hi = _mm256_packus_epi16(_mm256_and_si256(v0, even), _mm256_and_si256(v1, even));
    const __m256i lo = _mm256_packus_epi16(_mm256_srli_epi16(v0, 8), _mm256_srli_epi16(v1, 8));
    // The packs work within 128-bit halves: put the four quarters back in order.
    const __m256i bytes = _mm256_permute4x64_epi64(_mm256_or_si256(_mm256_slli_epi16(hi, 4), lo), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i / 2), bytes);
  }
  return i;
}

const bool kHasAvx2 = __builtin_cpu_supports("avx2");
#endif
}  // namespace

std::size_t decode(const char* text, std::size_t count, std::uint8_t* out) {
  using detail::kNoDigit;
  std::size_t i = 0;
  std::size_t stored = 0;
#if defined(__SSE2__)
  // 32 characters at a time, but only those before the text's end (which
  // strnlen finds without reading past count); a block with any character
  // that is no digit is left to the pairs below, which stop where it is.
  if (count >= 32) {
    const std::size_t readable = ::strnlen(text, count);
#if defined(KELBRA_HEX_AVX2)
    if (kHasAvx2) {
      i = decode_avx2(text, readable, out);
      stored = i / 2;
    }
#endif
    for (; i + 32 <= readable; i += 32, stored += 16) {
      __m128i bad0, bad1;
      const __m128i v0 = digit_values(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i)), bad0);
      const __m128i v1 = digit_values(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i + 16)), bad1);
      if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(bad0, bad1), _mm_setzero_si128())) != 0xFFFF) break;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + stored), joined(v0, v1));
    }
  }
#endif
  for (; i < count; i += 2) {
    // The low digit is not read after a bad high one, which may be the text's end.
    const std::uint8_t hi = detail::value(text[i]);
    if (hi == kNoDigit) break;
    const std::uint8_t lo = detail::value(text[i + 1]);
    if (lo == kNoDigit) break;
    out[stored++] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return stored;
}

}  // namespace kelbra::hex
