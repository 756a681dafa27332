/*
 * Checks a record layer where one constexpr layout lists a struct's members in wire order and
 * drives reading, writing and sizing alike. `golden()` spells out the bytes of one `Sample`; the
 * tests read them, cut them short and write them back through the same layout. `Framed` covers a
 * layout nested in another, and `Piece` covers variable parts: empty ones, reused buffers and
 * aligned lists. A variable part takes its length from a member read before it, so the order of
 * entries in a layout matters.
 */
#include "vorn/codec/binary_record.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace vorn::codec::binary {
namespace {

struct Id {
  std::uint64_t high = 0;
  std::uint32_t low = 0;
  bool operator==(const Id&) const = default;
};

// A record with every kind of field: integers of three widths, raw bytes, a nested member, a
// counted array, a length-prefixed part and one found by its offset after a 16-byte header.
struct Sample {
  std::uint8_t kind = 0;
  std::uint16_t count = 0;
  std::uint32_t name_length = 0;
  std::uint16_t tail_offset = 0;
  std::uint16_t tail_length = 0;
  std::array<std::uint8_t, 2> magic{};
  Id id;
  std::vector<std::uint16_t> items;
  std::vector<std::uint8_t> name;
  std::vector<std::uint8_t> tail;
};

// Integers are little-endian and entries run in order, so `count` is already filled when `items`
// needs it. The 16 given to `skip_to` is where the record itself starts in the offset's own count:
// a `tail_offset` of 49 means byte 49 - 16 = 33 of these bytes.
constexpr auto sample = layout<Sample>(
    "Sample", le<&Sample::kind>("kind"), le<&Sample::count>("count"), le<&Sample::name_length>("name_length"),
    le<&Sample::tail_offset>("tail_offset"), le<&Sample::tail_length>("tail_length"), le<&Sample::magic>("magic"),
    le<&Sample::id, &Id::high>("id.high"), le<&Sample::id, &Id::low>("id.low"),
    array<&Sample::items, &Sample::count>("items"), bytes<&Sample::name, &Sample::name_length>("name"),
    skip_to<&Sample::tail_offset, &Sample::tail_length>("tail", 16), bytes<&Sample::tail, &Sample::tail_length>("tail"));

std::vector<std::uint8_t> golden() {
  return {0x07,                                            // kind
          0x02, 0x00,                                      // count
          0x01, 0x00, 0x00, 0x00,                          // name_length
          0x31, 0x00,                                      // tail_offset: 16 + 33
          0x02, 0x00,                                      // tail_length
          0xfe, 0x53,                                      // magic
          1,    2,    3,    4,    5,    6,    7,    8,     // id.high
          9,    10,   11,   12,                            // id.low
          0x11, 0x00, 0x22, 0x00,                          // items
          0x61,                                            // name
          0x00, 0x00, 0x00,                                // padding up to 33
          0xaa, 0xbb};                                     // tail
}

// The id's bytes all differ, so a wrong byte order would show: 1 to 8 must come back as
// 0x0807060504030201, the first byte lowest.
TEST(BinaryRecordTest, ReadsEveryKindOfField) {
  auto r = read(golden(), sample);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->kind, 7);
  EXPECT_EQ(r->magic, (std::array<std::uint8_t, 2>{0xfe, 0x53}));
  EXPECT_EQ(r->id, (Id{0x0807060504030201, 0x0c0b0a09}));
  EXPECT_EQ(r->items, (std::vector<std::uint16_t>{0x11, 0x22}));
  EXPECT_EQ(r->name, (std::vector<std::uint8_t>{0x61}));
  EXPECT_EQ(r->tail, (std::vector<std::uint8_t>{0xaa, 0xbb}));
}

TEST(BinaryRecordTest, RefusalNamesTheFirstFieldTheInputCannotHold) {
  const auto bytes = golden();
  struct Case {
    std::size_t size;
    std::string_view field;
  };
  // The fixed fields end at byte 25, `items` at 29, `name` at 30, and `tail` runs from 33 to 35.
  // So 24 bytes leave `id.low` one short and 27 hold only the first of two items. A cut at 30
  // fails on the skip and one at 34 on the tail's second byte, both under the name `tail`.
  const Case cases[] = {{0, "kind"},   {2, "count"}, {12, "magic"},  {20, "id.high"}, {24, "id.low"},
                        {27, "items"}, {29, "name"}, {30, "tail"},   {34, "tail"}};
  for (const auto& c : cases) {
    auto r = read(std::span(bytes).first(c.size), sample);
    ASSERT_FALSE(r.has_value()) << c.size;
    EXPECT_EQ(r.error(), (ShortRecord{"Sample", c.field})) << c.size;
  }
  EXPECT_TRUE(read(std::span(bytes).first(35), sample).has_value());
}

TEST(BinaryRecordTest, WritesTheFieldsAsHeldWithoutThePadding) {
  auto r = read(golden(), sample);
  ASSERT_TRUE(r.has_value());
  // The byte already in the buffer must survive, because `write` appends.
  std::vector<std::uint8_t> out{0xee};
  write(*r, out, sample);
  auto expected = golden();
  expected.erase(expected.begin() + 30, expected.begin() + 33);  // skip_to writes nothing
  expected.insert(expected.begin(), 0xee);
  EXPECT_EQ(out, expected);
  // 35 golden bytes less 3 of padding make 32; the leading 0xee is not part of the record.
  EXPECT_EQ(size_of(*r, sample), expected.size() - 1);
}

// A block of fields laid out in place inside another record.
struct Framed {
  std::uint8_t tag = 0;
  Id id;
  std::uint8_t end = 0;
};
constexpr auto id_layout = layout<Id>("Id", le<&Id::high>("high"), le<&Id::low>("low"));
constexpr auto framed =
    layout<Framed>("Framed", le<&Framed::tag>("tag"), nested<&Framed::id>(id_layout), le<&Framed::end>("end"));

// Cutting at 10 bytes leaves the tag (1), `high` (8) and one byte of `low`. The refusal carries
// the outer record's name but the inner field's, as the nested entries are read as if listed in
// `Framed` itself.
TEST(BinaryRecordTest, NestedRecordIsLaidOutInPlace) {
  const std::vector<std::uint8_t> bytes{9, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 7};
  auto r = read(bytes, framed);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->id, (Id{1, 2}));
  EXPECT_EQ(r->end, 7);
  std::vector<std::uint8_t> out;
  write(*r, out, framed);
  EXPECT_EQ(out, bytes);
  EXPECT_EQ(read(std::span(bytes).first(10), framed).error(), (ShortRecord{"Framed", "low"}));
}

struct Piece {
  std::uint16_t length = 0;
  std::vector<std::uint8_t> data;
};
constexpr auto piece = layout<Piece>("Piece", le<&Piece::length>("length"), bytes<&Piece::data, &Piece::length>("data"));
// With either floor, a length of 0 still claims one byte of input. The kept form stores that byte
// in `data`, so `data` can hold one more byte than `length` says; the skipped form drops it.
constexpr auto piece_floor_kept =
    layout<Piece>("Piece", le<&Piece::length>("length"), bytes<&Piece::data, &Piece::length, Floor::OneByteKept>("data"));
constexpr auto piece_floor_skipped = layout<Piece>(
    "Piece", le<&Piece::length>("length"), bytes<&Piece::data, &Piece::length, Floor::OneByteSkipped>("data"));

TEST(BinaryRecordTest, AnEmptyPartMayStillTakeOneByte) {
  const std::vector<std::uint8_t> bare{0, 0};
  const std::vector<std::uint8_t> one{0, 0, 0x5a};
  EXPECT_TRUE(read(bare, piece).has_value());
  EXPECT_FALSE(read(bare, piece_floor_kept).has_value());
  EXPECT_FALSE(read(bare, piece_floor_skipped).has_value());
  EXPECT_EQ(read(one, piece_floor_kept)->data, (std::vector<std::uint8_t>{0x5a}));
  EXPECT_TRUE(read(one, piece_floor_skipped)->data.empty());
}

// The data pointer must be the same before and after, which proves that `read_into` fills the
// vector it is given instead of replacing it. Three bytes fit the 64 reserved, so no regrowth can
// move it.
TEST(BinaryRecordTest, ReadIntoReusesTheCapacityOfAVariablePart) {
  Piece p;
  p.data.reserve(64);
  const auto* room = p.data.data();
  const std::vector<std::uint8_t> in{3, 0, 1, 2, 3};
  ASSERT_TRUE(read_into(p, in, piece).has_value());
  EXPECT_EQ(p.data, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(p.data.data(), room);
}

// The pieces take 5, 3 and 2 bytes. The first two are padded to 8 and the last is not, giving 18
// after the leading 0xee. Padding counts from the start of the list, not of the buffer: the second
// piece begins at index 9.
TEST(BinaryRecordTest, AlignedListPadsOnlyBetweenRecords) {
  const std::vector<Piece> pieces{{3, {1, 2, 3}}, {1, {4}}, {0, {}}};
  std::vector<std::uint8_t> out{0xee};
  write_aligned_list(std::span<const Piece>(pieces), 8, out, piece);
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0xee, 3, 0, 1, 2, 3, 0, 0, 0, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace vorn::codec::binary
