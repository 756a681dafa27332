// Chunk-reference and name-history rows: their CBOR form and reading rules.
#include "vorn/meta/rows.h"

#include <gtest/gtest.h>

#include "test_bytes.h"

namespace vorn::meta {
namespace {

using testing::cbor_text;
using testing::hex;
using testing::outcome;
using testing::unhex;

// The hash bytes run 00, 01 up to 1f, all different, so a swapped or dropped byte shows in the
// written form. The zero time stays unset.
RefRow one_ref() {
  RefRow r;
  for (std::size_t i = 0; i < r.hash.bytes.size(); ++i) r.hash.bytes[i] = static_cast<std::uint8_t>(i);
  r.count = 1;
  return r;
}

TEST(RefRowCodec, WrittenFormAndRoundTrip) {
  // count 1, no zero time
  const std::string golden =
      "a4 69616c676f726974686d 66736861323536 6468617368"
      " 5820 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
      " 65636f756e74 01 6d7a65726f5f73696e63655f6d73 f6";
  // Passing the golden text through unhex and hex removes its spacing, so only the bytes are
  // compared.
  EXPECT_EQ(hex(encode_row(one_ref())), hex(unhex(golden)));
  auto back = decode_ref_row(unhex(golden));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, one_ref());
  EXPECT_FALSE(back->zero_since_ms);

  RefRow zero = one_ref();
  zero.count = 0;
  // This time does not fit in 32 bits, so the round trip also catches a narrowed integer.
  zero.zero_since_ms = 1700000000000;
  auto z = decode_ref_row(encode_row(zero));
  ASSERT_TRUE(z);
  EXPECT_EQ(*z, zero);
}

TEST(RefRowCodec, ReadingRules) {
  const std::string algorithm = cbor_text("algorithm") + cbor_text("sha256");
  const std::string hash = cbor_text("hash") + "5820" + std::string(64, '7');
  const std::string count = cbor_text("count") + "03";
  // Each case pairs a row with "ok" or the exact error text. The second accepted row shows how
  // lenient reading is: a tag before the map, keys in another order, an undefined zero time and an
  // unknown key with a nested value are all taken. The leading byte must match the number of
  // pairs, so the row with count twice opens with a4, not a3.
  struct Case {
    std::string cbor;
    std::string text;
  } cases[] = {
      {"a3" + algorithm + hash + count, "ok"},  // no zero time key: absent
      {"c1 a5" + count + cbor_text("zero_since_ms") + "f7" + hash + algorithm + cbor_text("x") + "a1 00 a0", "ok"},
      {"a2" + algorithm + hash, "missing field `count`"},
      {"a4" + algorithm + hash + count + count, "duplicate field `count`"},
      {"83 00 00 00", "invalid type: sequence, expected map"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(decode_ref_row(unhex(c.cbor))), c.text) << c.cbor;
  auto r = decode_ref_row(unhex("a3" + algorithm + hash + count));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->count, 3u);
  EXPECT_FALSE(r->zero_since_ms);

  // The sweep's narrow read takes the counts as the full read does and refuses what it refuses
  // in them, one tape serving every row.
  codec::Tape tape;
  // The tape is reused straight after rows that were refused, so nothing left over from a failed
  // read may affect the next one.
  for (const auto& c : cases) EXPECT_EQ(outcome(glance_ref_row(unhex(c.cbor), tape)), c.text) << c.cbor;
  RefRow zero = one_ref();
  zero.count = 0;
  zero.zero_since_ms = 1700000000000;
  auto g = glance_ref_row(encode_row(zero), tape);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->count, 0u);
  EXPECT_EQ(g->zero_since_ms, zero.zero_since_ms);
  // CBOR 20 is the integer -1. The row also lacks its other fields, yet the error expected is the
  // one about the count's value.
  EXPECT_EQ(outcome(glance_ref_row(unhex("a1" + cbor_text("count") + "20"), tape)), "unexpected negative integer");
  // 5f opens an indefinite byte string that never ends. The message itself is not pinned, only
  // that both readers give the same one.
  EXPECT_EQ(outcome(glance_ref_row(unhex("5f"), tape)), outcome(decode_ref_row(unhex("5f"))));
}

// The parent is a fixed id rather than a fresh one, because the written form below spells out its
// 16 bytes.
NameRow sample_name_row(bool alive) {
  return NameRow{*NodeId::parse("0123abcd-ef45-4789-abcd-ef0123456789"), "notes", NameKind::Folder, alive};
}

TEST(NameRowCodec, WrittenFormAndRoundTrip) {
  EXPECT_EQ(hex(encode_row(sample_name_row(true))),
            hex(unhex("a4" + cbor_text("parent") + "50 0123abcdef454789abcdef0123456789" + cbor_text("name") +
                      cbor_text("notes") + cbor_text("kind") + cbor_text("folder") + cbor_text("alive") + "f5")));
  const auto dead = encode_row(sample_name_row(false));
  // The alive flag is written last, so the final byte is its value: f4 for false, where the live
  // row above ends in f5.
  EXPECT_EQ(dead.back(), 0xf4);
  for (NameKind k : {NameKind::File, NameKind::Folder, NameKind::Symlink}) {
    NameRow r = sample_name_row(true);
    r.kind = k;
    auto back = decode_name_row(encode_row(r));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, r);
  }
}

TEST(NameRowCodec, ReadingRules) {
  const std::string parent = cbor_text("parent") + "50 0123abcdef454789abcdef0123456789";
  const std::string name = cbor_text("name") + cbor_text("notes");
  const std::string alive = cbor_text("alive") + "f5";
  // Builds a complete four-key row in which only the encoded kind varies, so any error comes from
  // the kind.
  auto with_kind = [&](const std::string& kind) { return "a4" + parent + name + cbor_text("kind") + kind + alive; };
  // A kind given as a byte string is taken like text, but its spelling must match in case and an
  // integer is refused. Leaving out a key lowers the map's count to a3 and repeating one raises it
  // to a5, which keeps each row well formed so that the field rules are what refuse it.
  struct Case {
    std::string cbor;
    std::string text;
  } cases[] = {
      {with_kind("46" + testing::hex_of_text("folder")), "ok"},
      {with_kind(cbor_text("Folder")), "unknown variant `Folder`, expected one of `file`, `folder`, `symlink`"},
      {with_kind("01"), "invalid type: integer `1`, expected enum"},
      {"a3" + parent + name + cbor_text("kind") + cbor_text("folder"), "missing field `alive`"},
      {"a3" + name + cbor_text("kind") + cbor_text("folder") + alive, "missing field `parent`"},
      {"a5" + parent + name + cbor_text("kind") + cbor_text("folder") + alive + alive, "duplicate field `alive`"},
      {cbor_text("x"), "invalid type: string, expected map"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(decode_name_row(unhex(c.cbor))), c.text) << c.cbor;
}

TEST(NameKind, FollowsTheNodesKind) {
  EXPECT_EQ(name_kind_of(NodeKind::folder()), NameKind::Folder);
  EXPECT_EQ(name_kind_of(NodeKind::file()), NameKind::File);
  // The symlink's target has no counterpart in NameKind; only the kind carries over.
  EXPECT_EQ(name_kind_of(NodeKind::symlink("t")), NameKind::Symlink);
  EXPECT_EQ(name_of(NameKind::Symlink), "symlink");
}

}  // namespace
}  // namespace vorn::meta
