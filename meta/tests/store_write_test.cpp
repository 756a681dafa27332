// Writing the log: one transaction per call, the durability marks in both modes, the store
// format raise, compaction, and the sync when the store is dropped.
#include <gtest/gtest.h>

#include "vorn/meta/testing/store_fixture.h"

namespace vorn::meta {
namespace {

using testing::StoreTest;
using R = WalRecord;

// Adds nothing to the fixture. The tests take open(), meta(), put_entry(), wal_rows() and
// ledger_row() from it, and a second open() inside one test reads what the first store left
// behind.
class StoreWrite : public StoreTest {};

TEST_F(StoreWrite, DurableModeMovesNoMark) {
  MetaStore s = open();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.mkdir(NodeId::ROOT, "d" + std::to_string(i)));
  // The marks count relaxed commits alone. Three mkdirs in the mode the store opens in leave the
  // mark at 0, so sync() below succeeds with nothing to do and is not counted.
  EXPECT_EQ(s.committed_mark(), 0u);
  EXPECT_FALSE(s.unsynced());
  EXPECT_FALSE(s.outbox_unsynced());
  EXPECT_TRUE(s.synced_through(0));
  ASSERT_TRUE(s.sync());
  EXPECT_EQ(s.syncs(), 0u);
}

TEST_F(StoreWrite, RelaxedCommitsAreCountedAndSyncedOnce) {
  MetaStore s = open();
  s.set_relaxed(true);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.mkdir(NodeId::ROOT, "d" + std::to_string(i)));
  // Each mkdir is one commit, so three move the mark to 3. They are local changes, so the outbox
  // is behind as well.
  EXPECT_EQ(s.committed_mark(), 3u);
  EXPECT_TRUE(s.unsynced());
  EXPECT_TRUE(s.outbox_unsynced());
  EXPECT_FALSE(s.synced_through(3));
  ASSERT_TRUE(s.sync());
  EXPECT_TRUE(s.synced_through(3));
  EXPECT_EQ(s.syncs(), 1u);
  // Nothing was committed since the last sync, so neither call may sync again; the count stays at
  // 1.
  ASSERT_TRUE(s.sync());
  ASSERT_TRUE(s.sync_outbox());
  EXPECT_EQ(s.syncs(), 1u);
}

TEST_F(StoreWrite, PulledRowsAloneDoNotMoveTheOutbox) {
  MetaStore s = open();
  s.set_relaxed(true);
  const R r{R::CreateFolder{NodeId::make(), NodeId::ROOT, "x", 1}};
  // The pulled row and its cursor go in with one call and count as one commit. The outbox has no
  // part in them, so sync_outbox() returns without a sync even though the mark has moved to 1.
  ASSERT_TRUE(s.write_entries({{1, wal::Entry{wal::Entry::Remote{1, DeviceId::make(), 1, r}}}},
                              {{"remote_cursor", 1}}, {}));
  EXPECT_EQ(s.committed_mark(), 1u);
  EXPECT_FALSE(s.outbox_unsynced());
  ASSERT_TRUE(s.sync_outbox());
  EXPECT_EQ(s.syncs(), 0u);
  // The floor alone is for the outbox.
  ASSERT_TRUE(s.write_entries({}, {{"local_floor", 9}}, {}));
  EXPECT_EQ(s.committed_mark(), 2u);
  EXPECT_TRUE(s.outbox_unsynced());
  ASSERT_TRUE(s.sync_outbox());
  EXPECT_EQ(s.syncs(), 1u);
  EXPECT_FALSE(s.outbox_unsynced());
}

TEST_F(StoreWrite, TheFirstBranchRecordRaisesTheStoreFormat) {
  MetaStore s = open();
  const NodeId f = *s.create_file(NodeId::ROOT, "f");
  ASSERT_TRUE(s.set_content(f, testing::manifest_of({'A'}), model::WriteState::RecordDurable));
  EXPECT_EQ(meta("store_format"), 1u);
  const FileVersion v = testing::version_of({'B'});
  ASSERT_TRUE(s.commit(R{R::Branch{f, v, model::WriteState::RecordDurable, Base::unknown(), DeviceId::make(), "m", 9}}));
  EXPECT_EQ(meta("store_format"), 2u);
  // The format goes up with the branch but does not come down when the last branch is dropped.
  ASSERT_TRUE(s.drop_branch(f, v.id));
  EXPECT_EQ(meta("store_format"), 2u);
}

TEST_F(StoreWrite, CompactIfLongUsesTheLargerThreshold) {
  MetaStore s = open();
  const NodeId a = *s.mkdir(NodeId::ROOT, "a");
  std::uint32_t mode = 0700;
  auto grow_to = [&](std::uint64_t rows) {
    // The loop waits for rows, so the two modes alternate: setting the mode the folder already has
    // would be no change to log.
    while (*s.log_len() < rows) {
      mode = mode == 0700 ? 0755 : 0700;
      ASSERT_TRUE(s.set_mode(a, mode));
    }
  };
  // Two nodes: the minimum decides.
  grow_to(9);
  // Twice the two nodes is 4, below the given minimum of 10, so nine rows are too few and ten are
  // enough.
  EXPECT_EQ(*s.compact_if_long(10), std::nullopt);
  grow_to(10);
  auto c = s.compact_if_long(10);
  ASSERT_TRUE(c && *c);
  EXPECT_EQ(**c, (Compacted{10, 10, 0}));
  // Seven nodes: twice the node count decides.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(s.mkdir(NodeId::ROOT, "d" + std::to_string(i)));
  grow_to(13);
  // The root, a and five more folders make 7 nodes, so the threshold is the larger of 1 and 14.
  // Thirteen rows stay, fourteen are compacted.
  EXPECT_EQ(*s.compact_if_long(1), std::nullopt);
  grow_to(14);
  c = s.compact_if_long(1);
  ASSERT_TRUE(c && *c);
  EXPECT_EQ((*c)->dropped, 14u);
}

TEST_F(StoreWrite, CompactionWithoutADeviceKeepsNothingAndReopensTheSame) {
  Snapshot before;
  {
    MetaStore s = open();
    const NodeId d = *s.mkdir(NodeId::ROOT, "d");
    ASSERT_TRUE(s.create_symlink(d, "l", "target"));
    auto c = s.compact();
    ASSERT_TRUE(c);
    EXPECT_EQ(*c, (Compacted{2, 2, 0}));
    EXPECT_EQ(s.snapshot_seq(), 2u);
    // Written after the snapshot at 2, this row gets number 3 and stays in the log. The reopened
    // store must join snapshot and log to match.
    ASSERT_TRUE(s.mkdir(d, "after"));
    before = s.mirror().snapshot();
  }
  EXPECT_EQ(meta("snapshot_seq"), 2u);
  MetaStore s = open();
  EXPECT_EQ(s.mirror().snapshot(), before);
  EXPECT_EQ(s.last_seq(), 3u);
}

TEST_F(StoreWrite, CompactionOfASyncingStoreKeepsWhatIsPending) {
  const DeviceId other = DeviceId::make();
  {
    MetaStore s = open(true);
    ASSERT_TRUE(s.mkdir(NodeId::ROOT, "mine"));  // pending as local row 1
  }
  const NodeId pulled = NodeId::make();
  const NodeId dropped = NodeId::make();
  // The rows are put straight into the log while no store is open, so the next open() has to work
  // out from them what is pending.
  put_entry(2, wal::Entry{wal::Entry::Remote{1, other, 1, R{R::CreateFolder{pulled, NodeId::ROOT, "theirs", 1}}}});
  put_entry(3, wal::Entry{wal::Entry::Local{R{R::CreateFolder{dropped, NodeId::ROOT, "gone", 1}}}});
  put_entry(4, wal::Entry{wal::Entry::Dropped{3}});
  Pending pending;
  Snapshot mirror;
  {
    MetaStore s = open(true);
    // Only "mine" counts: row 2 came from another device, and row 4 drops row 3.
    ASSERT_EQ(s.pending().size(), 1u);
    auto c = s.compact();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->snapshot_seq, s.last_seq());
    EXPECT_EQ(c->dropped, 3u);  // the remote row, the dropped local row and its drop
    EXPECT_EQ(c->remaining, 1u);
    pending = s.pending();
    mirror = s.mirror().snapshot();
  }
  auto rows = wal_rows();
  ASSERT_EQ(rows.size(), 1u);
  // Row 1 keeps its number, and the reopened store finds the same pending change through it.
  EXPECT_TRUE(rows.contains(1));
  MetaStore s = open(true);
  EXPECT_EQ(s.pending(), pending);
  EXPECT_EQ(s.mirror().snapshot(), mirror);
}

TEST_F(StoreWrite, DroppingARelaxedStoreMakesItsCommitsDurable) {
  {
    MetaStore s = open();
    s.set_relaxed(true);
    ASSERT_TRUE(s.mkdir(NodeId::ROOT, "kept"));
    EXPECT_TRUE(s.unsynced());
  }
  MetaStore s = open();
  EXPECT_TRUE(*s.mirror().lookup(NodeId::ROOT, "kept"));
}

TEST_F(StoreWrite, EffectsWithoutEntriesAreNumberedWithLastSeq) {
  MetaStore s = open();
  ASSERT_TRUE(s.mkdir(NodeId::ROOT, "a"));
  ASSERT_TRUE(s.mkdir(NodeId::ROOT, "b"));
  VersionEntry e;
  e.file = NodeId::make();
  e.version = testing::version_of({'Z'});
  // With no entries the call takes no number of its own. The two mkdirs used 1 and 2, so the
  // installed version is filed under 2.
  ASSERT_TRUE(s.write_entries({}, {}, {versions::Effect{versions::Effect::Install{e}}}));
  auto row = ledger_row(e.file, e.version.id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->seq, 2u);
}

}  // namespace
}  // namespace vorn::meta

#include <atomic>
#include <thread>

namespace vorn::meta {
namespace {

// The durability operations need only a shared reference: a checkpointer syncing from another
// thread while the writer commits must leave every commit durable in the end and the marks in
// order.
TEST_F(StoreWrite, SyncingBesideTheWriterKeepsTheMarksInOrder) {
  MetaStore s = open();
  s.set_relaxed(true);
  std::atomic<bool> stop{false};
  std::thread checkpointer([&] {
    while (!stop.load()) {
      // The mark is read before the sync, because the writer may commit more while it runs. Only
      // commits up to this value are sure to be covered.
      const std::uint64_t before = s.committed_mark();
      EXPECT_TRUE(s.sync());
      EXPECT_TRUE(s.synced_through(before));
    }
  });
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(s.mkdir(NodeId::ROOT, "d" + std::to_string(i)));
  stop = true;
  checkpointer.join();
  // The checkpointer may have stopped before the last commits, so one more sync covers the rest.
  // It runs after the join, when no other thread touches the store.
  ASSERT_TRUE(s.sync_outbox());
  EXPECT_EQ(s.committed_mark(), 200u);
  EXPECT_FALSE(s.unsynced());
  EXPECT_FALSE(s.outbox_unsynced());
  // How many syncs ran depends on how the threads interleave, so only the lower bound is fixed.
  EXPECT_GE(s.syncs(), 1u);
}

}  // namespace
}  // namespace vorn::meta
