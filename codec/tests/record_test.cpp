// The record layer on a small stand-in record family: a structure with required, optional and
// defaulted fields, an enumeration without data, and a record tagged from inside.
#include "vorn/codec/record.h"

#include <gtest/gtest.h>

#include "vorn/testing/codec.h"

#include <map>

namespace vorn::codec {
namespace {

std::vector<std::uint8_t> hex(std::string_view h) { return codec::testing::unhex(h); }

enum class Colour { Red, Green, Blue };
// Names stand in the order of the enumerators, because the index ties the two together: position 1
// reads as Green and writes as "green". Reordering one list alone would silently change what is
// read.
constexpr UnitEnum<Colour, 3> colours{{"red", "green", "blue"}};

struct Point {
  std::uint32_t x = 0;
  std::uint16_t y = 0;
  std::optional<std::string> label;  // may be left out of a map; written as null
  std::optional<std::uint64_t> extra;  // may be left out anywhere; left out when none
};

// The order here fixes three things: the order of writing, the positions that stand in for keys in
// buffered maps, and the places in the array form. `x` is 0, `y` 1, `label` 2 and `extra` 3. An
// array may stop after `label`, since `extra` can be absent anywhere, but not before it.
constexpr auto point_desc = describe_struct<Point>(
    "struct Point", field("x", &Point::x), field("y", &Point::y),
    field("label", &Point::label, Absent::MapOnly),
    field("extra", &Point::extra, Absent::Anywhere, WriteAs::OmitIfNone));

}  // namespace

// Stands outside the unnamed namespace because a specialization has to be declared in a namespace
// that encloses its template.
template <>
struct Codec<Colour> : UnitEnumCodec<Colour, colours> {};

template <>
struct Codec<Point> {
  static void write(CborWriter& w, const Point& p) { write_struct(w, p, point_desc); }
  static void write(JsonWriter& w, const Point& p) { write_struct(w, p, point_desc); }
  static Result<Point> read(Val v, Ctx ctx) { return read_struct(v, ctx, point_desc); }
};

namespace {

// Compares every field, so the round trips below would notice one that is lost.
bool same(const Point& a, const Point& b) {
  return a.x == b.x && a.y == b.y && a.label == b.label && a.extra == b.extra;
}

// The three helpers run the same type under three sets of rules: straight from CBOR, buffered CBOR
// and JSON. Some inputs are taken by one and refused by another, such as the array form, so each
// test has to go through the right helper.
std::string cbor_error(std::string_view h) {
  auto r = from_cbor<Point>(hex(h));
  return r ? std::string("ok") : r.error().text();
}
std::string buffered_error(std::string_view h) {
  auto r = from_cbor_buffered<Point>(hex(h));
  return r ? std::string("ok") : r.error().text();
}
std::string json_error(std::string_view j) {
  auto r = from_json<Point>(j);
  return r ? std::string("ok") : r.error().text();
}

// The map head must count only what is written: with `extra` empty it says three entries (a3),
// although the description has four fields. `label` is empty too but still appears as null.
TEST(Struct, WritesFieldsInOrderAndOmitsWhatItShould) {
  Point p{300, 2, std::nullopt, std::nullopt};
  // {"x": 300, "y": 2, "label": null}
  EXPECT_EQ(to_cbor(p), hex("a3 6178 19012c 6179 02 656c6162656c f6"));
  EXPECT_EQ(to_json(p), R"({"x":300,"y":2,"label":null})");
  p.extra = 7;
  p.label = "a";
  EXPECT_EQ(to_json(p), R"({"x":300,"y":2,"label":"a","extra":7})");
  auto back = from_cbor<Point>(to_cbor(p));
  ASSERT_TRUE(back);
  EXPECT_TRUE(same(*back, p));
  auto j = from_json<Point>(to_json(p));
  ASSERT_TRUE(j);
  EXPECT_TRUE(same(*j, p));
}

TEST(Struct, MapReadingRules) {
  // keys out of order, an unknown key with a nested value, optional fields left out
  auto r = from_cbor<Point>(hex("a3 6179 01 6171 a1 6161 80 6178 05"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->x, 5u);
  EXPECT_FALSE(r->label);
  // byte-string keys and tags in front of values are taken straight from CBOR
  r = from_cbor<Point>(hex("c1 a2 4178 c1 05 4179 01"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->x, 5u);

  // In the fourth case both values are 65536: `x` takes it as a u32 and the refusal comes from
  // `y`, a u16. Big numbers are judged by value and not by form: nine bytes holding 2^64 are too
  // large, while `c2 42 0100` is simply 256. When several fields are missing, the first in the
  // description is named.
  struct Case {
    const char* cbor;
    const char* text;
  } cases[] = {
      {"a1 6179 01", "missing field `x`"},
      {"a0", "missing field `x`"},
      {"a3 6178 01 6179 01 6178 01", "duplicate field `x`"},
      {"a2 6178 1a00010000 6179 1a00010000", "invalid value: integer `65536`, expected u16"},
      {"a2 6178 20 6179 01", "unexpected negative integer"},
      {"a2 6178 6161 6179 01", "invalid type: string, expected integer"},
      {"a2 01 01 6179 01", "invalid type: integer `1`, expected str or bytes"},
      {"83 01 02 f6", "invalid type: sequence, expected map"},
      {"a2 6178 c2 49 010000000000000000 6179 01", "integer too large"},
      {"a2 6178 c2 42 0100 6179 01", "ok"},  // a big number that fits is an integer
  };
  for (const auto& c : cases) EXPECT_EQ(cbor_error(c.cbor), c.text) << c.cbor;
}

TEST(Struct, BufferedReadingRules) {
  // positions as keys, ids of the array form, tags refused anywhere
  auto r = from_cbor_buffered<Point>(hex("a2 00 05 01 02"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->y, 2u);
  r = from_cbor_buffered<Point>(hex("83 05 02 f6"));
  ASSERT_TRUE(r) << r.error().text();
  // Buffered reading is stricter about some values. A big number is refused even when it is as
  // small as 5, though the same form is accepted straight from CBOR. The negative case is -1 -
  // 2^63, one below what 64 signed bits hold. Two elements are too few because `label` may be
  // missing from a map but not from an array, and five are too many for four fields.
  struct Case {
    const char* cbor;
    const char* text;
  } cases[] = {
      {"82 05 02", "invalid length 2, expected struct Point with 4 elements"},
      {"85 05 02 f6 01 01", "invalid length 5, expected 4 elements in sequence"},
      {"a2 20 05 01 02", "invalid type: integer `-1`, expected field identifier"},
      {"a2 6178 20 6179 01", "invalid value: integer `-1`, expected u32"},
      {"a2 6178 f93c00 6179 01", "invalid type: floating point `1.0`, expected u32"},
      {"a2 6178 c1 05 6179 01", "untagged and internally tagged enums do not support enum input"},
      {"a2 6178 c2 41 05 6179 01", "invalid type: integer `5` as u128, expected any value"},
      {"a2 6178 3b8000000000000000 6179 01", "invalid type: integer `-9223372036854775809` as i128, expected any value"},
      {"05", "invalid type: integer `5`, expected struct Point"},
      {"a3 6178 01 6179 01 656c6162656c 01", "invalid type: integer `1`, expected a string"},
      {"a3 6178 01 6179 01 656c6162656c 42c328", "invalid value: byte array, expected a string"},
      {"f6", "invalid type: Option value, expected struct Point"},
  };
  for (const auto& c : cases) EXPECT_EQ(buffered_error(c.cbor), c.text) << c.cbor;
}

// Each column marks the last character read when the fault was found. A missing field shows only
// at the closing brace (column 7). The number that is too wide starts in column 6 and its ten
// digits end in 15. A duplicate is refused at the end of its second key, column 16, before its
// value is read.
TEST(Struct, JsonReadingRules) {
  auto r = from_json<Point>(R"({"y":1,"zz":[{"q":null}],"x":4294967295})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->x, 4294967295u);
  r = from_json<Point>(R"([1,2,"l"])");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->label, "l");
  EXPECT_EQ(json_error(R"({"x":1})"), "missing field `y` at line 1 column 7");
  EXPECT_EQ(json_error(R"({"x":4294967296,"y":1})"), "invalid value: integer `4294967296`, expected u32 at line 1 column 15");
  EXPECT_EQ(json_error(R"({"x":"a","y":1})"), "invalid type: string \"a\", expected u32 at line 1 column 8");
  EXPECT_EQ(json_error(R"({"x":1,"y":1,"x":2})"), "duplicate field `x` at line 1 column 16");
  EXPECT_EQ(json_error("null"), "invalid type: unit value, expected struct Point at line 1 column 4");
}

// Names match by exact case, so "Red" is unknown. Straight from CBOR only the name is taken, with
// a tag in front skipped; the map form at the end is refused there, though the buffered reader
// accepts it.
TEST(UnitEnumCodec, NamesAndLenientMaps) {
  EXPECT_EQ(to_json(Colour::Blue), "\"blue\"");
  EXPECT_EQ(to_cbor(Colour::Red), hex("63726564"));
  auto err = [](Result<Colour> r) { return r ? std::string("ok") : r.error().text(); };
  EXPECT_EQ(err(from_json<Colour>("\"Red\"")), "unknown variant `Red`, expected one of `red`, `green`, `blue` at line 1 column 5");
  EXPECT_EQ(err(from_cbor<Colour>(hex("c1 63726564"))), "ok");
  // buffered: one-entry maps with an empty value, by name, bytes or position
  EXPECT_EQ(*from_cbor_buffered<Colour>(hex("a1 64626c7565 a0")), Colour::Blue);
  EXPECT_EQ(*from_cbor_buffered<Colour>(hex("a1 01 a0")), Colour::Green);
  EXPECT_EQ(*from_cbor_buffered<Colour>(hex("a1 43726564 a0")), Colour::Red);
  // Three names give indexes 0 to 2, so 3 is the first one out of range.
  EXPECT_EQ(err(from_cbor_buffered<Colour>(hex("a1 03 a0"))), "invalid value: integer `3`, expected variant index 0 <= i < 3");
  EXPECT_EQ(err(from_cbor_buffered<Colour>(hex("a2 00 a0 01 a0"))), "invalid value: map, expected map with a single key");
  EXPECT_EQ(err(from_cbor_buffered<Colour>(hex("f6"))), "invalid type: Option value, expected string or map");
  EXPECT_EQ(err(from_cbor<Colour>(hex("a1 00 a0"))), "invalid type: map, expected enum");
}

// A family tagged from inside by "op".
struct Shape {
  // The enumerators follow the order of `shape_names`. Both kinds share the members below: `a` is
  // the dot's place or the line's start, and `len` stays 0 for a dot.
  enum Which { Dot, Line } which;
  Point a;
  std::uint64_t len = 0;
};
// The bodies leave out "op", which is taken away before they are read. Positions therefore count
// from the first field after it: key 0 is `at` for a dot and `from` for a line.
struct DotBody {
  Point at;
};
struct LineBody {
  Point from;
  std::uint64_t len;
};
constexpr auto dot_desc = describe_struct<DotBody>("struct variant Shape::Dot", field("at", &DotBody::at));
constexpr auto line_desc =
    describe_struct<LineBody>("struct variant Shape::Line", field("from", &LineBody::from), field("len", &LineBody::len));
// The index of a name is the variant that `read_tagged` reports, and `read_shape` branches on it.
constexpr std::string_view shape_names[] = {"dot", "line"};

// Reads in two steps: `read_tagged` finds "op" and gathers the other entries, then the description
// of that variant reads the body. `ctx.inside_record()` puts the body under the buffered rules
// even when the outer read came straight from CBOR, which is why points inside may be arrays or
// use positions as keys. Whatever is not variant 0 is read as a line, so a third name would need a
// branch of its own.
Result<Shape> read_shape(Val v, Ctx ctx) {
  auto t = read_tagged(v, ctx, "op", shape_names, 2, "internally tagged enum Shape");
  if (!t) return std::unexpected(t.error());
  if (t->variant == 0) {
    auto b = read_struct_body(t->body, ctx.inside_record(), dot_desc);
    if (!b) return std::unexpected(b.error());
    return Shape{Shape::Dot, b->at, 0};
  }
  auto b = read_struct_body(t->body, ctx.inside_record(), line_desc);
  if (!b) return std::unexpected(b.error());
  return Shape{Shape::Line, b->from, b->len};
}

// Calls `read_shape` directly, as `Shape` has no `Codec`. `Ctx{}` starts outside any record, so
// whatever is refused as buffered must come from the collecting of the body.
std::string shape_error(std::string_view h) {
  Tape t;
  auto bytes = hex(h);
  if (auto p = parse_cbor(bytes, t); !p) return p.error().text();
  auto r = read_shape(t.root(), Ctx{});
  return r ? std::string("ok") : r.error().text();
}

TEST(Tagged, FindsTheTagAnywhereAndCollectsTheRest) {
  // {"at": [1, 2, null], "op": "dot"}: the body is buffered, so the array form is taken
  EXPECT_EQ(shape_error("a2 626174 83 01 02 f6 626f70 63646f74"), "ok");
  // a tag on the op value is skipped; anywhere else it refuses the record
  EXPECT_EQ(shape_error("a2 626f70 c1 63646f74 626174 83 01 02 f6"), "ok");
  EXPECT_EQ(shape_error("a2 626f70 63646f74 626174 83 c1 01 02 f6"),
            "untagged and internally tagged enums do not support enum input");
  EXPECT_EQ(shape_error("a2 626f70 63646f74 626174 83 01 02 f6 "), "ok");
  // In the array form the first element is the "op" value and is not counted with the body: `81`
  // with only "line" leaves length 0, and `84` leaves three elements for two fields. An empty
  // array has no first element, so it reports the missing "op" and no length. In the last case key
  // 0 is `from`, itself a map with positions as keys, and only `len` is absent.
  struct Case {
    const char* cbor;
    const char* text;
  } cases[] = {
      {"a1 626174 83 01 02 f6", "missing field `op`"},
      {"a2 626f70 63646f74 626f70 63646f74", "duplicate field `op`"},
      {"a1 626f70 63646f74", "missing field `at`"},
      {"a1 626f70 00", "invalid type: integer `0`, expected str or bytes"},
      {"a1 626f70 63626f78", "unknown variant `box`, expected `dot` or `line`"},
      {"80", "missing field `op`"},
      {"81 646c696e65", "invalid length 0, expected struct variant Shape::Line with 2 elements"},
      {"84 646c696e65 83 01 02 f6 05 06", "invalid length 3, expected 2 elements in sequence"},
      {"c1 a0", "invalid type: enum, expected internally tagged enum Shape"},
      {"07", "invalid type: integer `7`, expected internally tagged enum Shape"},
      {"a2 626f70 646c696e65 00 a3 00 01 01 02 02 f6", "missing field `len`"},
  };
  for (const auto& c : cases) EXPECT_EQ(shape_error(c.cbor), c.text) << c.cbor;
}

// Floats are written without an exponent and keep a decimal part, so 1.0 cannot be mistaken for an
// integer in a message. Lists of names change form with their length: one stands alone, two are
// joined by "or", and three or more follow "one of".
TEST(Describe, FoundValues) {
  EXPECT_EQ(shortest_fixed_text(1.0), "1.0");
  EXPECT_EQ(shortest_fixed_text(0.1), "0.1");
  EXPECT_EQ(shortest_fixed_text(1e21), "1000000000000000000000.0");
  EXPECT_EQ(shortest_fixed_text(-2.5), "-2.5");
  EXPECT_EQ(shortest_fixed_text(1.0 / 0.0), "inf");
  EXPECT_EQ(describe_string("a\"b\n"), "string \"a\\\"b\\n\"");
  EXPECT_EQ(one_of({"a"}), "`a`");
  EXPECT_EQ(one_of({"a", "b"}), "`a` or `b`");
  EXPECT_EQ(one_of({"a", "b", "c"}), "one of `a`, `b`, `c`");
}

}  // namespace
}  // namespace vorn::codec

namespace vorn::codec {
namespace {

// A member type with no empty value: a field of it that may be left out still has to be there.
struct Stamp {
  // With no default constructor, a reader has nothing to put in place of a `Stamp` that is absent.
  explicit Stamp(std::uint64_t v) : value(v) {}
  std::uint64_t value;
};
struct Stamped {
  std::uint32_t x = 0;
  // The 0 only lets `Stamped` be constructed; it must not pass for a value that was read, which is
  // what the test below makes sure of.
  Stamp stamp{0};
};

}  // namespace

template <>
struct Codec<Stamp> {
  static void write(CborWriter& w, const Stamp& s) { w.uint(s.value); }
  static Result<Stamp> read(Val v, Ctx ctx) {
    auto r = read_uint(v, ctx, UINT64_MAX, "u64");
    // Hands on the error of `read_uint` as it is, so its kind and text reach the caller.
    if (!r) return std::unexpected(std::move(r.error()));
    return Stamp(*r);
  }
};

namespace {

// `Absent::Anywhere` permits leaving the field out, but that works only for a type with an empty
// value such as `std::optional`. For `Stamp` the permission has no effect.
constexpr auto stamped_desc = describe_struct<Stamped>("struct Stamped", field("x", &Stamped::x),
                                                       field("stamp", &Stamped::stamp, Absent::Anywhere));

// Both forms must refuse: the map names the missing field, while the array reports its length, 1
// where 2 are needed. The full map shows that the same description reads well once the value, 7,
// is there.
TEST(Struct, AbsentFieldWithoutAnEmptyValueIsMissing) {
  // The tape reads texts in place, so the bytes must outlive it.
  const auto map_bytes = hex("a1 6178 01"), array_bytes = hex("81 01"), full_bytes = hex("a2 6178 01 657374616d70 07");
  Tape tape;
  ASSERT_TRUE(parse_cbor(map_bytes, tape));
  auto r = read_struct(tape.root(), Ctx{}, stamped_desc);
  EXPECT_THAT(r, testing::RefusedWith("missing field `stamp`"));

  Tape arr;
  ASSERT_TRUE(parse_cbor(array_bytes, arr));
  r = read_struct(arr.root(), Ctx{Format::Cbor, true}, stamped_desc);
  EXPECT_THAT(r, testing::RefusedWith("invalid length 1, expected struct Stamped with 2 elements"));

  Tape full;
  ASSERT_TRUE(parse_cbor(full_bytes, full));
  r = read_struct(full.root(), Ctx{}, stamped_desc);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->stamp.value, 7u);
}

// Values point into their tape, so it must not be moved out from under them.
static_assert(!std::is_move_constructible_v<Tape> && !std::is_move_assignable_v<Tape>);

// Writers have no error to return for bad text: the process ends, so callers must hand over valid
// UTF-8. The byte ff can occur nowhere in UTF-8, and c3 opens a two-byte character that never gets
// its second byte. Suites whose names end in DeathTest are run first by GoogleTest.
TEST(WriterDeathTest, TextThatIsNotUtf8IsAFault) {
  EXPECT_DEATH(
      {
        std::vector<std::uint8_t> out;
        CborWriter w(out);
        w.text("\xff");
      },
      "CBOR writer given text that is not UTF-8");
  EXPECT_DEATH(
      {
        std::string out;
        JsonWriter w(out);
        w.text("a\xc3");
      },
      "JSON writer given text that is not UTF-8");
}

// Exactly `max_depth` levels must work: 64 opening and 64 closing brackets give 128 characters,
// read from `out` without a call to `take`. The loop inside the death test runs with `<=`, so it
// opens a 65th level, and that one ends the process.
TEST(WriterDeathTest, JsonNestingPastTheWritersDepthIsAFault) {
  std::string out;
  JsonWriter w(out);
  for (std::uint32_t i = 0; i < JsonWriter::max_depth; ++i) w.begin_array();
  for (std::uint32_t i = 0; i < JsonWriter::max_depth; ++i) w.end_array();
  EXPECT_EQ(out.size(), 2u * JsonWriter::max_depth);
  EXPECT_DEATH(
      {
        std::string deep;
        JsonWriter d(deep);
        for (std::uint32_t i = 0; i <= JsonWriter::max_depth; ++i) d.begin_array();
      },
      "JSON writer nested past 64 levels");
}

}  // namespace
}  // namespace vorn::codec
