/*
 * Pins down how a 16-byte id is written as text, CBOR and JSON and read back, including the exact
 * wording of refusals. One fixed id is the expected value wherever a table row is accepted by its
 * bytes, and random ids cover the round trips. The codec tables share one path: the input goes
 * through one of three small readers, the result is flattened to a string, and that string is
 * compared with the row's outcome. The strict and buffered CBOR readers accept different shapes,
 * so a row that passes in one table may be a refusal in the other.
 */
#include "vorn/codec/uuid.h"

#include <gtest/gtest.h>

#include "vorn/testing/codec.h"

#include <set>

namespace vorn::codec {
namespace {

// Spaces in the hex literals only group bytes for the eye; they add nothing to the decoded input.
std::vector<std::uint8_t> hex(std::string_view h) { return codec::testing::unhex(h); }

constexpr std::string_view sample_text = "0123abcd-ef45-6789-abcd-ef0123456789";
// The same id as the text above, byte for byte. Its version digit is 6 (byte 6 is 0x67), so the
// tests that parse it also show that reading does not insist on version 4.
const Uuid sample{{0x01, 0x23, 0xab, 0xcd, 0xef, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89}};
// 0x50 is the CBOR head of a byte string of length 16 (0x40 + 16); the id's raw bytes follow.
constexpr std::string_view sample_cbor = "50 0123abcdef456789abcdef0123456789";

// Folds success and failure into one string, so a table needs a single expected column: an
// accepted row names the id's hyphenated text, a refused one the error text.
std::string outcome(const Result<Uuid>& r) {
  if (!r) return r.error().text();
  return r->text();
}
std::string strict(std::string_view h) { return outcome(from_cbor<Uuid>(hex(h))); }
std::string buffered(std::string_view h) { return outcome(from_cbor_buffered<Uuid>(hex(h))); }
std::string json(std::string_view j) { return outcome(from_json<Uuid>(j)); }

TEST(Uuid, NilAndTextForm) {
  EXPECT_TRUE(Uuid::nil().is_nil());
  EXPECT_EQ(Uuid::nil().text(), "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(sample.text(), sample_text);
  EXPECT_FALSE(sample.is_nil());
}

// The checks look at bits as well as text. Byte 6 must be 0x40 to 0x4f, so shifting by 4 leaves 4;
// byte 8 must be 0x80 to 0xbf, so shifting by 6 leaves 2.
TEST(Uuid, RandomIdsAreVersionFourOfTheRfcVariantAndDiffer) {
  std::set<std::array<std::uint8_t, 16>> seen;
  for (int i = 0; i < 200; ++i) {
    const Uuid u = Uuid::random_v4();
    EXPECT_EQ(u.bytes[6] >> 4, 4) << u.text();
    EXPECT_EQ(u.bytes[8] >> 6, 2) << u.text();
    // Offset 14 is the first digit of the third group: 8 digits, a hyphen, 4 digits and a hyphen
    // come before it. It shows the high half of byte 6.
    EXPECT_EQ(u.text()[14], '4');
    // insert answers false in `second` when the value was already in the set, which is how a
    // repeat is noticed.
    EXPECT_TRUE(seen.insert(u.bytes).second) << "repeated " << u.text();
  }
}

// The forms are told apart by length: 32 bare digits, 36 with hyphens, 38 in braces, 45 with the
// urn prefix. Letter case is free in the digits and in the prefix.
TEST(Uuid, ParsesTheFourForms) {
  const char* accepted[] = {
      "0123abcd-ef45-6789-abcd-ef0123456789",
      "0123ABCD-EF45-6789-ABCD-EF0123456789",
      "0123abcdef456789abcdef0123456789",
      "0123ABCDef456789abcdef0123456789",
      "{0123abcd-ef45-6789-abcd-ef0123456789}",
      "{0123ABCD-EF45-6789-ABCD-EF0123456789}",
      "urn:uuid:0123abcd-ef45-6789-abcd-ef0123456789",
      "URN:UUID:0123abcd-ef45-6789-abcd-ef0123456789",
      "Urn:Uuid:0123ABCD-ef45-6789-abcd-ef0123456789",
  };
  for (const char* text : accepted) {
    auto r = Uuid::parse(text);
    // ASSERT rather than EXPECT, because the next line dereferences the result and needs a value
    // there.
    ASSERT_TRUE(r) << text << ": " << r.error();
    EXPECT_EQ(*r, sample) << text;
  }
  const Uuid random = Uuid::random_v4();
  EXPECT_EQ(Uuid::parse(random.text()), random);
}

TEST(Uuid, RefusesEverythingElseAndSaysWhy) {
  // Length is judged first and counts bytes: the row ending in \xc3\xa9 is 36 long, passes that
  // check and fails at offset 34. Offsets start at 0 and count from the start of the whole input,
  // prefix included, so the last separator of a urn form sits at 9 + 23 = 32. Printable characters
  // are quoted in the message, while a space or a non-ASCII byte is shown as hex.
  struct Case {
    std::string_view text;
    std::string_view reason;
  } cases[] = {
      {"", "invalid length: expected 32, 36, 38 or 45 characters, found 0"},
      {"0123abcd-ef45-6789-abcd-ef012345678", "invalid length: expected 32, 36, 38 or 45 characters, found 35"},
      {"0123abcd-ef45-6789-abcd-ef01234567890", "invalid length: expected 32, 36, 38 or 45 characters, found 37"},
      // a hyphen one place off, a letter that is not a digit, a byte outside ASCII
      {"0123abcde-f45-6789-abcd-ef0123456789", "invalid group separator: expected `-` at offset 8, found `e`"},
      {"0123abcd-ef45-6789-abcd-ef012345678g", "invalid character: expected a hexadecimal digit at offset 35, found `g`"},
      {"0123abcd-ef45-6789-abcd-ef01234567\xc3\xa9", "invalid character: expected a hexadecimal digit at offset 34, found byte 0xc3"},
      {"0123abcd ef45-6789-abcd-ef0123456789", "invalid group separator: expected `-` at offset 8, found byte 0x20"},
      {"0123abcd-ef45-6789-abcd-ef0123456789-", "invalid length: expected 32, 36, 38 or 45 characters, found 37"},
      {"0123abcdef456789abcdef012345678-", "invalid character: expected a hexadecimal digit at offset 31, found `-`"},
      {"+123abcdef456789abcdef0123456789", "invalid character: expected a hexadecimal digit at offset 0, found `+`"},
      {"(0123abcd-ef45-6789-abcd-ef0123456789}", "invalid character: expected `{` at offset 0, found `(`"},
      {"{0123abcd-ef45-6789-abcd-ef0123456789)", "invalid character: expected `}` at offset 37, found `)`"},
      {"{0123abcd-ef45-6789-abcd-ef01234567-9}", "invalid character: expected a hexadecimal digit at offset 35, found `-`"},
      {"urn:uuie:0123abcd-ef45-6789-abcd-ef0123456789", "invalid prefix: expected `urn:uuid:`"},
      {"urn:uuid:0123abcd-ef45-6789-abcd_ef0123456789", "invalid group separator: expected `-` at offset 32, found `_`"},
      {"urn:uuid:0123abcdef456789abcdef0123456789{}}}", "invalid group separator: expected `-` at offset 17, found `e`"},
  };
  for (const auto& c : cases) {
    auto r = Uuid::parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.reason) << c.text;
  }
}

TEST(UuidCodec, WritesSixteenBytesInCborAndHyphenatedTextInJson) {
  EXPECT_EQ(to_cbor(sample), hex(sample_cbor));
  EXPECT_EQ(to_json(sample), "\"0123abcd-ef45-6789-abcd-ef0123456789\"");
  const Uuid random = Uuid::random_v4();
  // Both CBOR readers must take what the writer produces, however much they differ on other
  // shapes.
  EXPECT_EQ(from_cbor<Uuid>(to_cbor(random)), random);
  EXPECT_EQ(from_cbor_buffered<Uuid>(to_cbor(random)), random);
  EXPECT_EQ(from_json<Uuid>(to_json(random)), random);
}

TEST(UuidCodec, StrictCborForms) {
  // Besides a 16-byte string, the strict reader takes an array of 16 integers (head 0x90). The
  // value counts, not its width: 1900ff is 255 and fits a byte, 190100 is 256 and does not. A bad
  // element is reported before a wrong count, so 82 20 00 complains of the negative number, not of
  // length 2. A byte string sent in chunks (5f ... ff) is refused even though its parts add up to
  // 16 bytes.
  struct Case {
    std::string_view cbor;
    std::string_view outcome;
  } cases[] = {
      {sample_cbor, sample_text},
      {"d9d9f7 c1 50 0123abcdef456789abcdef0123456789", sample_text},  // tags in front are skipped
      {"90 01 18 23 18ab 18cd 18ef 18 45 18 67 18 89 18ab 18cd 18ef 01 18 23 18 45 18 67 18 89", sample_text},
      {"4f 0123abcdef456789abcdef01234567", "UUID parsing failed: invalid length: expected 16 bytes, found 15"},
      {"51 0123abcdef456789abcdef012345678900",
       "UUID parsing failed: invalid length: expected 16 bytes, found 17"},
      {"40", "UUID parsing failed: invalid length: expected 16 bytes, found 0"},
      {"90 1900ff 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", "ff000000-0000-0000-0000-000000000000"},
      {"90 190100 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", "invalid value: integer `256`, expected u8"},
      {"91 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", "invalid length 17, expected a 16 byte array"},
      {"8f 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", "invalid length 15, expected a 16 byte array"},
      {"80", "invalid length 0, expected a 16 byte array"},
      {"82 20 00", "unexpected negative integer"},
      {"82 61 41 00", "invalid type: string, expected integer"},
      // a text string is not an id here, even a well-formed one
      {"78 24 30313233616263642d656634352d363738392d616263642d656630313233343536373839",
       "invalid type: string, expected a formatted UUID string"},
      {"5f 48 0123abcdef456789 48 abcdef0123456789 ff", "invalid type: bytes, expected a formatted UUID string"},
      {"f6", "invalid type: null, expected a formatted UUID string"},
      {"a0", "invalid type: map, expected a formatted UUID string"},
      {"05", "invalid type: integer `5`, expected a formatted UUID string"},
  };
  // The input is printed with a mismatch, and EXPECT lets the remaining rows run.
  for (const auto& c : cases) EXPECT_EQ(strict(c.cbor), c.outcome) << c.cbor;
}

TEST(UuidCodec, BufferedCborAlsoTakesText) {
  // Compared with the strict table, text strings and chunked byte strings are now accepted, while
  // arrays and tagged values are refused. Text goes through the same parser as Uuid::parse, so 63
  // 616263 ("abc") fails with its length message for 3 characters; a byte string of the wrong size
  // keeps the 16-byte message.
  struct Case {
    std::string_view cbor;
    std::string_view outcome;
  } cases[] = {
      {sample_cbor, sample_text},
      {"78 24 30313233616263642d656634352d363738392d616263642d656630313233343536373839", sample_text},
      {"78 20 3031323341424344656634353637383961626364656630313233343536373839", sample_text},
      {"5f 48 0123abcdef456789 48 abcdef0123456789 ff", sample_text},
      {"4f 0123abcdef456789abcdef01234567", "UUID parsing failed: invalid length: expected 16 bytes, found 15"},
      {"63 616263", "UUID parsing failed: invalid length: expected 32, 36, 38 or 45 characters, found 3"},
      {"90 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", "invalid type: sequence, expected a formatted UUID string"},
      {"f6", "invalid type: Option value, expected a formatted UUID string"},
      {"05", "invalid type: integer `5`, expected a formatted UUID string"},
      {"c1 50 0123abcdef456789abcdef0123456789", "untagged and internally tagged enums do not support enum input"},
  };
  for (const auto& c : cases) EXPECT_EQ(buffered(c.cbor), c.outcome) << c.cbor;
}

TEST(UuidCodec, JsonTakesAnyTextForm) {
  // Errors carry two positions: the offset counts from 0 inside the string, the column from 1 in
  // the JSON. With the bad `g` at offset 35 the column is 38, the closing quote (36 characters and
  // two quotes). For null and the array the column is likewise that of the last character. An
  // array of numbers, which strict CBOR reads, is refused here whatever its length.
  struct Case {
    std::string_view json;
    std::string_view outcome;
  } cases[] = {
      {R"("0123abcd-ef45-6789-abcd-ef0123456789")", sample_text},
      {R"("{0123ABCD-EF45-6789-ABCD-EF0123456789}")", sample_text},
      {R"("urn:uuid:0123abcd-ef45-6789-abcd-ef0123456789")", sample_text},
      {R"("0123abcdef456789abcdef0123456789")", sample_text},
      {R"("0123abcd-ef45-6789-abcd-ef012345678g")",
       "UUID parsing failed: invalid character: expected a hexadecimal digit at offset 35, found `g` at line 1 "
       "column 38"},
      {R"("")", "UUID parsing failed: invalid length: expected 32, 36, 38 or 45 characters, found 0 at line 1 column 2"},
      {"5", "invalid type: integer `5`, expected a formatted UUID string at line 1 column 1"},
      {"null", "invalid type: unit value, expected a formatted UUID string at line 1 column 4"},
      {"[1,35]", "invalid type: sequence, expected a formatted UUID string at line 1 column 6"},
  };
  for (const auto& c : cases) EXPECT_EQ(json(c.json), c.outcome) << c.json;
}

}  // namespace
}  // namespace vorn::codec
