/*
 * Exercises the CBOR writer and parser on bytes written as hex. Writer tests compare the encoded
 * output; parser tests go through `parse`, which keeps each input alive, and then walk the tape
 * from its root with `first`, `after` and `elements`. The refusal tests compare only the start of
 * a message, so whatever follows it is left open.
 */
#include "vorn/codec/cbor.h"

#include <gtest/gtest.h>

#include "vorn/testing/codec.h"

#include <string>
#include <vector>

namespace vorn::codec {
namespace {

std::vector<std::uint8_t> hex(std::string_view h) { return codec::testing::unhex(h); }

// Values sit on both sides of each width change. Up to 23 the value fits in the head byte (17),
// while 24 needs a byte of its own (18 18); the next steps come after 255, 65535 and 4294967295.
TEST(CborWriter, IntegerHeadsTakeTheirShortestForm) {
  struct Case {
    std::uint64_t v;
    const char* bytes;
  } cases[] = {
      {0, "00"},           {23, "17"},           {24, "1818"},         {255, "18ff"},
      {256, "190100"},     {65535, "19ffff"},    {65536, "1a00010000"}, {0xffffffffull, "1affffffff"},
      {0x100000000ull, "1b0000000100000000"},    {UINT64_MAX, "1bffffffffffffffff"},
  };
  for (const auto& c : cases) {
    CborWriter w;
    w.uint(c.v);
    EXPECT_EQ(w.take(), hex(c.bytes)) << c.v;
  }
}

// `map(2)` writes only the head, and the caller supplies both pairs. The 24-byte string is the
// shortest whose length no longer fits in the head byte, so 0x58 and the length 24 stand at
// indexes 6 and 7.
TEST(CborWriter, StringsAndContainers) {
  CborWriter w;
  w.map(2);
  w.text("v");
  w.uint(2);
  w.text("b");
  std::vector<std::uint8_t> b(24, 0xaa);
  w.bytes(b);
  auto out = w.take();
  EXPECT_EQ(out.size(), 1 + 2 + 1 + 2 + 2 + 24u);
  EXPECT_EQ(out[0], 0xa2);
  EXPECT_EQ(out[6], 0x58);
  EXPECT_EQ(out[7], 24);
}

Result<void> parse(std::string_view h, Tape& t, CborLimits limits = {}) { 
  // Growing the outer vector moves the inner ones but leaves their heap buffers in place, so tapes
  // from earlier calls stay valid.
  static std::vector<std::vector<std::uint8_t>> keep;  // tapes view into their input
  keep.push_back(hex(h));
  return parse_cbor(keep.back(), t, limits);
}

TEST(CborParser, ReadsEveryItemKind) {
  Tape t;
  // [1, -1, "a", h'01', true, null, undefined, 1.5 (half), {}, 1(2)]
  ASSERT_TRUE(parse("8a 01 20 6161 4101 f5 f6 f7 f93e00 a0 c102", t));
  Val root = t.root();
  ASSERT_EQ(root.kind(), Kind::Array);
  auto e = root.elements();
  ASSERT_EQ(e.size(), 10u);
  EXPECT_EQ(e[0].uint(), 1u);
  EXPECT_EQ(e[1].kind(), Kind::Nint);
  EXPECT_EQ(e[1].uint(), 0u);
  // A negative integer is held as n, meaning -1 - n, so -1 is stored as 0.
  EXPECT_EQ(e[2].text(), "a");
  EXPECT_EQ(e[3].kind(), Kind::Bytes);
  EXPECT_TRUE(e[4].boolean());
  EXPECT_EQ(e[5].kind(), Kind::Null);
  EXPECT_EQ(e[6].kind(), Kind::Undefined);
  EXPECT_EQ(e[7].real(), 1.5);
  EXPECT_EQ(e[8].kind(), Kind::Map);
  EXPECT_EQ(e[9].kind(), Kind::Tag);
  EXPECT_EQ(e[9].tagged().uint(), 2u);
  EXPECT_EQ(t.consumed(), hex("8a 01 20 6161 4101 f5 f6 f7 f93e00 a0 c102").size());
}

TEST(CborParser, IndefiniteLengthsAreJoined) {
  Tape t;
  // {_ "k": (_ "ab" "c"), "l": [_ 1, 2]}
  ASSERT_TRUE(parse("bf 616b 7f 626162 6163 ff 616c 9f 01 02 ff ff", t));
  Val m = t.root();
  ASSERT_EQ(m.kind(), Kind::Map);
  // The size of a map counts pairs, while `after` steps over one key or one value at a time: three
  // steps from the first key reach the second value.
  EXPECT_EQ(m.size(), 2u);
  Val k = m.first();
  EXPECT_EQ(k.after().text(), "abc");
  Val l = k.after().after().after();
  EXPECT_EQ(l.size(), 2u);
}

TEST(CborParser, RefusesMalformedInput) {
  struct Case {
    const char* bytes;
    const char* starts;
  } cases[] = {
      {"", "unexpected end of input"},
      {"18", "unexpected end of input"},
      {"62 61", "unexpected end of input"},
      {"82 01", "unexpected end of input"},
      {"ff", "unexpected break code"},
      {"81 ff", "unexpected break code"},
      {"f8 20", "unsupported simple value"},
      {"62 c3 28", "invalid UTF-8 in a text string"},
      {"1c", "invalid additional information"},
      {"bf 01 ff", "a map ends after a key"},
      {"9b ffffffffffffffff", "unexpected end of input"},  // a count no input can meet
      {"7f 41 00 ff", "an indefinite string holds a chunk of another kind"},
  };
  for (const auto& c : cases) {
    Tape t;
    auto r = parse(c.bytes, t);
    ASSERT_FALSE(r) << c.bytes;
    EXPECT_TRUE(r.error().text().starts_with(c.starts)) << c.bytes << ": " << r.error().text();
  }
}

// Only arrays count here: 256 of them around a plain 0 pass, and one more is refused.
TEST(CborParser, NestingLimitCountsTheOutermostLevel) {
  auto nested = [](int levels) {
    std::string h;
    for (int i = 0; i < levels; ++i) h += "81";
    return h + "00";
  };
  Tape a, b;
  EXPECT_TRUE(parse(nested(256), a));
  auto r = parse(nested(257), b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("arrays and maps nest too deep"));
}

// Tags do not count towards the nesting limit, so a chain of 100000 must be parsed without a stack
// frame for each. Every tag is an item of its own, and the final 0 makes 100001.
TEST(CborParser, LongTagChainsDoNotRecurse) {
  std::string h;
  for (int i = 0; i < 100000; ++i) h += "c1";
  h += "00";
  Tape t;
  ASSERT_TRUE(parse(h, t));
  EXPECT_EQ(t.item_count(), 100001u);
}


}  // namespace
}  // namespace vorn::codec
