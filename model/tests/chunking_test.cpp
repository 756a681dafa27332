// Fixed chunking: the spans a chunker cuts, and the scheme's encoded forms with every reading rule.
#include "vorn/model/chunking.h"

#include <gtest/gtest.h>

#include "vorn/testing/codec.h"

#include <limits>
#include <string>
#include <vector>

namespace vorn::model {
namespace {

using codec::testing::unhex;

// Zero bytes give no span at all, not one empty span, and an exact multiple of the size ends on a
// full chunk with no empty tail. With size 4, 12 bytes give three full spans, while 13 bytes add
// {12, 1}.
TEST(FixedChunkerSplit, CutsFullChunksAndARemainder) {
  struct Case {
    std::uint32_t size;
    std::size_t len;
    std::vector<ChunkSpan> spans;
  } cases[] = {
      {4, 0, {}},
      {4, 4, {{0, 4}}},
      {4, 5, {{0, 4}, {4, 1}}},
      {4, 12, {{0, 4}, {4, 4}, {8, 4}}},
      {4, 13, {{0, 4}, {4, 4}, {8, 4}, {12, 1}}},
      {1, 3, {{0, 1}, {1, 1}, {2, 1}}},
      {8388608, 8388609, {{0, 8388608}, {8388608, 1}}},
  };
  for (const auto& c : cases) {
    // The expected spans depend on the length alone, so one repeated byte value is enough.
    const std::vector<std::uint8_t> data(c.len, 0xab);
    auto spans = FixedChunker::make(c.size).split(data);
    EXPECT_EQ(spans, c.spans) << "size " << c.size << " len " << c.len;
    // One allocation of exactly the number of spans.
    EXPECT_EQ(spans.capacity(), c.spans.size()) << "size " << c.size << " len " << c.len;
  }
}

TEST(FixedChunkerSplit, OffsetsAreComputedIn64Bits) {
  // Offsets past 4 GiB: a 32-bit product of index and size would wrap.
  constexpr std::uint64_t size = std::numeric_limits<std::uint32_t>::max();
  // The product is formed in 64 bits because `size` is declared that wide: 3 * 4294967295 + 1 =
  // 12884901886 bytes. Passing a bare length to split_len spares the test a buffer of that size.
  auto spans = FixedChunker::make(static_cast<std::uint32_t>(size)).split_len(3 * size + 1);
  // Stops the test on a wrong count, since the lines below index up to 3.
  ASSERT_EQ(spans.size(), 4u);
  // The offset is 8589934590; reduced to 32 bits it would read 4294967294 and fall inside an
  // earlier chunk.
  EXPECT_EQ(spans[2], (ChunkSpan{2 * size, static_cast<std::uint32_t>(size)}));
  // Three full chunks cover all but one byte, so the last span starts at 12884901885 and has
  // length 1.
  EXPECT_EQ(spans[3], (ChunkSpan{3 * size, 1}));
}

// A zero size ends the process instead of returning an error. Reading a scheme does accept size 0,
// as the tables below show, so a decoded size has to be checked before it reaches make.
TEST(FixedChunkerDeathTest, ZeroSizeAborts) {
  EXPECT_DEATH(FixedChunker::make(0), "chunk size must be non-zero");
}

// Pins the written bytes, where "kind" comes before "size" in both encodings. The readers take the
// keys in either order, so a round trip alone would not notice a changed order.
TEST(ChunkingSchemeCodec, WritesTheGoldenForms) {
  // The expected forms spell out 8388608, in CBOR as 1A (a 32-bit integer follows) and 00 80 00
  // 00. Changing chunk_size_bytes therefore breaks this test even if the codec is untouched.
  const auto scheme = ChunkingScheme::make_fixed(chunk_size_bytes);
  // {"kind": "fixed", "size": 8388608}
  EXPECT_EQ(codec::to_cbor(scheme), unhex("A2 64 6B 69 6E 64 65 66 69 78 65 64 64 73 69 7A 65 1A 00 80 00 00"));
  EXPECT_EQ(codec::to_json(scheme), R"({"kind":"fixed","size":8388608})");
  EXPECT_EQ(codec::from_cbor<ChunkingScheme>(codec::to_cbor(scheme)), scheme);
  EXPECT_EQ(codec::from_json<ChunkingScheme>(codec::to_json(scheme)), scheme);
}

// The routes by which a scheme can be read. Cbor and Buffered take the same bytes but may answer
// differently, because Buffered takes the whole value in before interpreting it.
enum class Mode { Cbor, Buffered, Json };

// "ok <size>" for a scheme read, else the refusal's message.
std::string read_as(Mode mode, std::string_view input) {
  // Declared empty so that each case can assign it; a new Mode needs its own case, or this initial
  // value would be reported as the outcome.
  codec::Result<ChunkingScheme> r;
  switch (mode) {
    // The two CBOR modes take their input as hex digits, while Json passes its text on unchanged.
    case Mode::Cbor: r = codec::from_cbor<ChunkingScheme>(unhex(input)); break;
    case Mode::Buffered: r = codec::from_cbor_buffered<ChunkingScheme>(unhex(input)); break;
    case Mode::Json: r = codec::from_json<ChunkingScheme>(input); break;
  }
  // Success and refusal share one string, so a table row can expect either. Refusals are compared
  // word for word, which makes the wording of the messages part of what is tested.
  return r ? "ok " + std::to_string(r->fixed.size) : r.error().message();
}

// Key and value pieces of the CBOR cases.
#define KIND "646b696e64 "
// The leading 65 is the CBOR head of a five-byte text string. The closing space only keeps joined
// pieces readable.
#define FIXED "656669786564 "
#define SIZE "6473697a65 "

// The columns differ where the kind is a number, a boolean or tagged, and in how a bare string is
// described. Duplicates count by field and not by spelling: "size" followed by integer key 0 is a
// duplicate. In the array form the length in a message leaves out the name, so 81 with only the
// name reports 0 and 83 reports 2.
TEST(ChunkingSchemeCodec, CborReadingRules) {
  struct Case {
    const char* cbor;
    const char* strict;    // straight from CBOR
    const char* buffered;  // inside a record taken in whole
  } cases[] = {
      // "size" first, an unknown key with a nested value between, "kind" last
      {"a3 " SIZE "05 6178 a1 6161 82 01 02 " KIND FIXED, "ok 5", "ok 5"},
      // byte strings as keys and as the kind's name
      {"a2 446b696e64 456669786564 4473697a65 05", "ok 5", "ok 5"},
      // the integer key 0 is "size"; other integer keys are skipped
      {"a3 " KIND FIXED "07 f5 00 05", "ok 5", "ok 5"},
      {"a2 " KIND FIXED "01 05", "missing field `size`", "missing field `size`"},
      {"a2 " KIND FIXED SIZE "00", "ok 0", "ok 0"},
      {"a2 " KIND FIXED SIZE "1a ffffffff", "ok 4294967295", "ok 4294967295"},
      {"a2 " KIND FIXED SIZE "1b 0000000100000000", "invalid value: integer `4294967296`, expected u32",
       "invalid value: integer `4294967296`, expected u32"},
      {"a2 " KIND FIXED SIZE "20", "invalid value: integer `-1`, expected u32",
       "invalid value: integer `-1`, expected u32"},
      {"a2 " KIND FIXED SIZE "f93c00", "invalid type: floating point `1.0`, expected u32",
       "invalid type: floating point `1.0`, expected u32"},
      {"a1 " SIZE "05", "missing field `kind`", "missing field `kind`"},
      {"a1 " KIND FIXED, "missing field `size`", "missing field `size`"},
      {"a3 " KIND FIXED SIZE "05 " KIND FIXED, "duplicate field `kind`", "duplicate field `kind`"},
      {"a3 " KIND FIXED SIZE "05 " SIZE "06", "duplicate field `size`", "duplicate field `size`"},
      {"a3 " KIND FIXED SIZE "05 00 06", "duplicate field `size`", "duplicate field `size`"},
      {"a2 " KIND "6546697865 64 " SIZE "05", "unknown variant `Fixed`, expected `fixed`",
       "unknown variant `Fixed`, expected `fixed`"},
      {"a2 " KIND "66 736c69636564 " SIZE "05", "unknown variant `sliced`, expected `fixed`",
       "unknown variant `sliced`, expected `fixed`"},
      // a number names the variant only where the scheme was taken in whole
      {"a2 " KIND "00 " SIZE "05", "invalid type: integer `0`, expected str or bytes", "ok 5"},
      {"a2 " KIND "01 " SIZE "05", "invalid type: integer `1`, expected str or bytes",
       "invalid value: integer `1`, expected variant index 0 <= i < 1"},
      {"a2 " KIND "f5 " SIZE "05", "invalid type: boolean `true`, expected str or bytes",
       "invalid type: boolean `true`, expected variant identifier"},
      {"a2 " KIND FIXED "20 05", "invalid type: integer `-1`, expected field identifier",
       "invalid type: integer `-1`, expected field identifier"},
      // the array form: the name, then the size
      {"82 " FIXED "05", "ok 5", "ok 5"},
      {"80", "missing field `kind`", "missing field `kind`"},
      {"81 " FIXED, "invalid length 0, expected struct variant ChunkingScheme::Fixed with 1 element",
       "invalid length 0, expected struct variant ChunkingScheme::Fixed with 1 element"},
      {"83 " FIXED "05 06", "invalid length 2, expected 1 element in sequence",
       "invalid length 2, expected 1 element in sequence"},
      {"05", "invalid type: integer `5`, expected internally tagged enum ChunkingScheme",
       "invalid type: integer `5`, expected internally tagged enum ChunkingScheme"},
      {FIXED, "invalid type: string, expected internally tagged enum ChunkingScheme",
       "invalid type: string \"fixed\", expected internally tagged enum ChunkingScheme"},
      // a CBOR tag in front of the kind's name is skipped straight from CBOR; inside, it refuses
      {"a2 " KIND "c1 " FIXED SIZE "05", "ok 5", "untagged and internally tagged enums do not support enum input"},
      {"a2 " KIND FIXED SIZE "c1 05", "untagged and internally tagged enums do not support enum input",
       "untagged and internally tagged enums do not support enum input"},
  };
  // The pieces are joined into one literal at compile time, so a failure prints the row's complete
  // hex.
  for (const auto& c : cases) {
    EXPECT_EQ(read_as(Mode::Cbor, c.cbor), c.strict) << c.cbor;
    EXPECT_EQ(read_as(Mode::Buffered, c.cbor), c.buffered) << c.cbor;
  }
}

// JSON follows the buffered CBOR rules for the kind: 0 names the variant, 1 is out of range, and
// null is refused as a variant identifier. Numbers are not converted, so 5.0 and "5" are both
// refused as sizes.
TEST(ChunkingSchemeCodec, JsonReadingRules) {
  struct Case {
    const char* json;
    const char* expect;
  } cases[] = {
      {R"({"size":5,"x":[1,{"a":null}],"kind":"fixed"})", "ok 5"},
      {R"({"kind":"fixed","size":0})", "ok 0"},
      {R"({"kind":0,"size":5})", "ok 5"},
      {R"(["fixed",5])", "ok 5"},
      {R"([0,5])", "ok 5"},
      {R"({"kind":1,"size":5})", "invalid value: integer `1`, expected variant index 0 <= i < 1"},
      {R"({"kind":"FIXED","size":5})", "unknown variant `FIXED`, expected `fixed`"},
      {R"({"kind":null,"size":5})", "invalid type: unit value, expected variant identifier"},
      {R"({"kind":"fixed"})", "missing field `size`"},
      {R"({"size":5})", "missing field `kind`"},
      {R"({"kind":"fixed","size":5,"kind":"fixed"})", "duplicate field `kind`"},
      {R"({"kind":"fixed","size":5,"size":5})", "duplicate field `size`"},
      {R"({"kind":"fixed","size":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"kind":"fixed","size":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"kind":"fixed","size":5.0})", "invalid type: floating point `5.0`, expected u32"},
      {R"({"kind":"fixed","size":"5"})", "invalid type: string \"5\", expected u32"},
      {R"([])", "missing field `kind`"},
      {R"(["fixed"])", "invalid length 0, expected struct variant ChunkingScheme::Fixed with 1 element"},
      {R"(["fixed",5,6])", "invalid length 2, expected 1 element in sequence"},
      {R"(5)", "invalid type: integer `5`, expected internally tagged enum ChunkingScheme"},
      {R"(true)", "invalid type: boolean `true`, expected internally tagged enum ChunkingScheme"},
      {R"(null)", "invalid type: unit value, expected internally tagged enum ChunkingScheme"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_as(Mode::Json, c.json), c.expect) << c.json;
}

}  // namespace
}  // namespace vorn::model
