// One call of every export with fixed, valid arguments, against the stub
// encoder: the single list that the benchmark suite and the instruction
// counter both run, so that the two always measure the same thing.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace kelbra::bench {

// Builders and decoders carry instruction budgets; the rest are measured only.
enum class Family { Port, Command, Codec, Identity, Write, Builder, Read, Decoder, Download, Init };

std::string_view family_name(Family family);

struct ExportCall {
  std::string_view name;  // the export's name; the codec's carry the byte count, e.g. "hex_a/20"
  Family family;
  std::int32_t (*call)();
  // What a call returns when it did the whole of its work; anything else
  // means the benchmark measured a refusal.
  std::int32_t success = 0;
};

std::span<const ExportCall> export_calls();
// Nullptr for a name not in the list.
const ExportCall* find_export_call(std::string_view name);

// The byte counts the codec is measured over: a card image, an answer, a
// report, and the most that each direction takes (a_hex's 16-bit character
// count stops one byte short of hex_a's).
inline constexpr std::size_t kHexSizes[] = {20, 36, 64, 16384};
inline constexpr std::size_t kUnhexSizes[] = {20, 36, 64, 16383};
inline constexpr std::size_t kCodecMaxBytes = 16384;
std::span<const std::uint8_t, kCodecMaxBytes> codec_bytes();
// The hex text of codec_bytes(), NUL-terminated.
std::span<const char, 2 * kCodecMaxBytes + 1> codec_text();

}  // namespace kelbra::bench
