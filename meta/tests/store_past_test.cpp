// The ledger read back: one file's history and version, chunk counts, and past views.
#include "vorn/meta/store_past.h"

#include <gtest/gtest.h>

#include "store_fixture.h"

namespace vorn::meta {
namespace {

using testing::StoreTest;
using testing::manifest_of;
using model::WriteState;

class StorePast : public StoreTest {};

TEST_F(StorePast, AFreshStoreHasNoNameHistoryAndAnEmptyPast) {
  MetaStore s = open(true);
  EXPECT_TRUE(name_rows().empty());  // nothing has written a ledger effect yet
  auto view = s.subtree_at(NodeId::ROOT, 5000);
  ASSERT_TRUE(view) << view.error().text();
  EXPECT_TRUE(view->nodes.empty());
  EXPECT_TRUE(s.positions_at(5000)->empty());
}

TEST_F(StorePast, HistoryIsNewestFirstAndVersionFindsOneRow) {
  MetaStore s = open();
  const NodeId f = *s.create_file(NodeId::ROOT, "f");
  clock_ = 2000;
  const VersionId v1 = *s.set_content(f, manifest_of({'A'}), WriteState::RecordDurable);
  clock_ = 3000;
  const VersionId v2 = *s.set_content(f, manifest_of({'B'}), WriteState::RecordDurable);
  auto h = s.history(f);
  ASSERT_TRUE(h);
  ASSERT_EQ(h->size(), 2u);
  EXPECT_EQ((*h)[0].version.id, v2);
  EXPECT_EQ((*h)[1].version.id, v1);
  EXPECT_EQ(s.version(f, v1)->installed_ms, 2000u);
  const VersionId nope = VersionId::make();
  auto missing = s.version(f, nope);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), f.text() + " has no version " + nope.text() + " in its history");
  EXPECT_TRUE(s.history(NodeId::make())->empty());
  EXPECT_EQ((*s.chunk_refs(model::ShardKey{model::HashAlgorithm::Sha256, testing::chunk('A')}))->count, 1u);
  EXPECT_FALSE(*s.chunk_refs(model::ShardKey{model::HashAlgorithm::Sha256, testing::chunk('Z')}));
}

TEST_F(StorePast, APastViewShowsWhereThingsStoodThen) {
  MetaStore s = open();
  clock_ = 100;
  const NodeId docs = *s.mkdir(NodeId::ROOT, "docs");
  const NodeId f = *s.create_file(docs, "a.txt");
  clock_ = 200;
  const VersionId v1 = *s.set_content(f, manifest_of({'A'}), WriteState::RecordDurable);
  clock_ = 300;
  ASSERT_TRUE(s.rename(f, NodeId::ROOT, "moved.txt"));
  ASSERT_TRUE(s.set_content(f, manifest_of({'B'}), WriteState::RecordDurable));
  clock_ = 400;
  const NodeId later = *s.mkdir(docs, "later");
  (void)later;

  auto at250 = s.subtree_at(NodeId::ROOT, 250);
  ASSERT_TRUE(at250);
  ASSERT_EQ(at250->nodes.size(), 2u);
  EXPECT_EQ(at250->nodes[0].id, docs);
  EXPECT_EQ(at250->nodes[1].id, f);
  EXPECT_EQ(at250->nodes[1].parent, docs);
  EXPECT_EQ(at250->nodes[1].name, "a.txt");
  ASSERT_TRUE(at250->nodes[1].version);
  EXPECT_EQ(at250->nodes[1].version->version.id, v1);
  // Before the file had content: no version, and the file has rows none of which covers it.
  auto at150 = s.subtree_at(docs, 150);
  ASSERT_EQ(at150->nodes.size(), 1u);
  EXPECT_FALSE(at150->nodes[0].version);
  EXPECT_TRUE(at150->nodes[0].unrecorded);
  // At 300 the rename counts as done.
  auto at300 = s.subtree_at(NodeId::ROOT, 300);
  ASSERT_EQ(at300->nodes.size(), 2u);
  EXPECT_EQ(at300->nodes[1].name, "moved.txt");
  EXPECT_EQ(at300->nodes[1].parent, NodeId::ROOT);
  // A folder that did not exist then gives an empty view.
  EXPECT_TRUE(s.subtree_at(NodeId::make(), 300)->nodes.empty());
}

TEST_F(StorePast, ViewsBeforeTheBackfillAreApproximate) {
  NodeId f;
  {
    MetaStore s = open();
    clock_ = 100;
    f = *s.create_file(NodeId::ROOT, "old");
  }
  put_meta("ledger_version", 1);
  clock_ = 5000;
  MetaStore s = open();
  EXPECT_EQ(*s.names_since_ms(), 5000u);
  EXPECT_TRUE(s.subtree_at(NodeId::ROOT, 4999)->approximate_names);
  EXPECT_FALSE(s.subtree_at(NodeId::ROOT, 5000)->approximate_names);
}

}  // namespace
}  // namespace vorn::meta
