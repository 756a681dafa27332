// Identifiers: creation, the text forms they parse from, debug and short forms, order and hash,
// and their encoded forms.
#include "vorn/meta/ids.h"

#include <gtest/gtest.h>

#include <set>
#include <unordered_set>

#include "test_bytes.h"

namespace vorn::meta {
namespace {

using testing::outcome;
using testing::unhex;

// Holds digits and letters, so a parse that mishandles case would show. Its third group begins
// with 6, so the tests that parse it also show that parsing does not insist on version four, which
// is what make() produces.
constexpr std::string_view sample = "0123abcd-ef45-6789-abcd-ef0123456789";

// Dereferences the result unchecked, which holds only while sample stays a well-formed id.
NodeId sample_node() { return *NodeId::parse(sample); }

TEST(Ids, NilFormsAndTheRootsDebugForm) {
  EXPECT_TRUE(NodeId::ROOT.is_root());
  EXPECT_EQ(NodeId::ROOT.text(), "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(NodeId::ROOT.debug(), "NodeId(root)");
  // Only a node id has the root form.
  EXPECT_EQ(VersionId{}.debug(), "VersionId(00000000-0000-0000-0000-000000000000)");
  // A device id shows its first six bytes here, twelve digits without hyphens, where a version id
  // shows the whole text.
  EXPECT_EQ(DeviceId{}.debug(), "DeviceId(000000000000)");
  // A default id is the nil one: a placeholder, never a new id.
  EXPECT_EQ(NodeId{}, NodeId::ROOT);
}

TEST(Ids, NewIdsAreRandomVersionFour) {
  // The version sits in the high half of byte 6 and the variant in the top two bits of byte 8:
  // 0x4f >> 4 gives 4, and 0xab >> 6 gives 2.
  auto check = [](const codec::Uuid& u) {
    EXPECT_EQ(u.bytes[6] >> 4, 4);
    EXPECT_EQ(u.bytes[8] >> 6, 2);
  };
  const auto a = NodeId::make();
  const auto b = NodeId::make();
  check(a.uuid);
  check(VersionId::make().uuid);
  check(DeviceId::make().uuid);
  EXPECT_NE(a, b);
  EXPECT_FALSE(a.is_root());
}

TEST(Ids, ParsesTheFourTextForms) {
  const NodeId want = sample_node();
  EXPECT_EQ(want.text(), sample);
  EXPECT_EQ(want.debug(), "NodeId(0123abcd-ef45-6789-abcd-ef0123456789)");
  // Without hyphens, hyphenated, in braces and with a URN prefix. Letter case varies in the digits
  // and in the prefix, and each form must give the same sixteen bytes as sample.
  const char* forms[] = {
      "0123abcdef456789abcdef0123456789",
      "0123ABCD-EF45-6789-ABCD-EF0123456789",
      "{0123abcd-ef45-6789-abcd-ef0123456789}",
      "URN:UUID:0123abcd-ef45-6789-abcd-ef0123456789",
      "urn:uuid:0123ABCD-ef45-6789-abcd-ef0123456789",
  };
  for (const char* f : forms) {
    auto r = NodeId::parse(f);
    ASSERT_TRUE(r) << f << ": " << r.error().text();
    EXPECT_EQ(*r, want) << f;
  }
  EXPECT_EQ(*VersionId::parse(sample), VersionId{want.uuid});
  EXPECT_EQ(*DeviceId::parse(sample), DeviceId{want.uuid});
}

TEST(Ids, RefusesMalformedText) {
  // The entries stay close to accepted forms. The first still has 36 characters, so a length check
  // alone would let it through, and the one in parentheses is as long as the braced form.
  const char* bad[] = {
      "0123abc-def45-6789-abcd-ef0123456789",   // hyphen one place early
      "0123abcd-ef45-6789-abcd-ef012345678g",   // not a hex digit
      "0123abcd-ef45-6789-abcd-ef012345678",    // 35 characters
      "0123abcd-ef45-6789-abcd-ef01234567890",  // 37 characters
      "(0123abcd-ef45-6789-abcd-ef0123456789)",
      "urn:uuix:0123abcd-ef45-6789-abcd-ef0123456789",
      "",
  };
  for (const char* b : bad) {
    auto r = NodeId::parse(b);
    EXPECT_FALSE(r) << b;
    if (!r) {
      EXPECT_FALSE(r.error().text().empty()) << b;
    }
  }
}

TEST(Ids, DeviceShortForm) {
  const DeviceId d = *DeviceId::parse(sample);
  // Six bytes cover the first two groups of the text, 0123abcd and ef45, joined without the
  // hyphen.
  EXPECT_EQ(d.short_form(), "0123abcdef45");
  EXPECT_EQ(d.debug(), "DeviceId(0123abcdef45)");
}

TEST(Ids, OrderByUnsignedBytesAndHashOverThem) {
  // The two first bytes lie on either side of the sign bit. Compared as signed char, 0x80 would be
  // -128 and sort before 0x7f, which is 127. later_byte has a large value in the last position and
  // must still come before low, because earlier bytes decide.
  NodeId low = NodeId::ROOT;
  low.uuid.bytes[0] = 0x7f;
  NodeId high = NodeId::ROOT;
  high.uuid.bytes[0] = 0x80;
  NodeId later_byte = NodeId::ROOT;
  later_byte.uuid.bytes[15] = 0xff;
  std::set<NodeId> ordered{high, low, later_byte, NodeId::ROOT};
  std::vector<NodeId> got(ordered.begin(), ordered.end());
  EXPECT_EQ(got, (std::vector<NodeId>{NodeId::ROOT, later_byte, low, high}));

  std::unordered_set<NodeId> set{low, high, NodeId::ROOT};
  EXPECT_TRUE(set.contains(NodeId{low.uuid}));
  EXPECT_EQ(std::hash<NodeId>{}(low), std::hash<NodeId>{}(NodeId{low.uuid}));
  // Equal ids must have equal hashes, but unequal ones may collide in general. This check holds
  // for these two fixed values and would catch a hash that leaves out the first byte.
  EXPECT_NE(std::hash<NodeId>{}(low), std::hash<NodeId>{}(high));
}

TEST(IdCodec, CborForms) {
  const NodeId id = sample_node();
  // 0x50 is the head of a CBOR byte string: 0x40 for the type plus a length of 16.
  EXPECT_EQ(codec::to_cbor(id), unhex("50 0123abcdef456789abcdef0123456789"));
  auto back = codec::from_cbor<NodeId>(codec::to_cbor(id));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, id);

  // An array of sixteen integers is read as well. 0x90 is 0x80 plus 16, and the last element takes
  // two bytes, 18 18, because CBOR puts values above 23 after a head byte.
  auto arr = codec::from_cbor<VersionId>(unhex("90 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 1818"));
  ASSERT_TRUE(arr) << arr.error().text();
  EXPECT_EQ(arr->text(), "00010203-0405-0607-0809-0a0b0c0d0e18");

  // Byte strings one shorter and one longer than 16 are refused, and so is an array of 17. 19 0100
  // is 256, one more than a byte can hold. 78 24 heads a text string of 36 bytes, the length of a
  // hyphenated id, which is still refused when read directly from CBOR.
  struct Case {
    const char* cbor;
    const char* text;
  } cases[] = {
      {"4f 000102030405060708090a0b0c0d0e",
       "UUID parsing failed: invalid length: expected 16 bytes, found 15"},
      {"51 000102030405060708090a0b0c0d0e0f10",
       "UUID parsing failed: invalid length: expected 16 bytes, found 17"},
      {"90 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 190100",
       "invalid value: integer `256`, expected u8"},
      {"91 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10", "invalid length 17, expected a 16 byte array"},
      {"78 24 30313233616263642d656634352d363738392d616263642d656630313233343536373839",
       "invalid type: string, expected a formatted UUID string"},
      {"f6", "invalid type: null, expected a formatted UUID string"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(codec::from_cbor<NodeId>(unhex(c.cbor))), c.text) << c.cbor;
}

TEST(IdCodec, JsonAndBufferedForms) {
  const DeviceId id = *DeviceId::parse(sample);
  EXPECT_EQ(codec::to_json(id), "\"0123abcd-ef45-6789-abcd-ef0123456789\"");
  auto j = codec::from_json<DeviceId>("\"{0123ABCD-EF45-6789-ABCD-EF0123456789}\"");
  ASSERT_TRUE(j) << j.error().text();
  EXPECT_EQ(*j, id);
  auto bad = codec::from_json<DeviceId>("\"0123abcd\"");
  ASSERT_FALSE(bad);
  // With position 0, rfind can match only at the start, so this is a prefix test.
  EXPECT_EQ(bad.error().message().rfind("UUID parsing failed: ", 0), 0u) << bad.error().message();
  EXPECT_FALSE(codec::from_json<DeviceId>("5"));

  // Inside a buffered record the text form is taken from CBOR too.
  auto t = testing::read_buffered<DeviceId>(unhex(testing::cbor_text(sample)));
  // The direct CBOR read in CborForms refuses text, so this success depends on reading through the
  // buffer.
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(*t, id);
}

}  // namespace
}  // namespace vorn::meta
