/*
 * Checks the JSON writer's exact output and what the parser keeps on the tape: key order, repeated
 * keys and integers too wide for a double. The parser tests walk a map by stepping from key to
 * value with `after`. The last test pins the positions from which error messages can be placed.
 */
#include "vorn/codec/json.h"

#include <gtest/gtest.h>

namespace vorn::codec {
namespace {

TEST(JsonWriter, CompactWithEscapes) {
  JsonWriter w;
  w.begin_object();
  w.key("a");
  w.uint(18446744073709551615ull);
  w.key("s");
  w.text("q\"\\\n\x01\xC3\xA9");
  w.key("l");
  w.begin_array();
  w.null();
  w.boolean(true);
  w.begin_object();
  w.end_object();
  w.end_array();
  w.end_object();
  EXPECT_EQ(w.take(), R"({"a":18446744073709551615,"s":"q\"\\\n\u0001é","l":[null,true,{}]})");
}

TEST(JsonParser, KeepsOrderDuplicatesAndExactIntegers) {
  Tape t;
  ASSERT_TRUE(parse_json(R"( {"b": 18446744073709551615, "a": -9223372036854775808, "b": 1.5, "s": "x\u00e9y"} )", t));
  Val m = t.root();
  ASSERT_EQ(m.kind(), Kind::Map);
  ASSERT_EQ(m.size(), 4u);
  Val k = m.first();
  EXPECT_EQ(k.text(), "b");
  EXPECT_EQ(k.after().uint(), UINT64_MAX);
  k = k.after().after();
  EXPECT_EQ(k.after().kind(), Kind::Nint);
  // Held as n for -1 - n, so the lowest 64-bit integer, -2^63, is stored as 2^63 - 1.
  EXPECT_EQ(k.after().uint(), 9223372036854775807ull);
  k = k.after().after();
  EXPECT_EQ(k.text(), "b");
  EXPECT_EQ(k.after().real(), 1.5);
  k = k.after().after();
  EXPECT_EQ(k.after().text(), "x\xC3\xA9y");
}

TEST(JsonParser, RefusesTrailingCharactersAndDeepNesting) {
  Tape t;
  auto r = parse_json("{} x", t);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "trailing characters at line 1 column 4");
  EXPECT_TRUE(parse_json("{}  \n\t", t));

  // 127 levels pass and 128 do not, with every bracket closed, so depth is the sole reason for the
  // refusal.
  std::string deep127(127, '['), deep128(128, '[');
  deep127 += std::string(127, ']');
  deep128 += std::string(128, ']');
  EXPECT_TRUE(parse_json(deep127, t));
  auto d = parse_json(deep128, t);
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().text().starts_with("recursion limit exceeded")) << d.error().text();
  EXPECT_FALSE(parse_json("{\"a\":", t));
  EXPECT_FALSE(parse_json("\"\xC3\"", t));
}

using Pos = std::pair<std::uint64_t, std::uint64_t>;

TEST(JsonParser, PositionAfterAnItem) {
  Tape t;
  ASSERT_TRUE(parse_json("{\"a\":\n [1, {\"b\": 2}],\n\"c\": 3}", t));
  // items: 0 {, 1 "a", 2 [, 3 1, 4 {, 5 "b", 6 2, 7 "c", 8 3
  EXPECT_EQ(json_position_after(t, 0), Pos(3ull, 7ull));
  EXPECT_EQ(json_position_after(t, 2), Pos(2ull, 14ull));
  EXPECT_EQ(json_position_after(t, 6), Pos(2ull, 12ull));
  EXPECT_EQ(json_position_after(t, 8), Pos(3ull, 6ull));
}

}  // namespace
}  // namespace vorn::codec
