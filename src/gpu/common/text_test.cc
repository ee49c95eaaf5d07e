/*
 * Pins the exact text the helpers produce, using tables of inputs and expected outputs that need
 * no device or library. Ill-formed bytes are run through both cleaning paths, which treat them
 * differently: quoting keeps every bad byte visible as \xHH, while the lossy repair puts one
 * U+FFFD in place of each bad subpart. The status forms are then checked with and without a name,
 * including a description that itself needs quoting.
 */
#include "gpu/common/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace pelmo::gpu::common {
namespace {

using namespace std::string_view_literals;

// The helper appends to its argument, so starting from an empty string leaves the quoted form
// alone in the result.
std::string quoted(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

// The NUL case needs its `sv` suffix: a plain literal would become a view that ends at the first
// zero byte, testing just `nul`. In the last case the `x` after the truncated sequence must
// survive as itself.
TEST(AppendQuoted, EscapesWhatCannotPrintAndKeepsWellFormedUtf8) {
  constexpr struct {
    std::string_view text;
    std::string_view printed;
  } kCases[] = {
      {"", R"("")"},
      {"ran out of fuel", R"("ran out of fuel")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\dir)", R"("C:\\dir")"},
      {"a\tb\nc\rd", R"("a\tb\nc\rd")"},
      {"nul\0end"sv, R"("nul\x00end")"},
      {"\x01\x1f\x7f", R"("\x01\x1f\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      // Ill-formed: lone continuation, truncated sequence, overlong, surrogate, past U+10FFFF.
      {"\x80", R"("\x80")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"\xe2\x82x", R"("\xe2\x82x")"},
  };
  for (const auto& c : kCases) EXPECT_EQ(quoted(c.text), c.printed) << c.printed;
}

// The last case cuts a four-byte sequence after three bytes; those are still one valid prefix,
// hence a single replacement.
TEST(ReplaceInvalidUtf8, OneReplacementPerMaximalIllFormedSubpart) {
  constexpr std::string_view kReplacement = "\xef\xbf\xbd";
  const struct {
    std::string_view text;
    std::string expected;
  } kCases[] = {
      {"Simulated GPU", "Simulated GPU"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"a\xffz", "a" + std::string(kReplacement) + "z"},
      // A truncated three-byte sequence is one subpart; the two lone continuations are two.
      {"\xe2\x82z", std::string(kReplacement) + "z"},
      {"\x80\x80", std::string(kReplacement) + std::string(kReplacement)},
      {"\xf0\x9f\x98", std::string(kReplacement)},
  };
  for (const auto& c : kCases) EXPECT_EQ(replace_invalid_utf8(c.text), c.expected) << c.expected;
}

TEST(StatusForms, NameOrNumber) {
  EXPECT_EQ(named_status_form("NvrtcError", "NVRTC_ERROR_COMPILATION", 6),
            "NvrtcError(NVRTC_ERROR_COMPILATION)");
  // An empty name selects the decimal code.
  EXPECT_EQ(named_status_form("CurandError", "", 4242), "CurandError(4242)");
  EXPECT_EQ(described_status_form("DriverError", "", -7, "x\"y"), R"(DriverError(-7, "x\"y"))");
}

}  // namespace
}  // namespace pelmo::gpu::common
