#include "util/utf8.hpp"

#include <gtest/gtest.h>

namespace kelbra::util {
namespace {

TEST(Utf8, FindsTheFirstByteThatIsNotWellFormed) {
  const struct {
    std::string text;
    std::size_t at;
  } cases[] = {
      {"", std::string::npos},
      {"Dépendance", std::string::npos},
      {"\xE2\x82\xAC \xF0\x9F\x94\x91", std::string::npos},  // euro sign, key
      {"\xF4\x8F\xBF\xBF", std::string::npos},               // U+10FFFF
      {"D\xE9pendance", 1},                                  // Windows-1252 é
      {"R\xE9s", 1},
      {"ok\xFF", 2},
      {"\xC0\xAF", 0},          // overlong '/'
      {"\xE0\x80\xAF", 0},      // overlong
      {"\xED\xA0\x80", 0},      // a surrogate
      {"\xF4\x90\x80\x80", 0},  // past U+10FFFF
      {"ab\xC3", 2},            // cut short
      {"\xE2\x82", 0},
      {"\x80", 0},  // a lone continuation byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_error_at(c.text), c.at) << c.text;
    EXPECT_EQ(is_utf8(c.text), c.at == std::string::npos) << c.text;
  }
}

TEST(Utf8, ReplacingPutsUFFFDForEachBadByte) {
  EXPECT_EQ(utf8_replacing("R\xE9s"), "R\xEF\xBF\xBDs");
  EXPECT_EQ(utf8_replacing("\xC3\x28"), "\xEF\xBF\xBD(");
  EXPECT_EQ(utf8_replacing("Müller"), "Müller");
  EXPECT_TRUE(is_utf8(utf8_replacing("\xFF\xFE\xED\xA0\x80 x")));
}

TEST(Utf8, Windows1252AndLatin1DifferIn0x80To0x9F) {
  const std::string text = "D\xE9pendance \x80 \x93quoted\x94";
  EXPECT_EQ(to_utf8(text, TextEncoding::Windows1252).value(), "Dépendance € “quoted”");
  EXPECT_EQ(to_utf8(text, TextEncoding::Latin1).value(), "Dépendance \xC2\x80 \xC2\x93quoted\xC2\x94");
  EXPECT_EQ(to_utf8("\xFF", TextEncoding::Latin1).value(), "ÿ");
  // 0x81 is no character in Windows-1252.
  EXPECT_EQ(to_utf8("ab\x81", TextEncoding::Windows1252).error(), 2u);
  EXPECT_EQ(to_utf8("ab\xE9", TextEncoding::Utf8).error(), 2u);
  EXPECT_EQ(to_utf8("Müller", TextEncoding::Utf8).value(), "Müller");
}

TEST(Utf8, EncodingsByTheirNames) {
  EXPECT_EQ(text_encoding_named("windows-1252"), TextEncoding::Windows1252);
  EXPECT_EQ(text_encoding_named("CP1252"), TextEncoding::Windows1252);
  EXPECT_EQ(text_encoding_named("latin-1"), TextEncoding::Latin1);
  EXPECT_EQ(text_encoding_named("ISO-8859-1"), TextEncoding::Latin1);
  EXPECT_EQ(text_encoding_named("UTF-8"), TextEncoding::Utf8);
  EXPECT_FALSE(text_encoding_named("ebcdic"));
}

}  // namespace
}  // namespace kelbra::util
