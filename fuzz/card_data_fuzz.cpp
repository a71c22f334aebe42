// The card-data-string decoders and the record decoder on any text: each
// accepts exactly the texts long enough for the characters it reads (and,
// for the card decoders, with status character "1"), writes exactly its
// documented size when it accepts, and nothing otherwise.
#include <cstdint>
#include <cstring>

#include "exact_buffer.hpp"
#include "kelbra/kelbra.h"

using namespace kelbra::fuzz;

namespace {

constexpr std::size_t kStatusChar = 5;
constexpr std::size_t kKindChar = 24;
constexpr std::size_t kBeginChars = 26;
constexpr std::size_t kEndChars = 32;
constexpr std::size_t kPackedChars = 6;
constexpr std::size_t kRecordTextChars = 16;

bool digits(std::string_view s) {
  for (const char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A decoder's result and output must agree with what the text allows.
void check(std::int32_t result, const ExactBuffer& out, std::int32_t accepted, std::int32_t refused) {
  KELBRA_FUZZ_CHECK(result == accepted || result == refused);
  if (result != KELBRA_OK) KELBRA_FUZZ_CHECK(out.untouched());
  if (result == KELBRA_OK && out.size() > 1) KELBRA_FUZZ_CHECK(out.data()[out.size() - 1] == '\0');
}

void date_time(const char* text, std::size_t length, std::size_t first,
               std::int32_t (*decoder)(std::int32_t, const char*, char*), std::int32_t ignored) {
  ExactBuffer out(KELBRA_DATE_TIME_SIZE);
  const bool readable = length >= first + kPackedChars && text[kStatusChar] == '1';
  const std::int32_t r = decoder(ignored, text, out.data());
  KELBRA_FUZZ_CHECK(r == (readable ? KELBRA_OK : KELBRA_BAD_STATUS));
  check(r, out, KELBRA_OK, KELBRA_BAD_STATUS);
  // Years 24 to 39 and fields below 64: always ten decimal digits.
  if (r == KELBRA_OK) KELBRA_FUZZ_CHECK(digits(out.view().substr(0, KELBRA_DATE_TIME_SIZE - 1)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const std::int32_t ignored = in.int32();
  // A caller's string: its own NUL ends it, wherever the fuzzer put one.
  const ExactText text(in.rest(), true);
  const char* t = text.c_str();
  const std::size_t length = std::strlen(t);
  const bool status_one = length > kStatusChar && t[kStatusChar] == '1';
  const bool has_kind = status_one && length > kKindChar;

  {
    ExactBuffer out(KELBRA_KIND_SIZE);
    const std::int32_t r = GetCardTypeByCardDataStr(t, out.data());
    KELBRA_FUZZ_CHECK(r == (has_kind ? KELBRA_OK : KELBRA_BAD_STATUS));
    check(r, out, KELBRA_OK, KELBRA_BAD_STATUS);
    if (r == KELBRA_OK) KELBRA_FUZZ_CHECK(out.data()[0] == t[kKindChar]);
  }
  {
    ExactBuffer out(KELBRA_LOCK_NO_SIZE);
    const std::int32_t r = GetGuestLockNoByCardDataStr(ignored, t, out.data());
    const std::int32_t expected = !has_kind             ? KELBRA_BAD_STATUS
                                  : t[kKindChar] == '6' ? KELBRA_OK
                                                        : KELBRA_NOT_GUEST_CARD;
    KELBRA_FUZZ_CHECK(r == expected);
    if (r != KELBRA_OK) KELBRA_FUZZ_CHECK(out.untouched());
    if (r == KELBRA_OK) {
      KELBRA_FUZZ_CHECK(out.data()[KELBRA_LOCK_NO_SIZE - 1] == '\0');
      // Four fields below 128: a tens character up to "<" (12) and a units digit.
      for (int i = 0; i < 4; ++i) {
        KELBRA_FUZZ_CHECK(out.data()[2 * i] >= '0' && out.data()[2 * i] <= '<');
        KELBRA_FUZZ_CHECK(digits(out.view().substr(2 * i + 1, 1)));
      }
    }
  }
  date_time(t, length, kBeginChars, GetGuestSTimeByCardDataStr, ignored);
  date_time(t, length, kEndChars, GetGuestETimeByCardDataStr, ignored);
  {
    ExactBuffer out(KELBRA_RECORD_TIME_SIZE);
    const std::int32_t r = GetOpenRecordByDataStr(t, out.data());
    KELBRA_FUZZ_CHECK(r == (length >= kRecordTextChars ? KELBRA_OK : KELBRA_BAD_STATUS));
    check(r, out, KELBRA_OK, KELBRA_BAD_STATUS);
    if (r == KELBRA_OK) {
      KELBRA_FUZZ_CHECK(out.data()[0] == t[0]);
      KELBRA_FUZZ_CHECK(digits(out.view().substr(1, KELBRA_RECORD_TIME_SIZE - 2)));
    }
  }
  return 0;
}
