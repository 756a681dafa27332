// Manifests: building, validating, looking up chunks, equality, and both encoded forms with their
// reading rules.
#include "vorn/model/manifest.h"

#include <gtest/gtest.h>

#include "vorn/testing/codec.h"

#include <limits>
#include <string>
#include <vector>

namespace vorn::model {
namespace {

using codec::testing::unhex;

// No data is hashed here. A digest of one repeated byte is enough to tell chunks apart and is easy
// to spell in the golden bytes.
ContentHash filled(std::uint8_t b) {
  ContentHash h;
  h.bytes.fill(b);
  return h;
}

// The default fill of 0x11 is the digest that V_HASH11 and hash11 spell, so ref(0, 4) is the chunk
// written in the encoded forms below.
ChunkRef ref(std::uint64_t offset, std::uint32_t len, std::uint8_t fill = 0x11) { return {offset, len, filled(fill)}; }

// A manifest as it might come back from disk or a peer: nothing checked.
Manifest raw(std::uint16_t format, std::uint64_t len, std::vector<ChunkRef> chunks,
             std::optional<Sealing> sealing = std::nullopt) {
  // The fields are set one by one, without Manifest::make, so gaps, empty chunks, a wrong total or
  // an unknown format can all be built. The chunking is always fixed at 4, whatever the chunks
  // look like.
  Manifest m;
  m.format_version = format;
  m.chunking = ChunkingScheme::make_fixed(4);
  m.len = len;
  m.chunks = chunks_in(std::move(chunks));
  m.sealing = sealing;
  return m;
}

// Chunks at 0, 4 and 8 with lengths 4, 4 and 2 follow on from each other and total 10. make
// therefore succeeds, and its result can be dereferenced unchecked.
Manifest ten_bytes() { return *Manifest::make(4, {ref(0, 4), ref(4, 4), ref(8, 2)}); }

// Gives the error's plain text or "ok", so valid and broken manifests fit one table.
std::string outcome(const std::expected<void, ManifestError>& r) { return r ? "ok" : r.error().text(); }

TEST(ManifestMake, BuildsTheUnsealedFormOverContiguousChunks) {
  // An empty list is a valid manifest: the walk has nothing to refuse and the total is 0.
  auto empty = Manifest::make(chunk_size_bytes, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->format_version, 1);
  EXPECT_EQ(empty->len, 0u);
  EXPECT_TRUE(empty->chunk_list().empty());
  EXPECT_FALSE(empty->sealing);
  EXPECT_TRUE(empty->validate());

  // A chunk size of 0 is taken as it comes.
  auto m = Manifest::make(0, {ref(0, 4), ref(4, 1)});
  ASSERT_TRUE(m);
  // The size is kept as given and not held against the chunks. Lengths 4 and 1 under a size of 0
  // pass both make and validate, and len comes from the chunks: 4 + 1 = 5.
  EXPECT_EQ(m->chunking, ChunkingScheme::make_fixed(0));
  EXPECT_EQ(m->len, 5u);
  EXPECT_TRUE(m->validate());

  // The shared list holds no slack, whatever the caller reserved.
  std::vector<ChunkRef> roomy;
  roomy.reserve(100);
  // One entry in a vector with room for 100. Moving that vector in unchanged would carry its spare
  // room along, so a capacity of 1 shows the list was trimmed or copied to size.
  roomy.push_back(ref(0, 4));
  m = Manifest::make(4, std::move(roomy));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->chunk_list().capacity(), 1u);
}

// The walk starts at 0 and adds each length to get the next expected offset. After ref(0, 4) it
// expects 4, so a chunk at 5 is refused as index 1. The first broken chunk ends it: in the last
// case only chunk 0 is reported, though chunk 1 is out of place too.
TEST(ManifestMake, RefusesTheFirstChunkThatBreaksTheWalk) {
  struct Case {
    std::vector<ChunkRef> chunks;
    const char* text;
    const char* debug;
  } cases[] = {
      {{ref(3, 4)}, "chunk 0 starts at 3, expected 0", "NotContiguous { index: 0, offset: 3, expected: 0 }"},
      {{ref(0, 4), ref(5, 4)}, "chunk 1 starts at 5, expected 4", "NotContiguous { index: 1, offset: 5, expected: 4 }"},
      // the empty test comes before the position test
      {{ref(0, 4), ref(4, 4), ref(9, 0)}, "chunk 2 is empty", "EmptyChunk { index: 2 }"},
      {{ref(0, 0), ref(7, 4)}, "chunk 0 is empty", "EmptyChunk { index: 0 }"},
  };
  for (auto& c : cases) {
    // Passes a copy of the case's chunks, and the returned error carries the index and offsets
    // that both texts print.
    auto m = Manifest::make(4, c.chunks);
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error().text(), c.text);
    EXPECT_EQ(m.error().debug(), c.debug);
  }
}

// Each case breaks one rule, or several at once to show which is reported. Format 1 must name no
// key and format 2 must name one; other versions are refused even with a key. After that come the
// chunks in order, and the declared length is compared last, with the sum of a walk that
// succeeded.
TEST(ManifestValidate, FormatAndSealingFirstThenChunksThenTotal) {
  const Sealing key3{SealScheme::Aes256GcmV1, 3};
  struct Case {
    Manifest m;
    const char* text;
    const char* debug;
  } cases[] = {
      {raw(1, 10, {ref(0, 4), ref(4, 4), ref(8, 2)}), "ok", ""},
      {raw(2, 10, {ref(0, 4), ref(4, 4), ref(8, 2)}, key3), "ok", ""},
      // the format test comes first, even when the chunks are wrong too
      {raw(1, 10, {ref(3, 0)}, key3), "a format 1 manifest names a key", "Sealing { found: 1, named: true }"},
      {raw(2, 0, {}), "a format 2 manifest names no key", "Sealing { found: 2, named: false }"},
      {raw(3, 0, {}), "manifest format version 3 is not supported (this build reads 1 to 2)",
       "UnsupportedVersion { found: 3 }"},
      {raw(0, 0, {}, key3), "manifest format version 0 is not supported (this build reads 1 to 2)",
       "UnsupportedVersion { found: 0 }"},
      {raw(1, 10, {ref(0, 4), ref(5, 5)}), "chunk 1 starts at 5, expected 4",
       "NotContiguous { index: 1, offset: 5, expected: 4 }"},
      {raw(1, 10, {ref(0, 4), ref(9, 0)}), "chunk 1 is empty", "EmptyChunk { index: 1 }"},
      {raw(1, 12, {ref(0, 4), ref(4, 4), ref(8, 2)}), "chunks total 10 bytes, manifest declares 12",
       "LengthMismatch { declared: 12, actual: 10 }"},
      {raw(1, 5, {}), "chunks total 0 bytes, manifest declares 5", "LengthMismatch { declared: 5, actual: 0 }"},
  };
  for (const auto& c : cases) {
    auto r = c.m.validate();
    EXPECT_EQ(outcome(r), c.text);
    // A valid manifest has no error to read, so the debug column is looked at only after a failure
    // and stays empty in the "ok" rows.
    if (!r) {
      EXPECT_EQ(r.error().debug(), c.debug);
    }
  }
}

TEST(ManifestChunkIndexAt, FindsTheChunkHoldingAByte) {
  const Manifest m = ten_bytes();
  // The largest 64-bit value stands for "no chunk" in the index column, which keeps the table to
  // plain numbers. As an offset in the last case it is an ordinary position far past the end.
  const std::uint64_t none = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t offset;
    // A chunk holds the bytes from its offset up to, but not including, its end. Byte 3 is
    // therefore in chunk 0 and byte 4 in chunk 1. Byte 10 is the length of the file and belongs to
    // no chunk.
    std::uint64_t index;
  } cases[] = {{0, 0}, {3, 0}, {4, 1}, {7, 1}, {8, 2}, {9, 2}, {10, none}, {11, none}, {none, none}};
  for (const auto& c : cases) EXPECT_EQ(m.chunk_index_at(c.offset).value_or(none), c.index) << c.offset;

  // A default manifest has length 0, so even byte 0 lies past its end.
  EXPECT_FALSE(Manifest{}.chunk_index_at(0));
  // Only a manifest that fails validation has no chunk at or before a byte inside it.
  EXPECT_FALSE(raw(1, 5, {}).chunk_index_at(0));
  // The only chunk starts at 3. Byte 2 is inside the declared length of 10 but comes before that
  // chunk, while byte 3 is the chunk's first byte and is found.
  EXPECT_FALSE(raw(1, 10, {ref(3, 7)}).chunk_index_at(2));
  EXPECT_EQ(raw(1, 10, {ref(3, 7)}).chunk_index_at(3), 0u);
}

// Equality has to look at the entries and at each field beside them. Two manifests may share one
// list and still differ, and two separate lists may still be equal.
TEST(ManifestEquality, ByValueWithTheSharedListEqualAtOnce) {
  const Manifest a = ten_bytes();
  const Manifest copy = a;
  EXPECT_EQ(copy.chunks.get(), a.chunks.get());  // copying shares the list
  EXPECT_EQ(copy, a);
  EXPECT_EQ(ten_bytes(), a);  // separate lists, equal entries

  // Only the last chunk's hash differs. Count, offsets, lengths and total are the same, so the
  // comparison has to go into the entries.
  Manifest other_hash = *Manifest::make(4, {ref(0, 4), ref(4, 4), ref(8, 2, 0x12)});
  EXPECT_NE(other_hash, a);
  Manifest other_len = a;
  // other_len still shares a's list, so a comparison that stopped at the equal list pointers would
  // miss the changed length.
  other_len.len = 11;
  EXPECT_NE(other_len, a);
  // The chunks are the same as in a, and only the size in the chunking scheme differs, 8 against
  // 4.
  Manifest other_size = *Manifest::make(8, {ref(0, 4), ref(4, 4), ref(8, 2)});
  EXPECT_NE(other_size, a);
  Manifest fewer = *Manifest::make(4, {ref(0, 4), ref(4, 4)});
  EXPECT_NE(fewer, a);

  Manifest sealed3 = a;
  sealed3.format_version = 2;
  sealed3.sealing = Sealing{SealScheme::Aes256GcmV1, 3};
  Manifest sealed4 = sealed3;
  // The sealing is held by value in each manifest, unlike the chunk list, so changing the key
  // version here leaves sealed3 at 3.
  sealed4.sealing->key_version = 4;
  EXPECT_NE(sealed3, a);
  EXPECT_NE(sealed3, sealed4);
  Manifest sealed3_again = sealed3;
  EXPECT_EQ(sealed3_again, sealed3);
  Manifest sealing_only = a;  // same format, one sealed and one not
  // Leaves the format at 1, which validate would refuse. Equality does not validate, and this way
  // the sealing is the only difference.
  sealing_only.sealing = Sealing{SealScheme::Aes256GcmV1, 3};
  EXPECT_NE(sealing_only, a);
}

// CBOR pieces: keys and a chunk reference (offset 0, len 4, hash of 0x11 bytes).
#define K_FORMAT "6e666f726d61745f76657273696f6e "
// Each K_ piece is a CBOR text header, 0x60 plus the length, followed by the name in ASCII: 69
// opens the 9 letters of "algorithm". They are string literals, so neighbouring pieces join into
// one at compile time, and the trailing space keeps them readable.
#define K_ALGORITHM "69616c676f726974686d "
#define K_CHUNKING "686368756e6b696e67 "
#define K_LEN "636c656e "
#define K_CHUNKS "666368756e6b73 "
#define K_SEALING "677365616c696e67 "
#define K_OFFSET "666f6666736574 "
#define K_HASH "6468617368 "
#define V_SHA256 "66736861323536 "
// A map of two entries (a2): "kind" with the text "fixed", then "size" with the number 4.
#define V_FIXED4 "a2 646b696e64 656669786564 6473697a65 04 "
#define V_HASH11 "5820 1111111111111111111111111111111111111111111111111111111111111111 "
// A map of three entries (a3) in the order offset, len, hash. It uses the same "len" key as the
// manifest itself.
#define V_REF "a3 " K_OFFSET "00 " K_LEN "04 " K_HASH V_HASH11
// The two entries are "scheme", with the 13 characters of "aes256-gcm-v1" (6d), and "key_version"
// with the number 3.
#define V_SEALING3 "a2 66736368656d65 6d6165733235362d67636d2d7631 6b6b65795f76657273696f6e 03 "
// The body of a one-chunk manifest after its format version.
#define REST K_ALGORITHM V_SHA256 K_CHUNKING V_FIXED4 K_LEN "04 " K_CHUNKS "81 " V_REF

constexpr const char* hash11 = "1111111111111111111111111111111111111111111111111111111111111111";

Manifest one_chunk() { return *Manifest::make(4, {ref(0, 4)}); }
// make builds only the unsealed form, so the format and the sealing are set afterwards. They must
// change together: format 2 without a key, or format 1 with one, fails validation.
Manifest one_chunk_sealed() {
  Manifest m = one_chunk();
  m.format_version = 2;
  m.sealing = Sealing{SealScheme::Aes256GcmV1, 3};
  return m;
}

// The sealing entry is left out when there is none, not written as null, so the map header itself
// changes from a5 to a6. Keys keep a fixed order with the format version first and the sealing
// last. Comparing whole byte strings means that a reordered key or a longer number form fails too.
TEST(ManifestCodec, WritesFiveEntriesUnsealedAndSixSealed) {
  EXPECT_EQ(codec::to_cbor(one_chunk()), unhex("a5 " K_FORMAT "01 " REST));
  EXPECT_EQ(codec::to_cbor(one_chunk_sealed()), unhex("a6 " K_FORMAT "02 " REST K_SEALING V_SEALING3));
  // Everything after the format version is the same for both forms, so the sealed text only adds
  // its last entry before the closing brace.
  const std::string body = std::string(R"("algorithm":"sha256","chunking":{"kind":"fixed","size":4},"len":4,)") +
                           R"("chunks":[{"offset":0,"len":4,"hash":")" + hash11 + R"("}])";
  EXPECT_EQ(codec::to_json(one_chunk()), R"({"format_version":1,)" + body + "}");
  EXPECT_EQ(codec::to_json(one_chunk_sealed()),
            R"({"format_version":2,)" + body + R"(,"sealing":{"scheme":"aes256-gcm-v1","key_version":3}})");

  // The manifest of an empty file: "chunks" an empty array, "len" 0.
  const Manifest empty = *Manifest::make(chunk_size_bytes, {});
  // The chunk size needs four bytes after its 1a header: 0x00800000 is 8388608, the number the
  // JSON text shows.
  EXPECT_EQ(codec::to_cbor(empty), unhex("a5 " K_FORMAT "01 " K_ALGORITHM V_SHA256 K_CHUNKING
                                         "a2 646b696e64 656669786564 6473697a65 1a00800000 " K_LEN "00 " K_CHUNKS "80"));
  EXPECT_EQ(codec::to_json(empty),
            R"({"format_version":1,"algorithm":"sha256","chunking":{"kind":"fixed","size":8388608},"len":0,"chunks":[]})");
}

TEST(ManifestCodec, RoundTripsAndDecodedCopiesAreEqual) {
  for (const Manifest& m : {one_chunk(), one_chunk_sealed(), ten_bytes(), Manifest{}}) {
    // Decoded twice so that the two results can be compared with each other as well as with the
    // original.
    auto c1 = codec::from_cbor<Manifest>(codec::to_cbor(m));
    auto c2 = codec::from_cbor<Manifest>(codec::to_cbor(m));
    ASSERT_TRUE(c1) << c1.error().text();
    EXPECT_EQ(*c1, m);
    EXPECT_EQ(*c1, *c2);
    // With chunks present, the two decoded lists are separate objects, so the equality above was
    // found by comparing entries. Nothing is claimed about the pointers of empty lists.
    if (!m.chunk_list().empty()) {
      EXPECT_NE(c1->chunks.get(), c2->chunks.get());
    }
    auto j = codec::from_json<Manifest>(codec::to_json(m));
    ASSERT_TRUE(j) << j.error().text();
    EXPECT_EQ(*j, m);
    // The buffered reader must accept what the writer produces too, even though it goes by
    // different rules for keys and arrays.
    auto b = codec::from_cbor_buffered<Manifest>(codec::to_cbor(m));
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_EQ(*b, m);
  }
}

TEST(ManifestCodec, JsonNumbersAreExactToSixtyFourBits) {
  // Neither 2^64 - 1 nor 2^53 + 1 survives a trip through a double.
  constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  // 2^53 + 1 is 9007199254740993, the first whole number a double cannot hold; it would come back
  // as 9007199254740992. Likewise 2^64 - 1 would round up to 2^64.
  constexpr std::uint64_t odd = (std::uint64_t{1} << 53) + 1;
  // The one chunk neither starts at 0 nor adds up to the length, so raw is needed here. The codec
  // writes and reads such a manifest all the same.
  const Manifest m = raw(1, top, {ref(odd, 4294967295u)});
  const std::string json = codec::to_json(m);
  // Looks at the written text first. A round trip alone would not show whether the digits
  // themselves are exact.
  EXPECT_NE(json.find(R"("len":18446744073709551615)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("offset":9007199254740993,"len":4294967295)"), std::string::npos) << json;
  auto back = codec::from_json<Manifest>(json);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->len, top);
  EXPECT_EQ(back->chunk_list().at(0).offset, odd);
  EXPECT_EQ(*back, m);
}

TEST(ManifestCodec, ReadingKeepsTheListSharedAndChecksNothingOfTheWalk) {
  // Chunks that validation refuses read without complaint; so does format 3.
  const Manifest broken = raw(3, 7, {ref(5, 4), ref(1, 0), ref(2, 4), ref(9, 1)});
  // The chunks are out of order, overlap and include an empty one, and the format is unknown. They
  // must come back exactly as written, because reading checks only the shape of the data.
  auto back = codec::from_cbor<Manifest>(codec::to_cbor(broken));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, broken);
  // Four chunks were read, so a capacity of 4 means that a decoded list carries no spare room
  // either.
  EXPECT_EQ(back->chunk_list().capacity(), 4u);
  // Decoding does not validate, so a caller who needs a sound manifest has to call validate on the
  // result. The format is reported although the chunks are wrong as well, because it is tested
  // first.
  EXPECT_EQ(outcome(back->validate()), "manifest format version 3 is not supported (this build reads 1 to 2)");
}

// Cbor reads straight from the bytes, Buffered takes the record in whole first, and Json reads
// text. The input is hex for the first two and the JSON itself for the last.
enum class Mode { Cbor, Buffered, Json };

// Boils a read down to one line, either the error's message or the format, length, chunk count and
// a "sealed" mark. A table can thus show that a skipped or null sealing really left the manifest
// unsealed.
std::string read_as(Mode mode, std::string_view input) {
  codec::Result<Manifest> r;
  switch (mode) {
    case Mode::Cbor: r = codec::from_cbor<Manifest>(unhex(input)); break;
    case Mode::Buffered: r = codec::from_cbor_buffered<Manifest>(unhex(input)); break;
    case Mode::Json: r = codec::from_json<Manifest>(input); break;
  }
  if (!r) return r.error().message();
  return "ok format " + std::to_string(r->format_version) + " len " + std::to_string(r->len) + " chunks " +
         std::to_string(r->chunk_list().size()) + (r->sealing ? " sealed" : "");
}

// Every input is read in both ways. The direct reader wants maps with text or byte-string keys.
// The buffered one also takes keys by position, 0 to 5, and arrays in field order, where 5
// elements leave the sealing off, 4 lack the chunks and 7 are too many. Position 6 is skipped
// there as an unknown key. Integers are checked against their field: 65536 is one past u16, and
// 4294967296 one past u32.
TEST(ManifestCodec, CborReadingRules) {
  struct Case {
    const char* cbor;
    const char* strict;
    const char* buffered;
  } cases[] = {
      {"a5 " K_FORMAT "01 " REST, "ok format 1 len 4 chunks 1", "ok format 1 len 4 chunks 1"},
      // sealing null or absent, an unknown key skipped, keys in another order
      {"a6 " K_FORMAT "01 " REST K_SEALING "f6", "ok format 1 len 4 chunks 1", "ok format 1 len 4 chunks 1"},
      {"a7 " K_SEALING V_SEALING3 "6178 a1 6179 82 01 f6 " REST K_FORMAT "02",
       "ok format 2 len 4 chunks 1 sealed", "ok format 2 len 4 chunks 1 sealed"},
      // byte-string keys
      {"a5 4e666f726d61745f76657273696f6e 01 " REST, "ok format 1 len 4 chunks 1", "ok format 1 len 4 chunks 1"},
      // positions as keys, only where the manifest was taken in whole
      {"a6 00 01 01 " V_SHA256 "02 " V_FIXED4 "03 04 04 81 a3 00 00 01 04 02 " V_HASH11 "05 " V_SEALING3,
       "invalid type: integer `0`, expected str or bytes", "ok format 1 len 4 chunks 1 sealed"},
      {"a6 " K_FORMAT "01 " REST "06 " V_SEALING3, "invalid type: integer `6`, expected str or bytes",
       "ok format 1 len 4 chunks 1"},
      {"a6 " K_FORMAT "01 " REST "f93c00 00", "invalid type: floating point `1.0`, expected str or bytes",
       "invalid type: floating point `1.0`, expected field identifier"},
      // arrays of values in key order, the sealing left off or given
      {"85 01 " V_SHA256 V_FIXED4 "04 81 83 00 04 " V_HASH11, "invalid type: sequence, expected map",
       "ok format 1 len 4 chunks 1"},
      {"86 02 " V_SHA256 V_FIXED4 "04 80 " V_SEALING3, "invalid type: sequence, expected map",
       "ok format 2 len 4 chunks 0 sealed"},
      {"84 01 " V_SHA256 V_FIXED4 "04", "invalid type: sequence, expected map",
       "invalid length 4, expected struct Manifest with 6 elements"},
      {"87 01 " V_SHA256 V_FIXED4 "04 80 f6 00", "invalid type: sequence, expected map",
       "invalid length 7, expected 6 elements in sequence"},
      {"a5 " K_FORMAT "01 " K_ALGORITHM V_SHA256 K_CHUNKING V_FIXED4 K_LEN "04 " K_CHUNKS "81 82 00 04",
       "invalid type: sequence, expected map", "invalid length 2, expected struct ChunkRef with 3 elements"},
      {"a5 " K_FORMAT "01 " K_ALGORITHM V_SHA256 K_CHUNKING V_FIXED4 K_LEN "04 " K_CHUNKS "81 84 00 04 " V_HASH11 "00",
       "invalid type: sequence, expected map", "invalid length 4, expected 3 elements in sequence"},
      // required fields, named in field order
      {"a4 " K_FORMAT "01 " K_ALGORITHM V_SHA256 K_CHUNKING V_FIXED4 K_LEN "04", "missing field `chunks`",
       "missing field `chunks`"},
      {"a2 " K_CHUNKS "80 " K_FORMAT "01", "missing field `algorithm`", "missing field `algorithm`"},
      {"a6 " K_FORMAT "01 " REST K_LEN "04", "duplicate field `len`", "duplicate field `len`"},
      {"a5 " K_FORMAT "01 " K_ALGORITHM V_SHA256 K_CHUNKING V_FIXED4 K_LEN "04 " K_CHUNKS "81 a2 " K_OFFSET
       "00 " K_LEN "04",
       "missing field `hash`", "missing field `hash`"},
      // numbers fit their fields
      {"a5 " K_FORMAT "1a00010000 " REST, "invalid value: integer `65536`, expected u16",
       "invalid value: integer `65536`, expected u16"},
      {"a5 " K_FORMAT "20 " REST, "unexpected negative integer", "invalid value: integer `-1`, expected u16"},
      {"a5 " K_FORMAT "03 " REST, "ok format 3 len 4 chunks 1", "ok format 3 len 4 chunks 1"},
      {"a5 " K_FORMAT "01 " K_ALGORITHM V_SHA256 K_CHUNKING V_FIXED4 K_LEN "1bffffffffffffffff " K_CHUNKS "80",
       "ok format 1 len 18446744073709551615 chunks 0", "ok format 1 len 18446744073709551615 chunks 0"},
      {"a5 " K_FORMAT "01 " K_ALGORITHM V_SHA256 K_CHUNKING V_FIXED4 K_LEN "04 " K_CHUNKS "81 a3 " K_OFFSET
       "00 " K_LEN "1b0000000100000000 " K_HASH V_HASH11,
       "invalid value: integer `4294967296`, expected u32", "invalid value: integer `4294967296`, expected u32"},
      // values of the wrong kind
      {"05", "invalid type: integer `5`, expected map", "invalid type: integer `5`, expected struct Manifest"},
      {"a5 " K_FORMAT "01 " K_ALGORITHM V_SHA256 K_CHUNKING V_FIXED4 K_LEN "04 " K_CHUNKS "81 05",
       "invalid type: integer `5`, expected map", "invalid type: integer `5`, expected struct ChunkRef"},
      {"a5 " K_FORMAT "01 " K_ALGORITHM V_SHA256 K_CHUNKING V_FIXED4 K_LEN "04 " K_CHUNKS "a0",
       "invalid type: map, expected array", "invalid type: map, expected a sequence"},
      {"a5 " K_FORMAT "01 " K_ALGORITHM "66 536861323536 " K_CHUNKING V_FIXED4 K_LEN "04 " K_CHUNKS "80",
       "unknown variant `Sha256`, expected `sha256`", "unknown variant `Sha256`, expected `sha256`"},
      {"a5 " K_FORMAT "01 " K_ALGORITHM V_SHA256 K_CHUNKING "a1 6473697a65 04 " K_LEN "04 " K_CHUNKS "80",
       "missing field `kind`", "missing field `kind`"},
      // the scheme's kind given by number only where the manifest was taken in whole
      {"a5 " K_FORMAT "01 " K_ALGORITHM V_SHA256 K_CHUNKING "a2 646b696e64 00 6473697a65 04 " K_LEN "04 " K_CHUNKS "80",
       "invalid type: integer `0`, expected str or bytes", "ok format 1 len 4 chunks 0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_as(Mode::Cbor, c.cbor), c.strict) << c.cbor;
    // Both columns run on the same bytes, so a row with two different texts marks a real
    // difference between the readers.
    EXPECT_EQ(read_as(Mode::Buffered, c.cbor), c.buffered) << c.cbor;
  }
}

// The plain JSON reader follows the buffered rules: arrays in field order are accepted, at the top
// and for the chunks, chunking and sealing inside. Its messages name the struct, not just "map". A
// length of 2^64 no longer fits 64 bits, is taken as floating point and is refused as the wrong
// type, while 65536 for the format is an integer out of range.
TEST(ManifestCodec, JsonReadingRules) {
  const std::string h = hash11;
  // Holds four fields and a trailing comma, so that a case can put the format before or after it
  // and still vary the chunks.
  const std::string head = R"("algorithm":"sha256","chunking":{"kind":"fixed","size":4},"len":4,)";
  const std::string chunk = R"({"offset":0,"len":4,"hash":")" + h + R"("})";
  struct Case {
    std::string json;
    const char* expect;
  } cases[] = {
      {R"({"format_version":1,)" + head + R"("chunks":[)" + chunk + "]}", "ok format 1 len 4 chunks 1"},
      {R"({"format_version":1,)" + head + R"("chunks":[)" + chunk + R"(],"sealing":null})",
       "ok format 1 len 4 chunks 1"},
      {R"({"sealing":{"key_version":3,"scheme":"aes256-gcm-v1"},"x":[{"y":null}],)" + head +
           R"("chunks":[],"format_version":2})",
       "ok format 2 len 4 chunks 0 sealed"},
      {R"([1,"sha256",{"kind":"fixed","size":4},4,[[0,4,")" + h + R"("]]])", "ok format 1 len 4 chunks 1"},
      {R"([2,"sha256",["fixed",4],4,[],["aes256-gcm-v1",3]])", "ok format 2 len 4 chunks 0 sealed"},
      {R"([1,"sha256",["fixed",4],4])", "invalid length 4, expected struct Manifest with 6 elements"},
      {R"([1,"sha256",["fixed",4],4,[],null,0])", "invalid length 7, expected 6 elements in sequence"},
      {R"({"format_version":1,)" + head + R"("chunks":[[0,4]]})",
       "invalid length 2, expected struct ChunkRef with 3 elements"},
      {R"({"format_version":1,)" + head + R"("chunks":[5]})", "invalid type: integer `5`, expected struct ChunkRef"},
      {R"({"format_version":1,)" + head + R"("chunks":{}})", "invalid type: map, expected a sequence"},
      {R"({"format_version":1,"algorithm":"sha256","chunking":{"kind":"fixed","size":4},"len":4})",
       "missing field `chunks`"},
      {R"({"format_version":1,)" + head + R"("chunks":[],"len":4})", "duplicate field `len`"},
      {R"({"format_version":65536,)" + head + R"("chunks":[]})", "invalid value: integer `65536`, expected u16"},
      {R"({"format_version":-1,)" + head + R"("chunks":[]})", "invalid value: integer `-1`, expected u16"},
      {R"({"format_version":1,"algorithm":"sha256","chunking":["fixed",4],"len":18446744073709551616,"chunks":[]})",
       "invalid type: floating point `18446744073709551616.0`, expected u64"},
      {R"({"format_version":1,)" + head + R"("chunks":[{"offset":0,"hash":")" + h + R"("}]})",
       "missing field `len`"},
      {R"({"format_version":1,)" + head + R"("chunks":[{"offset":0,"len":4,"hash":")" + h + R"(00"}]})",
       "invalid value: string \"" "111111111111111111111111111111111111111111111111111111111111111100"
       "\", expected a 32-byte content hash, hex-encoded or raw"},
      {"5", "invalid type: integer `5`, expected struct Manifest"},
  };
  // A failing case prints its whole JSON text, since the rows have no names of their own.
  for (const auto& c : cases) EXPECT_EQ(read_as(Mode::Json, c.json), c.expect) << c.json;
}

}  // namespace
}  // namespace vorn::model
