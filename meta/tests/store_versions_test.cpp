// Ledger effects: which effects each record makes against the tree before it, and what applying
// them does to the ledger, the chunk counts and the name history.
#include "vorn/meta/store_versions.h"

#include <gtest/gtest.h>

#include "vorn/meta/testing/store_fixture.h"

namespace vorn::meta {
namespace {

using testing::StoreTest;
using testing::version_of;
using versions::Effect;
using R = WalRecord;
using model::WriteState;

// A tree with a folder d and a file f in it, f holding content and two branches.
struct Fixture {
  Tree tree = Tree::make(1);
  NodeId d = NodeId::make();
  NodeId f = NodeId::make();
  // Never given content, so this is the file on which a content write has nothing to retire.
  NodeId empty = NodeId::make();
  FileVersion current = version_of({'A'});
  FileVersion b1 = version_of({'B'});
  FileVersion b2 = version_of({'C'});
  // The records are applied in order and each builds on earlier ones: d has to exist before the
  // files created in it, and f before its content and branches.
  Fixture() {
    // The branches need two devices. Both are made on Base::unknown(), and a newer branch from the
    // same device on the same base replaces the older one, so with a single device b2 would push
    // out b1 and f would hold one branch.
    const DeviceId dev1 = DeviceId::make(), dev2 = DeviceId::make();
    for (const R& r : {R{R::CreateFolder{d, NodeId::ROOT, "d", 2}}, R{R::CreateFile{f, d, "f.txt", 3}},
                       R{R::CreateFile{empty, d, "e", 3}},
                       R{R::SetContent{f, current, WriteState::ContentDurable, 4, Base::unknown()}},
                       R{R::Branch{f, b1, WriteState::RecordDurable, Base::unknown(), dev1, std::nullopt, 5}},
                       R{R::Branch{f, b2, WriteState::RecordDurable, Base::unknown(), dev2, std::nullopt, 6}}}) {
      auto a = tree.apply(r);
      // A non-fatal check, because ASSERT_ macros return and cannot be used in a constructor. A
      // refused record is reported and the loop goes on.
      EXPECT_TRUE(a) << a.error().text();
    }
  }
};

TEST(LedgerEffects, NameEffectsByKind) {
  Fixture fx;
  const NodeId n = NodeId::make();
  struct Case {
    R record;
    std::vector<Effect> want;
  };
  // No case is applied, so every record is judged against the same tree and n stays absent
  // throughout, which is why renaming it yields nothing. A rename carries no kind, so the Folder
  // expected for d has to come from the tree.
  const Case cases[] = {
      {R{R::CreateFolder{n, fx.d, "x", 9}}, {{Effect::Name{n, 9, NameRow{fx.d, "x", NameKind::Folder, true}}}}},
      {R{R::CreateFile{n, fx.d, "x", 9}}, {{Effect::Name{n, 9, NameRow{fx.d, "x", NameKind::File, true}}}}},
      {R{R::CreateSymlink{n, fx.d, "x", "t", 9}}, {{Effect::Name{n, 9, NameRow{fx.d, "x", NameKind::Symlink, true}}}}},
      {R{R::Rename{fx.d, NodeId::ROOT, "y", 9}}, {{Effect::Name{fx.d, 9, NameRow{NodeId::ROOT, "y", NameKind::Folder, true}}}}},
      {R{R::Rename{n, NodeId::ROOT, "y", 9}}, {}},  // not in the tree
      {R{R::SetMode{fx.f, 0600, 9}}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(versions::name_effects(fx.tree, c.record), c.want) << c.record.kind_name();
  // A create yields exactly its name row and nothing more.
  EXPECT_EQ(versions::effects(fx.tree, cases[1].record), cases[1].want);
}

TEST(LedgerEffects, ContentRecords) {
  Fixture fx;
  const FileVersion v = version_of({'D'});
  // On a file without content: only the install.
  auto first = versions::effects(fx.tree, R{R::SetContent{fx.empty, v, WriteState::RecordDurable, 9, Base::unknown()}});
  ASSERT_EQ(first.size(), 1u);
  const auto* install = std::get_if<Effect::Install>(&first[0].v);
  ASSERT_NE(install, nullptr);
  // The record carries only the file's id. The name and parent in the ledger entry are looked up
  // in the tree, here "e" under d.
  EXPECT_EQ(install->entry.name, "e");
  EXPECT_EQ(install->entry.parent, fx.d);
  EXPECT_EQ(install->entry.installed_ms, 9u);
  EXPECT_FALSE(install->entry.retired);
  // On a file with content: retire the old, then install.
  auto next = versions::effects(fx.tree, R{R::SetContent{fx.f, v, WriteState::RecordDurable, 9, Base::unknown()}});
  // Two effects and no more: f's branches b1 and b2 are left alone by a content write. The retire
  // time is the new record's 9, not the 4 at which the old content was set.
  ASSERT_EQ(next.size(), 2u);
  EXPECT_EQ(next[0], (Effect{Effect::Retire{fx.f, fx.current.id, Retired{Retired::Superseded{9}}}}));
  // For a node the tree does not hold: nothing.
  EXPECT_TRUE(versions::effects(fx.tree, R{R::SetContent{NodeId::make(), v, WriteState::RecordDurable, 9, Base::unknown()}})
                  .empty());
  // A branch installs as branched; dropping it supersedes.
  auto br = versions::effects(fx.tree, R{R::Branch{fx.f, v, WriteState::RecordDurable, Base::unknown(), DeviceId::make(), "w", 9}});
  ASSERT_EQ(br.size(), 1u);
  // A branch's row is retired from the moment it is installed, so it never counts as the current
  // version, and f's content needs no retire effect.
  EXPECT_EQ(std::get<Effect::Install>(br[0].v).entry.retired, (Retired{Retired::Branched{9}}));
  // v was never applied to the tree, yet the drop still yields its retire. The effect is made from
  // the record alone, and applying it to a ledger without that row changes nothing.
  EXPECT_EQ(versions::effects(fx.tree, R{R::DropBranch{fx.f, v.id, 10}}),
            (versions::Effects{{Effect::Retire{fx.f, v.id, Retired{Retired::Superseded{10}}}}}));
  EXPECT_EQ(versions::effects(fx.tree, R{R::SetContentState{fx.f, v.id, WriteState::ContentFailed, 10}}),
            (versions::Effects{{Effect::ContentFailed{fx.f, v.id, true}}}));
  // A restore installs without looking at its state.
  const NodeId r = NodeId::make();
  auto rs = versions::effects(fx.tree, R{R::Restore{r, fx.d, "r", v, WriteState::ContentFailed, 11, {}}});
  // The install is the second effect. The size is asserted first because indexing past the end
  // would be undefined.
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_FALSE(std::get<Effect::Install>(rs[1].v).entry.content_failed);
}

TEST(LedgerEffects, UnlinkRetiresContentAndEveryBranch) {
  Fixture fx;
  auto e = versions::effects(fx.tree, R{R::Unlink{fx.f, 20}});
  const Retired why{Retired::Unlinked{20, fx.d, "f.txt"}};
  // The name row has alive set to false but keeps the parent and name f had, since the tree no
  // longer holds them once the unlink is applied. Order matters in the comparison: name, content,
  // then branches in the order they were made.
  const versions::Effects want = {{Effect::Name{fx.f, 20, NameRow{fx.d, "f.txt", NameKind::File, false}}},
                                  {Effect::Retire{fx.f, fx.current.id, why}},
                                  {Effect::Retire{fx.f, fx.b1.id, why}},
                                  {Effect::Retire{fx.f, fx.b2.id, why}}};
  EXPECT_EQ(e, want);
}

// ---- Applying effects ----------------------------------------------------------------------------

class LedgerApply : public StoreTest {};

TEST_F(LedgerApply, NameRowsAreNumberedFromOne) {
  MetaStore s = open();
  const versions::Effects two = {{Effect::Name{NodeId::make(), 5, NameRow{}}}, {Effect::Name{NodeId::make(), 5, NameRow{}}}};
  // A store that has no counter yet counts as 0, so the check below would then expect 2.
  const auto before = meta("names_seq").value_or(0);
  ASSERT_TRUE(s.write_entries({}, {}, two));
  EXPECT_EQ(meta("names_seq"), before + 2);
}

TEST_F(LedgerApply, InstallCountsEveryChunkReferenceOnce) {
  MetaStore s = open();
  VersionEntry e;
  e.file = NodeId::make();
  e.version = version_of({'A', 'B', 'A'});
  ASSERT_TRUE(s.write_entries({}, {}, {{Effect::Install{e}}}));
  // References are counted, not distinct chunks: A stands twice in the list and gives 2, B once
  // and gives 1.
  EXPECT_EQ(ref_row('A')->count, 2u);
  EXPECT_EQ(ref_row('B')->count, 1u);
  // Installing the same row again counts nothing.
  ASSERT_TRUE(s.write_entries({}, {}, {{Effect::Install{e}}}));
  // Counting the second install too would have made this 4.
  EXPECT_EQ(ref_row('A')->count, 2u);
}

TEST_F(LedgerApply, AChunkAtZeroComesBackToOne) {
  MetaStore s = open();
  {
    auto db = raw();
    auto t = db.write(kv::Durability::Durable);
    // The row is written directly under the chunk's path, as if its last reference had gone at
    // 1234, so no install and sweep are needed to reach zero.
    const RefRow zero{model::HashAlgorithm::Sha256, testing::chunk('Q'), 0, 1234};
    ASSERT_TRUE(testing::raw_refs.put(*t, model::ShardKey{model::HashAlgorithm::Sha256, testing::chunk('Q')}.path(),
                                      store::encode_cbor(zero)));
    ASSERT_TRUE(t->commit());
  }
  VersionEntry e;
  e.file = NodeId::make();
  e.version = version_of({'Q'});
  ASSERT_TRUE(s.write_entries({}, {}, {{Effect::Install{e}}}));
  // The count goes from 0 to 1 and the zero mark is cleared. Sweeping measures its holding time
  // from that mark, so a chunk in use must not carry one.
  EXPECT_EQ(ref_row('Q'), (RefRow{model::HashAlgorithm::Sha256, testing::chunk('Q'), 1, std::nullopt}));
}

TEST_F(LedgerApply, ReinstallingAnUnlinkedRowMakesItCurrentAndKeepsItsHistory) {
  MetaStore s = open();
  // This record and "pad2" move last_seq between the two installs, so the row's seq shows which
  // install set it.
  ASSERT_TRUE(s.mkdir(NodeId::ROOT, "pad"));  // last_seq 1
  VersionEntry e;
  e.file = NodeId::make();
  e.version = version_of({'A'});
  e.installed_ms = 50;
  ASSERT_TRUE(s.write_entries({}, {}, {{Effect::Install{e}}}));
  ASSERT_TRUE(s.write_entries({}, {}, {{Effect::Retire{e.file, e.version.id, Retired{Retired::Unlinked{60, NodeId::ROOT, "x"}}}}}));
  // A superseded reason is never overwritten by a later retire.
  ASSERT_TRUE(s.write_entries({}, {}, {{Effect::Retire{e.file, e.version.id, Retired{Retired::Superseded{70}}}}}));
  // The first retire stands, with its time 60, and the one at 70 leaves no trace.
  EXPECT_EQ(ledger_row(e.file, e.version.id)->retired, (Retired{Retired::Unlinked{60, NodeId::ROOT, "x"}}));
  ASSERT_TRUE(s.mkdir(NodeId::ROOT, "pad2"));  // last_seq 2
  VersionEntry again = e;
  again.installed_ms = 999;
  ASSERT_TRUE(s.write_entries({}, {}, {{Effect::Install{again}}}));
  auto row = ledger_row(e.file, e.version.id);
  EXPECT_FALSE(row->retired);
  // The first install time stays and 999 is dropped, while seq moves from 1 to 2, the last_seq at
  // the reinstall.
  EXPECT_EQ(row->installed_ms, 50u);
  EXPECT_EQ(row->seq, 2u);
  // Retiring does not release chunks; that happens when a sweep forgets the row. The reference
  // from the first install is still counted, so the reinstall must not add another.
  EXPECT_EQ(ref_row('A')->count, 1u);
}

TEST_F(LedgerApply, EffectsOnMissingRowsChangeNothing) {
  MetaStore s = open();
  const NodeId f = NodeId::make();
  const VersionId v = VersionId::make();
  // The write succeeds even though neither effect finds a row, and it must not create one.
  ASSERT_TRUE(s.write_entries({}, {}, {{Effect::Retire{f, v, Retired{Retired::Superseded{1}}}}, {Effect::ContentFailed{f, v, true}}}));
  EXPECT_FALSE(ledger_row(f, v));
}

TEST_F(LedgerApply, LocalChangesKeepTheLedgerInStep) {
  MetaStore s = open(true);
  const NodeId f = *s.create_file(NodeId::ROOT, "a.txt");
  const VersionId v1 = *s.set_content(f, testing::manifest_of({'A'}), WriteState::RecordDurable);
  const VersionId v2 = *s.set_content(f, testing::manifest_of({'B'}), WriteState::RecordDurable);
  ASSERT_TRUE(s.set_content_state(f, v2, WriteState::ContentFailed));
  EXPECT_TRUE(std::holds_alternative<Retired::Superseded>(ledger_row(f, v1)->retired->v));
  auto row = ledger_row(f, v2);
  EXPECT_FALSE(row->retired);
  EXPECT_TRUE(row->content_failed);
  EXPECT_EQ(row->by, s.device());
  // The create is record 1, v1 is 2 and v2 is 3. The later state change sets content_failed but
  // leaves the row's seq alone.
  EXPECT_EQ(row->seq, 3u);
  ASSERT_TRUE(s.unlink(f));
  EXPECT_TRUE(std::holds_alternative<Retired::Unlinked>(ledger_row(f, v2)->retired->v));
  // The unlink retires only what the tree still held, which is v2. v1 had already left it and
  // keeps its own reason.
  EXPECT_TRUE(std::holds_alternative<Retired::Superseded>(ledger_row(f, v1)->retired->v));
  auto names = name_rows();
  // At least the create's row and the unlink's row; the last one must be the unlink's, no longer
  // alive.
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names.back().second, (NameRow{NodeId::ROOT, "a.txt", NameKind::File, false}));
}

}  // namespace
}  // namespace vorn::meta
