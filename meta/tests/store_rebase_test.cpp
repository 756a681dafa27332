// The ledger effects of settling pending records, and the settled pending list.
#include <gtest/gtest.h>

#include "vorn/meta/testing/store_fixture.h"

namespace vorn::meta {
namespace {

using testing::version_of;
using versions::Effect;
using R = WalRecord;
using rebase::Outcome;
using model::WriteState;

constexpr std::uint64_t now = 900;

Effect retire(const NodeId& f, const VersionId& v, Retired why) { return {Effect::Retire{f, v, std::move(why)}}; }
Retired superseded() { return {Retired::Superseded{now}}; }

// A rebuilt tree: folder d with file f (content `current`, one branch `kept`).
struct Rebuilt {
  Tree tree = Tree::make(1);
  NodeId d = NodeId::make();
  NodeId f = NodeId::make();
  FileVersion current = version_of({'A'});
  FileVersion kept = version_of({'B'});
  Rebuilt() {
    for (const R& r : {R{R::CreateFolder{d, NodeId::ROOT, "d", 2}}, R{R::CreateFile{f, d, "f.txt", 3}},
                       R{R::SetContent{f, current, WriteState::ContentDurable, 4, Base::unknown()}},
                       R{R::Branch{f, kept, WriteState::RecordDurable, Base::unknown(), DeviceId::make(), "x", 5}}})
      EXPECT_TRUE(tree.apply(r));
  }
};

versions::Effects effects_of(const Rebuilt& t, const R& pending, const Outcome& o) {
  const std::vector<std::pair<std::uint64_t, R>> p = {{7, pending}};
  const std::vector<std::pair<std::uint64_t, Outcome>> os = {{7, o}};
  return MetaStore::rebase_effects(p, os, t.tree, now);
}

const TreeError some_error{TreeError::NotFound{NodeId{}}};

TEST(RebaseEffects, DroppedCreatesLeaveARemovalInTheNameHistory) {
  Rebuilt t;
  const NodeId gone = NodeId::make();
  EXPECT_EQ(effects_of(t, R{R::CreateSymlink{gone, t.d, "l", "target", 3}}, Outcome::drop(some_error)),
            (versions::Effects{{Effect::Name{gone, now, NameRow{t.d, "l", NameKind::Symlink, false}}}}));
  // A create whose node the rebuilt tree holds anyway leaves no removal.
  EXPECT_TRUE(effects_of(t, R{R::CreateFolder{t.d, NodeId::ROOT, "d", 3}}, Outcome::drop(some_error)).empty());
}

TEST(RebaseEffects, AReplacementWritesItsNameRow) {
  Rebuilt t;
  const R moved{R::Rename{t.f, NodeId::ROOT, "f (conflict from x).txt", 8}};
  EXPECT_EQ(effects_of(t, R{R::Rename{t.f, NodeId::ROOT, "f.txt", 8}}, Outcome::replace(moved)),
            (versions::Effects{{Effect::Name{t.f, 8, NameRow{NodeId::ROOT, "f (conflict from x).txt", NameKind::File, true}}}}));
}

TEST(RebaseEffects, DroppedContentIsRetiredAsBranchedOrDropped) {
  Rebuilt t;
  const FileVersion lost = version_of({'C'});
  // The version stands as a branch of the file: branched.
  EXPECT_EQ(effects_of(t, R{R::SetContent{t.f, t.kept, WriteState::RecordDurable, 8, Base::unknown()}},
                       Outcome::drop(some_error)),
            (versions::Effects{retire(t.f, t.kept.id, Retired{Retired::Branched{now}})}));
  // Nowhere in the tree: dropped.
  EXPECT_EQ(effects_of(t, R{R::SetContent{t.f, lost, WriteState::RecordDurable, 8, Base::unknown()}},
                       Outcome::drop(some_error)),
            (versions::Effects{retire(t.f, lost.id, Retired{Retired::Dropped{now}})}));
  // The file's current content: nothing to retire.
  EXPECT_TRUE(effects_of(t, R{R::SetContent{t.f, t.current, WriteState::RecordDurable, 8, Base::unknown()}},
                         Outcome::drop(some_error))
                  .empty());
  // A dropped restore of a node that is not there at all.
  const NodeId r = NodeId::make();
  auto e = effects_of(t, R{R::Restore{r, t.d, "r", lost, WriteState::RecordDurable, 8, {}}}, Outcome::drop(some_error));
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[1], retire(r, lost.id, Retired{Retired::Dropped{now}}));
}

TEST(RebaseEffects, RewrittenContentMovesItsLedgerRow) {
  Rebuilt t;
  const FileVersion v = version_of({'D'});
  const R write{R::SetContent{t.f, v, WriteState::RecordDurable, 8, Base::version(t.kept.id)}};
  // Into a branch of the same file and version: branched.
  EXPECT_EQ(effects_of(t, write,
                       Outcome::replace(R{R::Branch{t.f, v, WriteState::RecordDurable, Base::version(t.kept.id),
                                                    DeviceId::make(), "me", 8}})),
            (versions::Effects{retire(t.f, v.id, Retired{Retired::Branched{now}})}));
  // Into a conflicted copy: the old row superseded, a new row for the copy.
  const NodeId copy = rebase::conflict_id(t.f, v.id);
  auto e = effects_of(t, write, Outcome::replace(R{R::Restore{copy, t.d, "f (conflicted copy).txt", v, WriteState::RecordDurable, 8, {}}}));
  ASSERT_EQ(e.size(), 3u);  // the copy's name row, then the two ledger effects
  EXPECT_EQ(e[1], retire(t.f, v.id, superseded()));
  const auto& installed = std::get<Effect::Install>(e[2].v).entry;
  EXPECT_EQ(installed.file, copy);
  EXPECT_EQ(installed.name, "f (conflicted copy).txt");
  EXPECT_EQ(installed.installed_ms, 8u);
  // Into a write to another file that the tree holds: both bases superseded, the new file installed.
  e = effects_of(t, write, Outcome::replace(R{R::SetContent{t.d, v, WriteState::RecordDurable, 8, Base::unknown()}}));
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0], retire(t.f, v.id, superseded()));
  EXPECT_EQ(e[1], retire(t.d, t.kept.id, superseded()));
  EXPECT_EQ(std::get<Effect::Install>(e[2].v).entry.file, t.d);
}

TEST(RebaseEffects, ABranchWrittenAsContentSupersedesItsBase) {
  Rebuilt t;
  const FileVersion v = version_of({'E'});
  const R branch{R::Branch{t.f, v, WriteState::RecordDurable, Base::version(t.current.id), DeviceId::make(), "me", 8}};
  auto e = effects_of(t, branch, Outcome::replace(R{R::SetContent{t.f, v, WriteState::RecordDurable, 8, Base::version(t.current.id)}}));
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0], retire(t.f, t.current.id, superseded()));
  const auto& installed = std::get<Effect::Install>(e[1].v).entry;
  EXPECT_EQ(installed.name, "f.txt");
  EXPECT_EQ(installed.parent, t.d);
  EXPECT_FALSE(installed.retired);
  // Kept or dropped branch records add nothing.
  EXPECT_TRUE(effects_of(t, branch, Outcome::keep()).empty());
  EXPECT_TRUE(effects_of(t, branch, Outcome::drop(some_error)).empty());
}

class StoreRebase : public testing::StoreTest {};

TEST_F(StoreRebase, RebasingWithoutADeviceIsRefused) {
  MetaStore s = open();
  auto r = s.rebase_pending(s.mirror());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "this store does not sync");
}

TEST_F(StoreRebase, KeepingEverythingWritesNothingButSetsTheView) {
  MetaStore s = open(true);
  ASSERT_TRUE(s.mkdir(NodeId::ROOT, "a"));
  const auto rows = wal_rows().size();
  auto r = s.rebase_pending(s.mirror());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kept, 1u);
  EXPECT_EQ(wal_rows().size(), rows);
  EXPECT_TRUE(*s.view()->lookup(NodeId::ROOT, "a"));
}

TEST_F(StoreRebase, DroppedRecordsLeaveThePendingList) {
  { MetaStore s = open(true); }
  const NodeId a = NodeId::make();
  put_entry(1, wal::Entry{wal::Entry::Local{R{R::CreateFolder{a, NodeId::ROOT, "a", 1}}}});
  // A second create of the same id cannot be settled: dropped at open, with a `dropped` row.
  put_entry(2, wal::Entry{wal::Entry::Local{R{R::CreateFolder{a, NodeId::ROOT, "b", 1}}}});
  MetaStore s = open(true);
  ASSERT_EQ(s.pending().size(), 1u);
  EXPECT_EQ(s.pending()[0].first, 1u);
  const auto rows = wal_rows();
  ASSERT_TRUE(rows.contains(3));
  EXPECT_EQ(std::get<wal::Entry::Dropped>(rows.at(3).v).local_seq, 2u);
  // Reopening finds the same list and writes nothing more.
  MetaStore again = open(true);
  EXPECT_EQ(again.pending(), s.pending());
  EXPECT_EQ(wal_rows().size(), rows.size());
}

}  // namespace
}  // namespace vorn::meta
