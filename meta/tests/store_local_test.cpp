// Local mutations: the commit path, numbering, content writes against a base, branches, free
// names and the reservation of local sequence numbers.
#include <gtest/gtest.h>

#include "vorn/meta/testing/store_fixture.h"

namespace vorn::meta {
namespace {

using testing::StoreTest;
using testing::manifest_of;
using testing::version_of;
using R = WalRecord;
using model::WriteState;

class StoreLocal : public StoreTest {};

// Setting the mode that is already there succeeds but takes no number. The two rows are the mkdir
// and the first set_mode.
TEST_F(StoreLocal, ARecordThatChangesNothingIsNotLogged) {
  MetaStore s = open();
  const NodeId d = *s.mkdir(NodeId::ROOT, "d");
  ASSERT_TRUE(s.set_mode(d, 0700));
  const auto seq = s.last_seq();
  ASSERT_TRUE(s.set_mode(d, 0700));
  EXPECT_EQ(s.last_seq(), seq);
  EXPECT_EQ(wal_rows().size(), 2u);
}

// The tree's refusal comes before anything is logged, so the failed mkdir leaves neither a row nor
// a gap in the numbers.
TEST_F(StoreLocal, ARefusedRecordLogsNothing) {
  MetaStore s = open();
  ASSERT_TRUE(s.mkdir(NodeId::ROOT, "d"));
  auto again = s.mkdir(NodeId::ROOT, "d");
  ASSERT_FALSE(again);
  ASSERT_NE(again.error().tree_error(), nullptr);
  EXPECT_TRUE(std::holds_alternative<TreeError::NameTaken>(again.error().tree_error()->v));
  EXPECT_EQ(s.last_seq(), 1u);
  EXPECT_EQ(wal_rows().size(), 1u);
}

// With a device, a local record goes to the log, the pending list and the view, while the mirror
// stays as it was.
TEST_F(StoreLocal, CommitsAreNumberedInOrderAndKeptPendingWithAView) {
  MetaStore s = open(true);
  ASSERT_TRUE(s.view());
  const NodeId a = *s.mkdir(NodeId::ROOT, "a");
  ASSERT_TRUE(s.create_file(a, "b"));
  ASSERT_EQ(s.pending().size(), 2u);
  EXPECT_EQ(s.pending()[0].first, 1u);
  EXPECT_EQ(s.pending()[1].first, 2u);
  EXPECT_EQ(s.pending()[1].second.kind_name(), "create-file");
  EXPECT_TRUE(*s.view()->lookup(a, "b"));
  // The mirror holds only what the server ordered.
  EXPECT_FALSE(*s.mirror().lookup(NodeId::ROOT, "a"));
}

// Writing the same bytes twice still gives two versions, so a version id stands for a write and
// not for its content.
TEST_F(StoreLocal, SetContentMintsAFreshVersionWithoutABase) {
  MetaStore s = open();
  const NodeId f = *s.create_file(NodeId::ROOT, "f");
  const VersionId v1 = *s.set_content(f, manifest_of({'A'}), WriteState::RecordDurable);
  const VersionId v2 = *s.set_content(f, manifest_of({'A'}), WriteState::RecordDurable);
  EXPECT_NE(v1, v2);
  // Rows are keyed by sequence number: 1 is the create, 2 the first write and 3 the second, which
  // is the one examined here.
  const auto rows = wal_rows();
  const auto& logged = std::get<wal::Entry::Local>(rows.at(3).v).record;
  ASSERT_NE(logged.as<R::SetContent>(), nullptr);
  // A write without a stated base is logged with an unknown base and not with the current version,
  // so the log does not claim what the writer had seen.
  EXPECT_TRUE(logged.as<R::SetContent>()->base.is_unknown());
  EXPECT_EQ(logged.as<R::SetContent>()->version.committed_ms, clock_);
}

// Follows three writes: one on an empty file, one on the version before it, and one on a base that
// is no longer current. The first two are logged as asked; the third is settled as a copy.
TEST_F(StoreLocal, SetContentBasedLogsAsAskedOrSettles) {
  MetaStore s = open(true);
  const NodeId f = *s.create_file(NodeId::ROOT, "report.txt");
  auto first = s.set_content_based(f, manifest_of({'A'}), WriteState::RecordDurable, 500, Base::empty());
  ASSERT_TRUE(first) << first.error().text();
  // The version is taken from the result itself, so this compares the other three fields: not
  // settled, not branched, and still on f.
  EXPECT_EQ(*first, (Recorded{false, false, f, first->version}));
  auto second = s.set_content_based(f, manifest_of({'B'}), WriteState::RecordDurable, 600, Base::version(first->version));
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->settled);
  // A write begun from the first version, after the second: a conflicted copy beside the file.
  auto stale = s.set_content_based(f, manifest_of({'C'}), WriteState::RecordDurable, 700, Base::version(first->version));
  ASSERT_TRUE(stale) << stale.error().text();
  EXPECT_TRUE(stale->settled);
  EXPECT_FALSE(stale->branched);
  EXPECT_NE(stale->node, f);
  // The copy's node id is derived from the file's id and the new version's id, so the same
  // conflict yields the same node wherever it is worked out.
  EXPECT_EQ(stale->node, rebase::conflict_id(f, stale->version));
  const Node* copy = *s.tree().get(stale->node);
  EXPECT_TRUE(copy->name.starts_with("report (conflicted copy ")) << copy->name;
  EXPECT_EQ(copy->content()->version.id, stale->version);
  // Any other refusal is returned as it is.
  auto missing = s.set_content_based(NodeId::make(), manifest_of({'D'}), WriteState::RecordDurable, 800, Base::empty());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(std::holds_alternative<TreeError::NotFound>(missing.error().tree_error()->v));
}

// Gives the branch tests a file that already holds a current version and one branch made by
// another device.
class StoreBranches : public StoreLocal {
 protected:
  // Fills the members that the tests read afterwards. It returns void because the ASSERT macros
  // need that; a failure in here ends this function but not the test that called it.
  void make(MetaStore& s, std::optional<std::string> who) {
    f = *s.create_file(NodeId::ROOT, "plan.txt");
    ASSERT_TRUE(s.set_xattr(f, "user.colour", std::vector<std::uint8_t>{'r'}));
    current = *s.set_content(f, manifest_of({'A'}), WriteState::ContentDurable);
    branch = version_of({'B'});
    // The time is three days of 86400000 ms after the epoch, which is why the names below carry
    // the date 1970-01-04.
    ASSERT_TRUE(s.commit(R{R::Branch{f, branch, WriteState::ContentDurable, Base::version(current), other, who, 86400000 * 3}}));
  }
  NodeId f;
  VersionId current;
  FileVersion branch;
  // Its first twelve hex digits without the dash, abcdef012345, are what the names fall back on
  // when there is no usable label.
  DeviceId other = *DeviceId::parse("abcdef01-2345-6789-abcd-ef0123456789");
};

// Keeping a branch has to change four things together: the content, the branch list, the log and
// the ledger rows of both versions.
TEST_F(StoreBranches, KeepingABranchMakesItCurrent) {
  MetaStore s = open();
  make(s, "Mac");
  ASSERT_TRUE(s.keep_branch(f, branch.id));
  const Node* n = *s.tree().get(f);
  EXPECT_EQ(n->content()->version.id, branch.id);
  EXPECT_TRUE(n->branches.empty());
  const auto rows = wal_rows();
  const auto& logged = std::get<wal::Entry::Local>(rows.at(s.last_seq()).v).record;
  // The keep is logged as an ordinary SetContent whose base is the version it replaces, so replay
  // needs no record kind of its own for it.
  EXPECT_EQ(logged.as<R::SetContent>()->base, Base::version(current));
  // The two ledger rows change places: the branch's version is no longer retired, and the version
  // that was current is now retired as superseded.
  EXPECT_FALSE(ledger_row(f, branch.id)->retired);
  EXPECT_TRUE(std::holds_alternative<Retired::Superseded>(ledger_row(f, current)->retired->v));
  EXPECT_EQ(ref_row('B')->count, 1u);  // counted once, when the branch was installed
}

// The three branch operations must look up the file and the branch before they log. The last call
// uses a real version id with an unknown file, so the file is checked as well.
TEST_F(StoreBranches, BranchOperationsOnAMissingVersionLogNothing) {
  MetaStore s = open();
  make(s, "Mac");
  const auto seq = s.last_seq();
  const VersionId nope = VersionId::make();
  auto k = s.keep_branch(f, nope);
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().text(), f.text() + " has no version " + nope.text());
  EXPECT_FALSE(s.drop_branch(f, nope));
  EXPECT_FALSE(s.branch_beside(NodeId::make(), branch.id));
  EXPECT_EQ(s.last_seq(), seq);
}

TEST_F(StoreBranches, BranchBesideMakesANamedCopy) {
  MetaStore s = open();
  // Without a label the copy is named after the other device's short id.
  make(s, std::nullopt);
  auto made = s.branch_beside(f, branch.id);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(made->second, "plan (from abcdef012345 1970-01-04).txt");
  const Node* copy = *s.tree().get(made->first);
  EXPECT_EQ(copy->content()->version.id, branch.id);
  // The copy takes over the file's extended attributes as well as the branch's content, and the
  // branch then leaves the original file.
  EXPECT_EQ(copy->xattrs, (*s.tree().get(f))->xattrs);
  EXPECT_TRUE((*s.tree().get(f))->branches.empty());
  // The same again finds the name taken and picks a free one.
  const VersionId cur2 = (*s.tree().get(f))->content()->version.id;
  const FileVersion again = version_of({'C'});
  // Same device and same day as the first branch, so the name it would get is the one the first
  // copy already holds.
  ASSERT_TRUE(s.commit(R{R::Branch{f, again, WriteState::ContentDurable, Base::version(cur2), other, std::nullopt, 86400000 * 3}}));
  auto second = s.branch_beside(f, again.id);
  ASSERT_TRUE(second);
  EXPECT_NE(second->second, made->second);
}

// The label comes from another device, so it is cleaned before it becomes part of a file name.
TEST_F(StoreBranches, AHostileLabelStillGivesAValidName) {
  struct Case {
    std::string label;
    std::string want;
  };
  // In turn: slash and colon become dashes, a NUL is dropped, a long label is cut to 40
  // characters, and one of blanks alone gives way to the device's short id. The explicit length 8
  // keeps the characters after the NUL in the string.
  const Case cases[] = {
      {"a/b:c", "plan (from a-b-c 1970-01-04).txt"},
      {std::string("nul\0here", 8), "plan (from nulhere 1970-01-04).txt"},
      {std::string(300, 'x'), "plan (from " + std::string(40, 'x') + " 1970-01-04).txt"},
      {"  \t ", "plan (from abcdef012345 1970-01-04).txt"},
  };
  for (const Case& c : cases) {
    // Each case needs an empty root, because make() creates plan.txt there and a second one would
    // be refused as a taken name. The store of the previous round is already closed, since it
    // lives inside the loop body.
    TearDown();
    SetUp();
    MetaStore s = open();
    make(s, c.label);
    auto made = s.branch_beside(f, branch.id);
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_EQ(made->second, c.want);
  }
}

TEST_F(StoreLocal, FreeNameFindsTheFirstUnusedVariant) {
  MetaStore s = open();
  const NodeId a = *s.create_file(NodeId::ROOT, "a.txt");
  EXPECT_EQ(s.free_name(NodeId::ROOT, "b.txt"), "b.txt");
  // The third argument names a node whose own hold on the name does not count, so a file can keep
  // the name it already has.
  EXPECT_EQ(s.free_name(NodeId::ROOT, "a.txt", a), "a.txt");
  // A folder that does not exist holds no names, so the wanted name comes back unchanged and not
  // as an error.
  EXPECT_EQ(s.free_name(NodeId::make(), "a.txt"), "a.txt");
  // The number goes before the extension and starts at 2; once "a (2).txt" exists as well, the
  // search goes on to 3.
  EXPECT_EQ(s.free_name(NodeId::ROOT, "a.txt"), "a (2).txt");
  ASSERT_TRUE(s.create_file(NodeId::ROOT, "a (2).txt"));
  EXPECT_EQ(s.free_name(NodeId::ROOT, "a.txt"), "a (3).txt");
}

// A store with a device puts its short id into the name instead of a bare number, so two devices
// that meet the same clash do not pick the same name.
TEST_F(StoreLocal, FreeNameWithADeviceUsesConflictNames) {
  MetaStore s = open(true);
  ASSERT_TRUE(s.create_file(NodeId::ROOT, "a.txt"));
  const std::string who = s.device()->short_form();
  EXPECT_EQ(s.free_name(NodeId::ROOT, "a.txt"), "a (conflict from " + who + ").txt");
}

// ---- Reserving local sequence numbers ------------------------------------------------------------

TEST_F(StoreLocal, ReservingBelowLastSeqWritesNothing) {
  MetaStore s = open();
  ASSERT_TRUE(s.mkdir(NodeId::ROOT, "a"));
  // Number 1 is already used and nothing is pending, so the next record gets 2 in any case and no
  // floor has to be stored.
  ASSERT_TRUE(s.reserve_local_seq_through(1));
  EXPECT_EQ(meta("local_floor"), std::nullopt);
}

// The floor lifts last_seq to 10 without adding a row, and the next record takes 11.
TEST_F(StoreLocal, ReservingAboveLastSeqRaisesTheFloor) {
  MetaStore s = open(true);
  ASSERT_TRUE(s.reserve_local_seq_through(10));
  EXPECT_EQ(meta("local_floor"), 10u);
  EXPECT_EQ(s.last_seq(), 10u);
  ASSERT_TRUE(s.mkdir(NodeId::ROOT, "a"));
  EXPECT_EQ(s.pending().back().first, 11u);
}

// Only record 5 lies within the reserved range, but 12 must move too: were 5 alone given number
// 13, "five" would come after "twelve" and the order of the local changes would be lost.
TEST_F(StoreLocal, ReservingOverPendingRecordsRenumbersThemAll) {
  { MetaStore s = open(true); }
  const R first{R::CreateFolder{NodeId::make(), NodeId::ROOT, "five", 1}};
  const R second{R::CreateFolder{NodeId::make(), NodeId::ROOT, "twelve", 1}};
  put_entry(5, wal::Entry{wal::Entry::Local{first}});
  put_entry(12, wal::Entry{wal::Entry::Local{second}});
  MetaStore s = open(true);
  ASSERT_EQ(s.last_seq(), 12u);
  ASSERT_EQ(s.pending().size(), 2u);
  ASSERT_TRUE(s.reserve_local_seq_through(10));
  // Each moved record takes two rows above the old last number 12: the record under its new
  // number, then a Dropped for the old one. So 5 becomes 13 with its drop at 14, and 12 becomes 15
  // with its drop at 16.
  auto rows = wal_rows();
  EXPECT_EQ(std::get<wal::Entry::Local>(rows.at(13).v).record, first);
  EXPECT_EQ(std::get<wal::Entry::Dropped>(rows.at(14).v).local_seq, 5u);
  EXPECT_EQ(std::get<wal::Entry::Local>(rows.at(15).v).record, second);
  EXPECT_EQ(std::get<wal::Entry::Dropped>(rows.at(16).v).local_seq, 12u);
  // The floor is the number asked for, not the last one written; last_seq is 16 because of the
  // rows.
  EXPECT_EQ(meta("local_floor"), 10u);
  EXPECT_EQ(s.pending()[0].first, 13u);
  EXPECT_EQ(s.pending()[1].first, 15u);
  EXPECT_EQ(s.last_seq(), 16u);
}

// A pending record numbered exactly `n` is reserved away too: the server will hand that number
// to this device's next record, so the pending one must move above it.
TEST_F(StoreLocal, ReservingThroughAPendingRecordsOwnNumberRenumbersIt) {
  MetaStore s = open(true);
  ASSERT_TRUE(s.mkdir(NodeId::ROOT, "one"));
  const R record = s.pending()[0].second;
  ASSERT_EQ(s.pending()[0].first, 1u);
  // Nothing here lies above last_seq, yet the call has to write, because the pending record itself
  // holds number 1.
  ASSERT_TRUE(s.reserve_local_seq_through(1));
  ASSERT_EQ(s.pending().size(), 1u);
  EXPECT_EQ(s.pending()[0].first, 2u);
  auto rows = wal_rows();
  EXPECT_EQ(std::get<wal::Entry::Local>(rows.at(2).v).record, record);
  EXPECT_EQ(std::get<wal::Entry::Dropped>(rows.at(3).v).local_seq, 1u);
  EXPECT_EQ(meta("local_floor"), 1u);
  // The list read back from the file must agree with the one in memory: row 3 drops number 1, and
  // row 2 brings the same record back under number 2.
  MetaStore again = open(true);
  ASSERT_EQ(again.pending().size(), 1u);
  EXPECT_EQ(again.pending()[0].first, 2u);
}

TEST_F(StoreLocal, ReservingBeyondTheLargestSequenceIsRefusedBeforeWriting) {
  MetaStore s = open(true);
  ASSERT_TRUE(s.mkdir(NodeId::ROOT, "pending"));
  // The values near the top of the range would wrap to a small number if the check added to them
  // first, so the limit must be tested before any arithmetic.
  const std::uint64_t too_big[] = {MetaStore::max_seq + 1, ~std::uint64_t{0}, ~std::uint64_t{0} - 1};
  for (std::uint64_t n : too_big) {
    auto r = s.reserve_local_seq_through(n);
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error(), StoreError::seq_exhausted(n, MetaStore::max_seq));
  }
  // At the limit with a pending record to renumber there is no room for its two rows.
  auto at_limit = s.reserve_local_seq_through(MetaStore::max_seq);
  ASSERT_FALSE(at_limit);
  // After four refusals the store is as it was: one row, the same pending number and no floor.
  EXPECT_EQ(s.last_seq(), 1u);
  EXPECT_EQ(s.pending()[0].first, 1u);
  EXPECT_EQ(wal_rows().size(), 1u);
  EXPECT_EQ(meta("local_floor"), std::nullopt);
}

}  // namespace
}  // namespace vorn::meta

namespace vorn::meta {
namespace {

// A counter a damaged file holds at the top of the range must not make the next number wrap
// onto the first rows of the log.
TEST_F(StoreLocal, ACounterAtTheTopOfTheRangeRefusesNewRecords) {
  {
    MetaStore s = open(true);
    ASSERT_TRUE(s.mkdir(NodeId::ROOT, "first"));
  }
  // Stands in for the damage: the stored floor is the largest 64-bit value, so one more would be
  // 0.
  put_meta("local_floor", ~std::uint64_t{0});
  MetaStore s = open(true);
  // The store still opens and reports the counter as it stands; it is the next write that is
  // refused.
  EXPECT_EQ(s.last_seq(), ~std::uint64_t{0});
  auto r = s.mkdir(NodeId::ROOT, "second");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().variant_name(), "SeqExhausted");
  // Five is far below last_seq, but the pending record 1 would have to move above it, and there
  // are no numbers left there.
  EXPECT_FALSE(s.reserve_local_seq_through(5));
  // The only row is still the first mkdir, so neither refused call wrote anything at the low end
  // of the log.
  const auto rows = wal_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.begin()->first, 1u);
  EXPECT_EQ(s.pending().size(), 1u);
}

}  // namespace
}  // namespace vorn::meta
