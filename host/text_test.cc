/*
 * Feeds printable a table of byte strings, each paired with the exact text it must return: valid
 * text and a lone backslash pass unchanged, while controls and malformed UTF-8 come out escaped.
 */
#include "text.h"

#include <gtest/gtest.h>

namespace pelmo::host {
namespace {

TEST(Printable, EscapesControlsAndInvalidUtf8AndKeepsValidText) {
  const struct {
    // Both are std::string so that a row can hold a NUL: the explicit length 8 keeps the four
    // bytes after it, which a plain literal would lose.
    std::string in, out;
  } kCases[] = {
      {"plain text, with \\ and quotes \"'", "plain text, with \\ and quotes \"'"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {"\x1b[2J\x07\x7f", "\\x1b[2J\\x07\\x7f"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"\xff\xfe", "\\xff\\xfe"},
      {"\xc0\xaf overlong", "\\xc0\\xaf overlong"},
      {"\xed\xa0\x80 surrogate", "\\xed\\xa0\\x80 surrogate"},
      {"cut \xe2\x82", "cut \\xe2\\x82"},
      {"\xf4\x90\x80\x80 beyond U+10FFFF", "\\xf4\\x90\\x80\\x80 beyond U+10FFFF"},
  };
  for (const auto& c : kCases) EXPECT_EQ(printable(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace pelmo::host
