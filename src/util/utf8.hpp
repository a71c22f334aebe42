// UTF-8 at the edges: every text the tool and the service take in is checked
// here, and text from elsewhere (older journals, spreadsheets) is made UTF-8.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kelbra::util {

// The offset of the first byte that is not part of well-formed UTF-8
// (overlong forms, surrogates and code points past U+10FFFF included); npos
// when all of the text is.
std::size_t utf8_error_at(std::string_view text);
inline bool is_utf8(std::string_view text) { return utf8_error_at(text) == std::string_view::npos; }

// The length of the well-formed UTF-8 sequence at text[i], or 0.
std::size_t utf8_sequence_at(std::string_view text, std::size_t i);

// The text with each byte that is not well-formed UTF-8 replaced by U+FFFD.
std::string utf8_replacing(std::string_view text);

// The encodings a hotel's spreadsheet saves text in.
enum class TextEncoding { Utf8, Windows1252, Latin1 };
// "utf-8", "windows-1252" (or "cp1252"), "latin-1" (or "iso-8859-1"); any case.
std::optional<TextEncoding> text_encoding_named(std::string_view name);

// The text as UTF-8; UTF-8 text is only checked. The error is the offset of
// the first byte the encoding has no character for.
std::expected<std::string, std::size_t> to_utf8(std::string_view text, TextEncoding from);

}  // namespace kelbra::util
