// Device identity: the label, adopting the server's id, branch keeping, the followed incarnation.
#include <gtest/gtest.h>

#include "vorn/meta/testing/store_fixture.h"

namespace vorn::meta {
namespace {

using testing::StoreTest;
using R = WalRecord;
using model::WriteState;

class StoreIdentity : public StoreTest {};

// Giving the same label a second time succeeds. The label is checked in the open store and again
// after a reopen, which shows that it was written to the file.
TEST_F(StoreIdentity, NamingTheDeviceWritesOnceAndIsReadBack) {
  {
    MetaStore s = open(true);
    ASSERT_TRUE(s.name_device("Ada's Mac"));
    EXPECT_EQ(s.device_label(), "Ada's Mac");
    EXPECT_EQ(s.author().who(), "Ada's Mac");
    ASSERT_TRUE(s.name_device("Ada's Mac"));
  }
  MetaStore s = open(true);
  EXPECT_EQ(s.device_label(), "Ada's Mac");
}

// A store that syncs has an id of its own from its first open, and may still exchange it for the
// given one while nothing has been pulled. A store opened without sync has no id to exchange.
TEST_F(StoreIdentity, AdoptingAnIdBeforeAnythingWasPulled) {
  const DeviceId given = DeviceId::make();
  {
    MetaStore plain = open(false);
    auto r = plain.adopt_device(given);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "this store does not sync");
  }
  {
    MetaStore s = open(true);
    ASSERT_TRUE(s.adopt_device(given));
    EXPECT_EQ(s.device(), given);
  }
  MetaStore s = open(true);
  EXPECT_EQ(s.device(), given);
}

TEST_F(StoreIdentity, AStoreThatPulledKeepsItsId) {
  DeviceId mine;
  { mine = *open(true).device(); }
  // A remote cursor above zero is what marks the store as having pulled. It is written straight
  // into the file while no store is open, so the next open reads it.
  put_meta("remote_cursor", 3);
  MetaStore s = open(true);
  // Adopting the id the store already has is accepted even after a pull; a different id is refused
  // and leaves the old one in place.
  ASSERT_TRUE(s.adopt_device(mine));
  const DeviceId other = DeviceId::make();
  auto r = s.adopt_device(other);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "this store has already synced as " + mine.text() + "; it cannot become " + other.text());
  EXPECT_EQ(s.device(), mine);
}

TEST_F(StoreIdentity, SwitchingBranchesOffSettlesPendingBranchesOnce) {
  MetaStore s = open(true);
  const NodeId f = *s.create_file(NodeId::ROOT, "f");
  const VersionId current = *s.set_content(f, testing::manifest_of({'A'}), WriteState::RecordDurable);
  // The result does not echo the setting: it is false here, true below when a pending branch had
  // to be settled, and false again once none is left.
  EXPECT_EQ(*s.set_branches(true), false);
  const FileVersion b = testing::version_of({'B'});
  // The branch is committed directly, based on the current version and under this store's own
  // device, so it waits in the pending list when branches are switched off.
  ASSERT_TRUE(s.commit(R{R::Branch{f, b, WriteState::RecordDurable, Base::version(current), *s.device(), std::nullopt, 9}}));
  auto changed = s.set_branches(false);
  ASSERT_TRUE(changed) << changed.error().text();
  EXPECT_TRUE(*changed);
  // Settling turns the pending Branch record into a SetContent, which makes the branch's version
  // the file's current content.
  EXPECT_NE(s.pending().back().second.as<R::SetContent>(), nullptr);
  EXPECT_EQ((*s.tree().get(f))->content()->version.id, b.id);
  EXPECT_FALSE(*s.set_branches(false));
}

TEST_F(StoreIdentity, WithBranchesOnAStaleWriteIsKeptAsABranch) {
  MetaStore s = open(true);
  ASSERT_TRUE(s.name_device("Ada's Mac"));
  ASSERT_FALSE(*s.set_branches(true));
  const NodeId f = *s.create_file(NodeId::ROOT, "f.txt");
  const VersionId v1 = *s.set_content(f, testing::manifest_of({'A'}), WriteState::RecordDurable);
  ASSERT_TRUE(s.set_content(f, testing::manifest_of({'B'}), WriteState::RecordDurable));
  // The write names v1 as its base although the file has moved on to a second version, which makes
  // it stale.
  auto r = s.set_content_based(f, testing::manifest_of({'C'}), WriteState::RecordDurable, 77, Base::version(v1));
  ASSERT_TRUE(r) << r.error().text();
  // Settled and branched are both true and the node is still f: the bytes stay with the file as a
  // branch, and no copy is made beside it.
  EXPECT_TRUE(r->settled);
  EXPECT_TRUE(r->branched);
  EXPECT_EQ(r->node, f);
  const Node* n = *s.tree().get(f);
  ASSERT_EQ(n->branches.size(), 1u);
  EXPECT_EQ(n->branches[0].version.id, r->version);
  EXPECT_EQ(n->branches[0].who, "Ada's Mac");
  // The version is in the ledger from the start as retired, with Branched as the reason, since it
  // was never the file's current content.
  EXPECT_TRUE(std::holds_alternative<Retired::Branched>(ledger_row(f, r->version)->retired->v));
}

// A store that follows nothing answers with an empty optional and not with an error, so callers
// must tell the two apart.
TEST_F(StoreIdentity, TheFollowedIncarnationIsNoneUntilSet) {
  MetaStore s = open(true);
  EXPECT_EQ(*s.followed_incarnation(), std::nullopt);
  ASSERT_TRUE(s.follow_incarnation("2026-12-31-a"));
  EXPECT_EQ(*s.followed_incarnation(), "2026-12-31-a");
}

}  // namespace
}  // namespace vorn::meta
