// UTF-8 checks and repair, and the debug-quoted form.
#include <gtest/gtest.h>

#include <string>

#include "vorn/base/quote.h"
#include "vorn/base/utf8.h"

namespace vorn::base {
namespace {

TEST(Utf8, ValidationAndRepair) {
  EXPECT_TRUE(utf8::valid(""));
  EXPECT_TRUE(utf8::valid("plain ascii that is longer than eight bytes"));
  // One sequence each of two, three and four bytes: U+00E9, U+20AC and U+1F600.
  EXPECT_TRUE(utf8::valid("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"));
  EXPECT_FALSE(utf8::valid("\xC0\xAF"));          // overlong
  EXPECT_FALSE(utf8::valid("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(utf8::valid("\xF4\x90\x80\x80"));  // past U+10FFFF
  EXPECT_FALSE(utf8::valid("\xE2\x82"));          // cut short
  // Each maximal ill-formed subpart becomes one replacement character.
  EXPECT_EQ(utf8::lossy("a\xE0\x80\x80z"), "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz");
  // E2 82 is a correct start of a three-byte sequence, so both bytes fold into one replacement.
  // After E0 a second byte of 80 is not allowed, which is why the case above yields three.
  EXPECT_EQ(utf8::lossy("\xE2\x82z"), "\xEF\xBF\xBDz");
  EXPECT_EQ(utf8::lossy("ok"), "ok");
}

TEST(Utf8, DecodeAndAppendRoundTrip) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  std::string back;
  for (std::size_t i = 0; i < text.size();) {
    const auto d = utf8::decode_at(text, i);
    // A length of zero means nothing could be decoded. The assertion must stop the test there,
    // since i would never advance. Here i goes 0, 1, 3, 6, 10.
    ASSERT_NE(d.length, 0u) << i;
    utf8::append(back, d.code_point);
    i += d.length;
  }
  EXPECT_EQ(back, text);
  EXPECT_EQ(utf8::decode_at("\xC0\xAF", 0).length, 0u);   // overlong
  EXPECT_EQ(utf8::decode_at("\xED\xA0\x80", 0).length, 0u);  // surrogate
}

TEST(Utf8, SplitsAtUnicodeWhiteSpace) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(utf8::split_white_space(""), V{});
  EXPECT_EQ(utf8::split_white_space(" \t\n "), V{});
  EXPECT_EQ(utf8::split_white_space(" a  b\tc "), (V{"a", "b", "c"}));
  // The literals are broken before b and c because a hex escape would otherwise swallow those
  // letters as further digits.
  EXPECT_EQ(utf8::split_white_space("a\xE3\x80\x80" "b\xC2\xA0" "c"), (V{"a", "b", "c"}));  // ideographic, no-break
  // An invalid byte is not white space, so it stays in its word unchanged.
  EXPECT_EQ(utf8::split_white_space("x\xFF y"), (V{"x\xFF", "y"}));
}

TEST(DebugQuoted, Names) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {std::string("t\tr\rn\nz\0.", 9), "\"t\\tr\\rn\\nz\\0.\""},
      {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
      {"\xc2\x85", "\"\\u{85}\""},                    // a C1 control
      {"a\xe2\x80\x8b" "b", "\"a\\u{200b}b\""},       // a zero-width space
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"bad\xff\xc3", "\"bad\\xff\\xc3\""},           // bytes that are not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quoted(c.in), c.out);
}

}  // namespace
}  // namespace vorn::base
