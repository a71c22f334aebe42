// The sizes of what the library hands over in bytes, named once for the core
// and the typed C++ API, and checked against the buffer sizes of kelbra.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "kelbra/kelbra.h"

namespace kelbra {

inline constexpr std::size_t kCardImageSize = 20;     // a card's image: marker, kind bytes, filler
inline constexpr std::size_t kWritePayloadSize = 32;  // what the write-card command carries
inline constexpr std::size_t kAnswerSize = 36;        // the first bytes of an answer, what callers are handed
inline constexpr std::size_t kReportSize = 64;        // one transfer to or from the encoder
inline constexpr std::size_t kRecordSize = 37;        // one opening record
inline constexpr std::size_t kMaxRecords = 256;       // the most one download delivers

using CardImage = std::array<std::uint8_t, kCardImageSize>;
using Answer = std::array<std::uint8_t, kAnswerSize>;  // the first bytes of an answer report
using RawReport = std::array<std::uint8_t, kReportSize>;

// Hex text: two characters a byte, and a NUL.
static_assert(KELBRA_CARD_HEX_SIZE == 2 * kCardImageSize + 1);
static_assert(KELBRA_ANSWER_HEX_SIZE == 2 * kAnswerSize + 1);
static_assert(KELBRA_REPORT_HEX_SIZE == 2 * kReportSize + 1);
static_assert(KELBRA_RECORDS_SIZE == kMaxRecords * 2 * kRecordSize + 1);
static_assert(KELBRA_WRITE_PAYLOAD_SIZE == kWritePayloadSize);

}  // namespace kelbra
