// Content hashes, shard keys and their object keys, and the encoded forms of hashes.
#include "vorn/model/hash.h"

#include <gtest/gtest.h>

#include <optional>

#include "vorn/testing/codec.h"

#include <string>
#include <unordered_set>
#include <vector>

namespace vorn::model {
namespace {

std::vector<std::uint8_t> hex(std::string_view h) { return codec::testing::unhex(h); }

// A pair of iterators cannot turn into two uint8_t elements, so the braces pick the range
// constructor. "abc" becomes the three bytes 61 62 63, with no terminating zero to change a
// digest.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The hex of a text's bytes, to spell CBOR text strings in golden bytes.
std::string hex_of(std::string_view s) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  // Reading as unsigned char keeps c >> 4 within 0 to 15. A signed char holding 0xc3 would be
  // negative and index outside the digit table. For 'a', which is 0x61, the two steps append "6"
  // and then "1".
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The SHA-256 digest of no bytes at all, and on the next line that of the three bytes "abc". Both
// are fixed by the algorithm, so they check the hash against something other than its own output.
constexpr std::string_view empty_sha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr std::string_view abc_sha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(ContentHash, DigestsAndForms) {
  EXPECT_EQ(hash(HashAlgorithm::Sha256, {}).text(), empty_sha256);
  const ContentHash abc = hash(HashAlgorithm::Sha256, bytes("abc"));
  EXPECT_EQ(abc.text(), abc_sha256);
  EXPECT_EQ(abc.debug(), "ContentHash(" + std::string(abc_sha256) + ")");
  EXPECT_EQ(name_of(HashAlgorithm::Sha256), "sha256");
  EXPECT_EQ(debug_of(HashAlgorithm::Sha256), "Sha256");
  // Bytes below 16 keep their leading zero.
  ContentHash small;
  // Only the first and last bytes are set, so the check also needs a new ContentHash to start out
  // as zeros: 2 digits, then 30 zero bytes as 60 digits, then 2 digits make 64.
  small.bytes[0] = 0x01;
  small.bytes[31] = 0x0a;
  EXPECT_EQ(small.text(), "01" + std::string(60, '0') + "0a");
}

TEST(ContentHash, Parsing) {
  using E = HashParseError;
  const E not_hex{E::NotHex{}};
  // The wanted length is fixed at 64 and only the found one varies. It counts bytes, not
  // characters.
  auto length = [](std::size_t found) { return E{E::Length{64, found}}; };
  struct Case {
    std::string text;
    std::optional<E> error;
  };
  // The length is tested before the digits. 63 good digits plus a two-byte character hold
  // something that is not hex, yet they report a length of 65. Only an input of exactly 64 bytes
  // can come out as NotHex.
  const std::string good(abc_sha256);
  std::string upper = good;
  // std::toupper is defined only for values an unsigned char can hold (and EOF), hence the inner
  // cast. Digits pass through unchanged, so only a to f turn into capitals.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<Case> cases = {
      {good, std::nullopt},
      {upper, std::nullopt},
      {good.substr(0, 63), length(63)},
      {good + "0", length(65)},
      {"", length(0)},
      {" " + good.substr(1), not_hex},  // nothing is trimmed
      {good.substr(0, 63) + "g", not_hex},
      {"+" + good.substr(1), not_hex},
      {"0x" + good.substr(2), not_hex},
      {good.substr(0, 63) + "\xc3\xa9", length(65)},  // 64 characters, 65 bytes
      {good.substr(0, 62) + "\xc3\xa9", not_hex},     // 64 bytes, one of them not ASCII
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ContentHash::parse(c.text);
    // This has to be an ASSERT: the lines below read either the value or the error, and each
    // exists only when the outcome is the one the case names.
    ASSERT_EQ(r.has_value(), !c.error);
    if (!c.error) {
      EXPECT_EQ(r->text(), good);  // always lower case out
      continue;
    }
    EXPECT_EQ(r.error(), *c.error);
  }
}

TEST(ShardKey, ForStoredBytesAndVerifies) {
  const auto data = bytes("the stored bytes of a chunk");
  const ShardKey k = ShardKey::for_stored_bytes(data);
  EXPECT_EQ(k.algorithm, HashAlgorithm::Sha256);
  EXPECT_EQ(k.hash, hash(HashAlgorithm::Sha256, data));
  EXPECT_TRUE(k.verifies(data));

  // Samples the input instead of flipping every bit. The text is 27 bytes long, so the bytes tried
  // are 0, 7, 14 and 21, each with bits 0, 3 and 6 (masks 1, 8 and 64), which gives 12 changed
  // inputs.
  for (std::size_t byte = 0; byte < data.size(); byte += 7) {
    for (int bit = 0; bit < 8; bit += 3) {
      // A new copy for each flip, so every input tried differs from the stored bytes in exactly
      // one bit.
      auto changed = data;
      changed[byte] ^= static_cast<std::uint8_t>(1u << bit);
      EXPECT_FALSE(k.verifies(changed)) << byte << ":" << bit;
    }
  }
  // A cut-off tail and a missing body must fail as surely as a flipped bit. The empty span is
  // refused here only because this key was made from other bytes; the key made from no bytes below
  // accepts it.
  EXPECT_FALSE(k.verifies(std::span(data).first(data.size() - 1)));
  EXPECT_FALSE(k.verifies({}));

  const ShardKey empty = ShardKey::for_stored_bytes({});
  EXPECT_EQ(empty.hash.text(), empty_sha256);
  EXPECT_TRUE(empty.verifies({}));
}

TEST(ShardKey, PathAndDebug) {
  const ShardKey empty = ShardKey::for_stored_bytes({});
  // The two short directories are the first two digest bytes in hex, e3 and b0. The full digest
  // still follows them, so the last part of the path names the content without its parents.
  EXPECT_EQ(empty.path(), "blocks/sha256/e3/b0/" + std::string(empty_sha256));
  EXPECT_EQ(empty.text(), empty.path());
  EXPECT_EQ(empty.debug(), "ShardKey { algorithm: Sha256, hash: ContentHash(" + std::string(empty_sha256) + ") }");

  // Inputs of 0 to 63 equal bytes give different digests, so the layout is checked for many values
  // and not just for the one spelled out above.
  for (int i = 0; i < 64; ++i) {
    const ShardKey k = ShardKey::for_stored_bytes(std::vector<std::uint8_t>(static_cast<std::size_t>(i), 0x5a));
    const std::string p = k.path();
    // 14 characters of "blocks/sha256/", two directories of 2 digits and a slash each, and 64
    // digits make 84. The fixed positions below rely on this size, so a mismatch ends the test
    // here.
    ASSERT_EQ(p.size(), 84u);
    EXPECT_EQ(p.substr(0, 14), "blocks/sha256/");
    EXPECT_EQ(p[16], '/');
    EXPECT_EQ(p[19], '/');
    // Positions 14 to 15 and 17 to 18 hold the directory names, and 20 to 23 the first four digits
    // of the digest. The slashes at 16 and 19 lie between them.
    EXPECT_EQ(p.substr(14, 2) + p.substr(17, 2), p.substr(20, 4));
    EXPECT_EQ(p.substr(20), k.hash.text());
  }
}

// Keys that differ only late in the digest must still get different hash values. A hash taken from
// the first eight bytes alone would see a, b and c as the same key.
TEST(ShardKey, HashCoversEveryHashByte) {
  ShardKey a;
  ShardKey b;
  b.hash.bytes[31] = 1;  // differs only in the last byte
  ShardKey c;
  c.hash.bytes[16] = 1;
  const ShardKeyHash h;
  EXPECT_NE(h(a), h(b));
  EXPECT_NE(h(a), h(c));
  // Equal keys must hash alike, or a lookup in an unordered container could miss an entry that is
  // there.
  EXPECT_EQ(h(a), h(ShardKey{}));
  // Four keys go in, but ShardKey{} equals a, so three remain. This also needs std::hash to work
  // for ShardKey, since the set names no hasher of its own.
  std::unordered_set<ShardKey> set{a, b, c, ShardKey{}};
  EXPECT_EQ(set.size(), 3u);
}

// ---- Encoded forms --------------------------------------------------------------------------------

constexpr std::string_view expect = "a 32-byte content hash, hex-encoded or raw";

// Folds success and failure into one string, so a table can hold "ok" or the exact message in a
// single column.
template <class T>
std::string err(const codec::Result<T>& r) {
  return r ? std::string("ok") : r.error().message();
}

// Reads through a record taken in whole, as a node kind or a metadata record does.
template <class T>
codec::Result<T> from_json_buffered(std::string_view text) {
  codec::Tape tape;
  // A syntax error is handed on as the error of the result. Otherwise the value is read from the
  // tape's root with the context's second member set to true, which lets the reader accept the
  // wider buffered forms.
  if (auto p = codec::parse_json(text, tape); !p) return std::unexpected(p.error());
  return codec::Codec<T>::read(tape.root(), codec::Ctx{codec::Format::Json, true});
}

TEST(HashAlgorithmCodec, WritesAndReads) {
  // 0x66 is the CBOR header of a text string of 6 bytes, and the rest is "sha256" in ASCII.
  EXPECT_EQ(codec::to_cbor(HashAlgorithm::Sha256), hex("66 736861323536"));
  EXPECT_EQ(codec::to_json(HashAlgorithm::Sha256), "\"sha256\"");

  // The buffered flag picks the reader. The same bytes may be fine for one and an error for the
  // other, so a case has to say which it means.
  struct Case {
    std::string_view cbor;
    bool buffered;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"66 736861323536", false, "ok"},
      {"c1 66 736861323536", false, "ok"},  // tags in front are skipped
      {"66 534841323536", false, "unknown variant `SHA256`, expected `sha256`"},
      {"63 6d6435", true, "unknown variant `md5`, expected `sha256`"},
      {"46 736861323536", false, "invalid type: bytes, expected enum"},
      {"a1 66736861323536 f6", false, "invalid type: map, expected enum"},
      // Buffered records also take a one-entry map with an empty value, keyed by name or position.
      {"a1 66736861323536 a0", true, "ok"},
      {"a1 46736861323536 a0", true, "ok"},
      {"a1 00 a0", true, "ok"},
      {"a1 01 a0", true, "invalid value: integer `1`, expected variant index 0 <= i < 1"},
      {"a1 66736861323536 01", true, "invalid type: integer `1`, expected unit variant"},
      {"05", true, "invalid type: integer `5`, expected string or map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cbor);
    // hex() makes a temporary vector that lives until the end of the full expression, so the input
    // bytes outlast the read.
    auto r = c.buffered ? codec::from_cbor_buffered<HashAlgorithm>(hex(c.cbor))
                        : codec::from_cbor<HashAlgorithm>(hex(c.cbor));
    EXPECT_EQ(err(r), c.want);
  }
  EXPECT_EQ(err(codec::from_json<HashAlgorithm>("\"sha256\"")), "ok");
  // The encoded name must match exactly in case. "Sha256" is what debug_of prints, and it is not
  // accepted as input.
  EXPECT_EQ(err(codec::from_json<HashAlgorithm>("\"Sha256\"")), "unknown variant `Sha256`, expected `sha256`");
  // In a one-entry map the unit variant's value may be null or an empty map. A number in that
  // place is refused, as the 01 row in the table above shows.
  EXPECT_EQ(err(from_json_buffered<HashAlgorithm>(R"({"sha256":null})")), "ok");
  EXPECT_EQ(err(from_json_buffered<HashAlgorithm>(R"({"sha256":{}})")), "ok");
}

TEST(ContentHashCodec, Writes) {
  const ContentHash h = hash(HashAlgorithm::Sha256, bytes("abc"));
  // 0x58 announces a byte string whose length follows in one byte, here 0x20 for 32. The raw
  // digest therefore takes 34 bytes in CBOR, while JSON carries it as 64 hex digits in quotes.
  EXPECT_EQ(codec::to_cbor(h), hex("5820" + std::string(abc_sha256)));
  EXPECT_EQ(codec::to_json(h), "\"" + std::string(abc_sha256) + "\"");
  EXPECT_EQ(*codec::from_cbor<ContentHash>(codec::to_cbor(h)), h);
  EXPECT_EQ(*codec::from_json<ContentHash>(codec::to_json(h)), h);
}

TEST(ContentHashCodec, ReadingCbor) {
  const std::string raw32 = "5820" + std::string(abc_sha256);
  // 0x78 is a text string with a one-byte length, here 0x40 for 64. hex_of turns each digit
  // character into its own byte, so the digest is spelled twice over in hex.
  const std::string text64 = "7840" + hex_of(abc_sha256);  // the same digest as 64 characters of text
  const std::string ex(expect);
  struct Case {
    std::string cbor;
    bool buffered;
    std::string want;
  };
  // The header gives the length and the filler matches it: 0x1f is 31 bytes, written as 62 digits,
  // and 0x21 is 33 bytes, written as 66. In the split string, 5f opens, two pieces of 16 bytes
  // follow and ff closes. It totals 32 bytes and is still refused. Tag 24 (d818) is skipped by the
  // direct reader but is an error in the buffered one.
  const std::vector<Case> cases = {
      {raw32, false, "ok"},
      {"d818" + raw32, false, "ok"},
      {"581f" + std::string(62, 'a'), false, "invalid length 31, expected " + ex},
      {"5821" + std::string(66, 'a'), false, "invalid length 33, expected " + ex},
      {"5821" + std::string(66, 'a'), true, "invalid length 33, expected " + ex},
      {text64, false, "invalid type: string, expected " + ex},  // text only inside buffered records
      {text64, true, "ok"},
      {"63 616263", true, "invalid value: string \"abc\", expected " + ex},
      {"80", false, "invalid type: sequence, expected " + ex},
      {"05", false, "invalid type: integer `5`, expected " + ex},
      {"05", true, "invalid type: integer `5`, expected " + ex},
      // Straight from CBOR the raw digest must have a definite length.
      {"5f 5810" + std::string(32, 'a') + "5810" + std::string(32, 'b') + "ff", false,
       "invalid type: bytes, expected " + ex},
      {"d818" + raw32, true, "untagged and internally tagged enums do not support enum input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cbor);
    auto r = c.buffered ? codec::from_cbor_buffered<ContentHash>(hex(c.cbor)) : codec::from_cbor<ContentHash>(hex(c.cbor));
    EXPECT_EQ(err(r), c.want);
    // The raw, tagged and text forms must all end in the same digest, so decoding without an error
    // is not enough.
    if (r) {
      EXPECT_EQ(r->text(), abc_sha256);
    }
  }
}

TEST(ContentHashCodec, ReadingJson) {
  const std::string good(abc_sha256);
  std::string upper = good;
  // Capitals are accepted on the way in, but the result prints in lower case, which is why the
  // check below compares with good for both spellings.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string ex(expect);
  struct Case {
    std::string json;
    std::string want;
  };
  // A wrong length and a bad digit share one message that quotes the whole string. The difference
  // ContentHash::parse makes between them does not show here.
  const std::vector<Case> cases = {
      {"\"" + good + "\"", "ok"},
      {"\"" + upper + "\"", "ok"},
      {"\"" + good + "00\"", "invalid value: string \"" + good + "00\", expected " + ex},
      {"\"" + good.substr(0, 63) + "z\"", "invalid value: string \"" + good.substr(0, 63) + "z\", expected " + ex},
      {"[1,2]", "invalid type: sequence, expected " + ex},
      {"7", "invalid type: integer `7`, expected " + ex},
      {"null", "invalid type: unit value, expected " + ex},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // JSON has no byte strings, so this plain reader takes hex text, which the direct CBOR reader
    // refuses.
    auto r = codec::from_json<ContentHash>(c.json);
    EXPECT_EQ(err(r), c.want);
    if (r) {
      EXPECT_EQ(r->text(), good);
    }
  }
}

}  // namespace
}  // namespace vorn::model
