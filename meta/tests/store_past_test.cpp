// The ledger read back: one file's history and version, chunk counts, and past views.
#include "vorn/meta/store_past.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

#include "vorn/meta/testing/store_fixture.h"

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
  EXPECT_EQ(*s.chunk_refs(model::ShardKey{model::HashAlgorithm::Sha256, testing::chunk('A')}), 1u);
  EXPECT_EQ(*s.chunk_refs(model::ShardKey{model::HashAlgorithm::Sha256, testing::chunk('Z')}), 0u);
}

// Time decides first and the log position breaks ties: a write stamped earlier but logged later
// sorts after, and of two rows with the same time the later-logged one comes first.
TEST_F(StorePast, HistoryIsOrderedByInstallTimeThenLogPositionBothDescending) {
  MetaStore s = open();
  const NodeId f = *s.create_file(NodeId::ROOT, "f");
  clock_ = 2000;
  const VersionId first = *s.set_content(f, manifest_of({'A'}), WriteState::RecordDurable);
  auto earlier = s.set_content_based(f, manifest_of({'B'}), WriteState::RecordDurable, 1500, Base::version(first));
  ASSERT_TRUE(earlier) << earlier.error().text();
  ASSERT_FALSE(earlier->settled);
  const VersionId tied = *s.set_content(f, manifest_of({'C'}), WriteState::RecordDurable);
  auto h = s.history(f);
  ASSERT_TRUE(h) << h.error().text();
  std::vector<std::pair<std::uint64_t, VersionId>> order;
  for (const VersionEntry& e : *h) order.emplace_back(e.installed_ms, e.version.id);
  EXPECT_EQ(order, (std::vector<std::pair<std::uint64_t, VersionId>>{{2000, tied}, {2000, first}, {1500, earlier->version}}));
  EXPECT_GT((*h)[0].seq, (*h)[1].seq);
  EXPECT_GT((*h)[2].seq, (*h)[1].seq);  // logged after `first`, yet listed after it

  const VersionId nope = VersionId::make();
  EXPECT_EQ(s.version(f, nope).error(), (StoreError{StoreError::NoSuchVersion{f, nope}}));
  EXPECT_EQ(s.version(NodeId::make(), first).error().variant_name(), "NoSuchVersion");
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

// A kept branch becomes the content when it is kept, not when it was recorded: before that the
// file held its earlier version, and a past view and a restore plan say so.
TEST_F(StorePast, AKeptBranchCountsFromTheTimeItWasKept) {
  clock_ = 50;
  MetaStore s = open(true);
  const NodeId f = *s.create_file(NodeId::ROOT, "f");
  clock_ = 100;
  const VersionId v1 = *s.set_content(f, manifest_of({'A'}), WriteState::ContentDurable);
  clock_ = 200;
  const FileVersion v2{VersionId::make(), manifest_of({'B'}), model::TxnKey::make(), 200};
  ASSERT_TRUE(s.commit({WalRecord::Branch{f, v2, WriteState::ContentDurable, Base::version(v1), DeviceId::make(),
                                          std::nullopt, 200}}));
  clock_ = 300;
  ASSERT_TRUE(s.keep_branch(f, v2.id));

  EXPECT_EQ(s.version(f, v2.id)->installed_ms, 300u);
  const std::pair<std::uint64_t, VersionId> picks[] = {{150, v1}, {250, v1}, {300, v2.id}, {400, v2.id}};
  for (const auto& [at, want] : picks) {
    auto v = s.version_at(f, at);
    ASSERT_TRUE(v) << v.error().text();
    ASSERT_TRUE(v->entry) << at;
    EXPECT_EQ(v->entry->version.id, want) << at;
  }
  auto h = s.history(f);
  ASSERT_TRUE(h);
  ASSERT_EQ(h->size(), 2u);
  EXPECT_EQ((*h)[0].version.id, v2.id);  // the kept version is the newest

  auto plan = s.restore_at_without(NodeId::ROOT, 250, true, {});
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(plan->steps, (std::vector<RestorePlan::Step>{{RestorePlan::RestoreContent{f, v1}}}));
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

// A node stamped later than the backfill (another device's clock ran ahead) is dated by the
// backfill's own time, so the view the store calls complete from that time holds it.
TEST_F(StorePast, BackfilledNamesAreDatedNoLaterThanTheBackfill) {
  NodeId old_one, ahead;
  {
    MetaStore s = open();
    clock_ = 100;
    old_one = *s.create_file(NodeId::ROOT, "old");
    clock_ = 9000;
    ahead = *s.mkdir(NodeId::ROOT, "ahead");
  }
  put_meta("ledger_version", 1);
  clock_ = 5000;
  MetaStore s = open();
  ASSERT_EQ(*s.names_since_ms(), 5000u);
  auto view = s.subtree_at(NodeId::ROOT, 5000);
  ASSERT_TRUE(view) << view.error().text();
  EXPECT_FALSE(view->approximate_names);
  std::set<NodeId> seen;
  for (const PastNode& n : view->nodes) seen.insert(n.id);
  EXPECT_EQ(seen, (std::set<NodeId>{old_one, ahead}));
  EXPECT_TRUE(s.positions_at(100)->contains(old_one));  // its own earlier time is kept
}

}  // namespace
}  // namespace vorn::meta

namespace vorn::meta {
namespace {

using model::WriteState;

TEST_F(StorePast, TrashListsDeletedVersionsNewestFirstAndUndeleteTakesThemOut) {
  MetaStore s = open(true);
  const NodeId docs = *s.mkdir(NodeId::ROOT, "docs");
  const NodeId a = *s.create_file(docs, "a.txt");
  const NodeId b = *s.create_file(docs, "b.txt");
  const VersionId va = *s.set_content(a, testing::manifest_of({'A'}), WriteState::ContentDurable);
  const VersionId vb = *s.set_content(b, testing::manifest_of({'B'}), WriteState::ContentDurable);
  clock_ = 2000;
  ASSERT_TRUE(s.unlink(a));
  clock_ = 3000;
  ASSERT_TRUE(s.unlink(b));
  auto t = s.trash();
  ASSERT_TRUE(t);
  ASSERT_EQ(t->size(), 2u);
  EXPECT_EQ((*t)[0].version.id, vb);
  EXPECT_EQ((*t)[1].version.id, va);
  EXPECT_EQ(s.put_back_folder((*t)[1]), docs);
  EXPECT_TRUE(*s.recorded_here(a, va));

  // Someone made a new a.txt meanwhile: the old one comes back under a free name, as a new node.
  ASSERT_TRUE(s.create_file(docs, "a.txt"));
  auto back = s.undelete((*t)[1]);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_NE(back->first, a);
  EXPECT_EQ(back->second, va);
  const Node* n = *s.tree().get(back->first);
  EXPECT_EQ(n->parent, docs);
  EXPECT_NE(n->name, "a.txt");
  EXPECT_EQ(n->content()->version.id, va);
  t = s.trash();
  ASSERT_EQ(t->size(), 1u);
  EXPECT_EQ((*t)[0].version.id, vb);

  // A folder that is gone sends the file to the root; `undelete_into` goes exactly where asked.
  ASSERT_TRUE(s.unlink(*(*s.tree().lookup(docs, "a.txt"))));
  ASSERT_TRUE(s.unlink(back->first));
  auto rows = s.trash();
  ASSERT_TRUE(rows);
  const VersionEntry* of_b = nullptr;
  for (const auto& e : *rows)
    if (e.version.id == vb) of_b = &e;
  ASSERT_NE(of_b, nullptr);
  const NodeId placed = *s.undelete_into(*of_b, NodeId::ROOT, "b again.txt", Xattrs{{"user.k", {1}}});
  EXPECT_EQ((*s.tree().get(placed))->name, "b again.txt");
  EXPECT_EQ((*s.tree().get(placed))->xattrs.size(), 1u);
}

TEST_F(StorePast, OnlyDeletedEntriesCanBePutBack) {
  MetaStore s = open();
  const NodeId f = *s.create_file(NodeId::ROOT, "f");
  const VersionId v = *s.set_content(f, testing::manifest_of({'A'}), WriteState::ContentDurable);
  const VersionEntry current = *s.version(f, v);
  EXPECT_EQ(s.put_back_folder(current), std::nullopt);
  auto r = s.undelete(current);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().variant_name(), "NoSuchVersion");
  EXPECT_TRUE(*s.recorded_here(f, v));  // a store without a device recorded everything itself
}

// A version whose bytes never reached the store cannot come back as if they had: every way of
// putting it back refuses with the restore plans' text, and nothing is logged.
TEST_F(StorePast, AnUnsentVersionIsNotPutBack) {
  MetaStore s = open();
  const NodeId f = *s.create_file(NodeId::ROOT, "f.txt");
  const VersionId v = *s.set_content(f, testing::manifest_of({'A'}), WriteState::RecordDurable);
  ASSERT_TRUE(s.set_content_state(f, v, WriteState::ContentFailed));
  ASSERT_TRUE(s.unlink(f));
  auto t = s.trash();
  ASSERT_TRUE(t);
  ASSERT_EQ(t->size(), 1u);
  const VersionEntry& gone = (*t)[0];
  ASSERT_TRUE(gone.content_failed);
  const std::uint64_t seq = s.last_seq();
  const StoreError want{StoreError::Unsent{f, v, "f.txt"}};
  EXPECT_EQ(want.text(), fmt::format(fmt::runtime(restore_problems::unsent), "f.txt"));
  auto record = s.undelete_record(gone);
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error(), want);
  auto back = s.undelete(gone);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error(), want);
  auto into = s.undelete_into(gone, NodeId::ROOT, "f.txt", {});
  ASSERT_FALSE(into);
  EXPECT_EQ(into.error(), want);
  EXPECT_EQ(s.last_seq(), seq);
  EXPECT_TRUE(s.tree().readdir(NodeId::ROOT)->empty());
}

TEST_F(StorePast, AVersionKeptByAnotherRowIsNotInTheTrash) {
  MetaStore s = open();
  const NodeId f = *s.create_file(NodeId::ROOT, "f");
  const VersionId v1 = *s.set_content(f, testing::manifest_of({'A'}), WriteState::ContentDurable);
  ASSERT_TRUE(s.set_content(f, testing::manifest_of({'B'}), WriteState::ContentDurable));
  ASSERT_TRUE(s.unlink(f));
  auto t = s.trash();
  ASSERT_TRUE(t);
  // v1 was superseded before the file went: only the current version at deletion is listed.
  ASSERT_EQ(t->size(), 1u);
  EXPECT_NE((*t)[0].version.id, v1);
}

}  // namespace
}  // namespace vorn::meta
