// The store's error texts, its key layout and its row codecs.
#include "vorn/meta/store_error.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vorn::meta {
namespace {

// Fills the whole id with one byte value, so that ids made here sort by b alone and a test can
// place node(0) before node(1).
NodeId node(std::uint8_t b) {
  NodeId n;
  n.uuid.bytes.fill(b);
  return n;
}

// Checks the exact wording of the errors. Where an error wraps another, the wanted text is built
// from the inner error's own text(), so this table fixes the words around it and not the inner
// wording.
TEST(StoreError, TextsFollowTheirTemplates) {
  const NodeId f = *NodeId::parse("11111111-2222-3333-4444-555555555555");
  const VersionId v = *VersionId::parse("aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee");
  const DeviceId d = *DeviceId::parse("01234567-89ab-cdef-0123-456789abcdef");
  const TreeError nf{TreeError::NotFound{f}};
  const wal::WalError bad_version{wal::WalError::UnsupportedVersion{3}};
  struct Case {
    StoreError e;
    std::string text;
  };
  // The checks after the loop pick cases by index (0, 1, 8 and 9), so a new case belongs at the
  // end; one put in earlier would shift them onto other errors.
  const Case cases[] = {
      {StoreError::tree(nf), nf.text()},
      {{StoreError::Corrupt{9, nf}}, "entry 9 in the log could not be applied: " + nf.text()},
      {{StoreError::IdentityFixed{"this store's device id \"x\" does not parse"}},
       "this store's device id \"x\" does not parse"},
      {{StoreError::Undecodable{4, bad_version}}, "entry 4 in the log could not be decoded: " + bad_version.text()},
      {StoreError::bad_snapshot(codec::Error("unexpected end of input")),
       "snapshot could not be decoded: unexpected end of input"},
      {{StoreError::NoSuchVersion{f, v}},
       "11111111-2222-3333-4444-555555555555 has no version aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee in its history"},
      {{StoreError::SnapshotEncode{"too big"}}, "encoding snapshot: too big"},
      {{StoreError::Wal{bad_version}}, bad_version.text()},
      {StoreError::db("commit: disk I/O error (code 778)"), "database: commit: disk I/O error (code 778)"},
      {{StoreError::NotSynced{}}, "this store does not sync"},
      {{StoreError::TooNew{3, 2}},
       "this store was written by a newer version of Vorn (layout 3; this one knows up to 2): update Vorn"},
      {{StoreError::Diverged{12, d, 5, nf}},
       "global record 12 (device 01234567-89ab-cdef-0123-456789abcdef, local 5) does not apply to the mirror: " +
           nf.text()},
      {StoreError::seq_exhausted(9223372036854775808u, 9223372036854775807u),
       "the log's sequence numbers are used up: it would need 9223372036854775808, and the last is "
       "9223372036854775807"},
      {{StoreError::Unsent{f, v, "report.txt"}}, "report.txt: its bytes at that time never reached the store"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.e.text(), c.text) << c.e.variant_name();
  // A tree's refusal has nothing behind it: its text is not repeated as a cause.
  EXPECT_EQ(cases[0].e.cause(), std::nullopt);
  // A wrapping error does report what lies behind it: Corrupt gives the tree error's text, and db
  // gives its message without the "database: " prefix.
  EXPECT_EQ(cases[1].e.cause(), nf.text());
  EXPECT_EQ(cases[9].e.cause(), std::nullopt);
  EXPECT_EQ(cases[8].e.cause(), "commit: disk I/O error (code 778)");
}

// The keys must compare in the same order as the numbers in them. 20, 256 and 500 are chosen for
// that: compared low byte first, 256 would come before 20.
TEST(StoreKeys, NameKeysSortByNodeThenTimeThenOrder) {
  // Later times sort after earlier ones whatever the name sequence numbers say.
  std::vector<store::NameKey> keys = {
      store::name_key(node(1), 500, 1), store::name_key(node(1), 20, 9), store::name_key(node(1), 20, 3),
      store::name_key(node(0), 1u << 30, 2), store::name_key(node(1), 256, 4)};
  std::sort(keys.begin(), keys.end());
  std::vector<std::pair<NodeId, std::uint64_t>> split;
  for (const auto& k : keys) split.push_back(store::split_name_key(k));
  // Splitting a key gives back the node and the time but not the sequence number, which is why
  // {node(1), 20} stands here twice.
  const std::vector<std::pair<NodeId, std::uint64_t>> want = {
      {node(0), 1u << 30}, {node(1), 20}, {node(1), 20}, {node(1), 256}, {node(1), 500}};
  EXPECT_EQ(split, want);
  // Two keys with equal node and time are ordered by the sequence number, so the one with 3 sorts
  // before the one with 9.
  EXPECT_EQ(keys[1], store::name_key(node(1), 20, 3));
}

// A version key is the 16 bytes of the file's id followed by those of the version's id, which
// places the versions of one file next to each other in key order.
TEST(StoreKeys, VersionKeysShareTheFilePrefix) {
  const VersionId v = VersionId::make();
  const auto k = store::version_key(node(7), v);
  EXPECT_TRUE(std::equal(k.begin(), k.begin() + 16, node(7).uuid.bytes.begin()));
  EXPECT_TRUE(std::equal(k.begin() + 16, k.end(), v.uuid.bytes.begin()));
}

// Bytes that do not decode must come back as an error value, under the same name whichever place
// the row was read from.
TEST(StoreRows, UndecodableRowsAreBadSnapshot) {
  const std::vector<std::uint8_t> junk = {0xff, 0x00, 0x13};
  auto e = store::decode_cbor<VersionEntry>(junk);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().variant_name(), "BadSnapshot");
  EXPECT_TRUE(e.error().text().starts_with("snapshot could not be decoded: ")) << e.error().text();
  EXPECT_FALSE(store::decode_cbor<RefRow>(junk));
  EXPECT_FALSE(store::decode_cbor<NameRow>(junk));
  EXPECT_FALSE(store::decode_cbor<Snapshot>(junk));
}

TEST(StoreRows, RowsRoundTrip) {
  const NameRow n{node(3), "a.txt", NameKind::Symlink, false};
  EXPECT_EQ(*store::decode_cbor<NameRow>(store::encode_cbor(n)), n);
  RefRow r;
  r.hash.bytes.fill(9);
  // A count above zero together with a zero_since_ms is deliberate here: the codec carries both
  // fields as they are and does not derive one from the other.
  r.count = 3;
  r.zero_since_ms = 44;
  EXPECT_EQ(*store::decode_cbor<RefRow>(store::encode_cbor(r)), r);
}

}  // namespace
}  // namespace vorn::meta
