// Pulled pages: applying the server's order, echoes of this device's records, rebasing what is
// still pending, divergence, and what a reopened store makes of it all.
#include <gtest/gtest.h>

#include "vorn/meta/testing/store_fixture.h"

namespace vorn::meta {
namespace {

using testing::StoreTest;
using R = WalRecord;

class StoreRemote : public StoreTest {
 protected:
  static GlobalRecord from(const DeviceId& d, std::uint64_t gseq, std::uint64_t local, R record) {
    return GlobalRecord{gseq, d, local, std::move(record)};
  }
  static R folder(const NodeId& id, const char* name) { return R{R::CreateFolder{id, NodeId::ROOT, name, 5}}; }
  std::vector<std::uint64_t> seen_;
  PageCallback note() {
    return [this](const Tree&, const GlobalRecord& g) { seen_.push_back(g.gseq); };
  }
  DeviceId other_ = DeviceId::make();
};

TEST_F(StoreRemote, AStoreWithoutADeviceRefusesPages) {
  MetaStore s = open();
  auto r = s.commit_remote_page({}, note());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "this store does not sync");
}

TEST_F(StoreRemote, WithNothingPendingEachRecordIsItsOwnCommitUpToADivergence) {
  MetaStore s = open(true);
  const NodeId a = NodeId::make(), b = NodeId::make();
  const std::vector<GlobalRecord> page = {from(other_, 1, 1, folder(a, "a")), from(other_, 2, 2, folder(b, "b")),
                                          from(other_, 3, 3, R{R::Unlink{NodeId::make(), 6}}),
                                          from(other_, 4, 4, folder(NodeId::make(), "never"))};
  auto r = s.commit_remote_page(page, note());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().variant_name(), "Diverged");
  EXPECT_TRUE(r.error().text().starts_with("global record 3 (device " + other_.text() + ", local 3) does not apply"))
      << r.error().text();
  EXPECT_EQ(seen_, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(s.remote_cursor(), 2u);
  EXPECT_EQ(meta("remote_cursor"), 2u);
  EXPECT_TRUE(*s.mirror().lookup(NodeId::ROOT, "b"));
  EXPECT_TRUE(*s.tree().lookup(NodeId::ROOT, "b"));
  // Records at or below the cursor are skipped and write nothing.
  const auto rows = wal_rows().size();
  auto again = s.commit_remote_page(std::span(page).first(2), note());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->applied, (std::vector<Applied>{{Applied::Skipped{}}, {Applied::Skipped{}}}));
  EXPECT_EQ(wal_rows().size(), rows);
  EXPECT_TRUE(s.commit_remote_page({}, note())->applied.empty());
}

TEST_F(StoreRemote, EchoesOfTheOldestPendingRecordsRetireThemWithoutARebase) {
  MetaStore s = open(true);
  ASSERT_TRUE(s.mkdir(NodeId::ROOT, "one"));
  ASSERT_TRUE(s.mkdir(NodeId::ROOT, "two"));
  const Pending mine = s.pending();
  const DeviceId me = *s.device();
  const std::vector<GlobalRecord> page = {from(me, 10, mine[0].first, mine[0].second),
                                          from(me, 11, mine[1].first, mine[1].second)};
  auto r = s.commit_remote_page(page, note());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->applied, (std::vector<Applied>{{Applied::Echo{mine[0].first}}, {Applied::Echo{mine[1].first}}}));
  EXPECT_FALSE(r->rebased);
  EXPECT_TRUE(s.pending().empty());
  EXPECT_EQ(s.echoed_through(), mine[1].first);
  EXPECT_EQ(meta("echoed_through"), mine[1].first);
  EXPECT_TRUE(*s.mirror().lookup(NodeId::ROOT, "two"));
  auto rows = wal_rows();
  EXPECT_TRUE(std::holds_alternative<wal::Entry::Remote>(rows.at(3).v));
  EXPECT_TRUE(std::holds_alternative<wal::Entry::Remote>(rows.at(4).v));
  // A reopened store agrees: nothing pending, the same mirror.
  const Snapshot before = s.mirror().snapshot();
  MetaStore again = open(true);
  EXPECT_TRUE(again.pending().empty());
  EXPECT_EQ(again.mirror().snapshot(), before);
}

// The last echoed record sits at exactly "echoed_through": a reopened store must not collect it
// as pending again. Were it collected, the rebase at open would settle it over the mirror that
// already holds it, and log a drop or a rewrite for a record the server has.
TEST_F(StoreRemote, TheLastEchoedRecordIsNotPendingAfterReopening) {
  NodeId one;
  std::map<std::uint64_t, wal::Entry> rows;
  {
    MetaStore s = open(true);
    one = *s.mkdir(NodeId::ROOT, "one");
    ASSERT_TRUE(s.set_mode(one, 0700));
    const Pending mine = s.pending();
    ASSERT_EQ(mine.size(), 2u);
    const DeviceId me = *s.device();
    ASSERT_TRUE(s.commit_remote_page(std::vector<GlobalRecord>{from(me, 1, mine[0].first, mine[0].second),
                                                                from(me, 2, mine[1].first, mine[1].second)},
                                     note()));
    ASSERT_EQ(s.echoed_through(), mine[1].first);
    rows = wal_rows();
    ASSERT_TRUE(rows.contains(mine[1].first));  // the local row at exactly "echoed_through"
  }
  MetaStore again = open(true);
  EXPECT_TRUE(again.pending().empty());
  EXPECT_EQ(wal_rows().size(), rows.size());
  EXPECT_EQ((*again.tree().get(one))->mode, 0700u);
}

TEST_F(StoreRemote, AnEchoThatOvertakesAnOlderRecordIsDroppedAndTheRestRebased) {
  MetaStore s = open(true);
  ASSERT_TRUE(s.mkdir(NodeId::ROOT, "one"));
  ASSERT_TRUE(s.mkdir(NodeId::ROOT, "two"));
  const Pending mine = s.pending();
  auto r = s.commit_remote_page(std::vector<GlobalRecord>{from(*s.device(), 10, mine[1].first, mine[1].second)}, note());
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->rebased);
  EXPECT_EQ(r->rebased->kept, 1u);
  EXPECT_EQ(s.echoed_through(), 0u);
  ASSERT_EQ(s.pending().size(), 1u);
  EXPECT_EQ(s.pending()[0].first, mine[0].first);
  auto rows = wal_rows();
  EXPECT_TRUE(std::holds_alternative<wal::Entry::Remote>(rows.at(3).v));
  EXPECT_EQ(std::get<wal::Entry::Dropped>(rows.at(4).v).local_seq, mine[1].first);
  MetaStore again = open(true);
  EXPECT_EQ(again.pending(), s.pending());
  EXPECT_EQ(again.tree().snapshot(), s.tree().snapshot());
}

TEST_F(StoreRemote, AnotherDevicesRecordUnderOurNumberIsPulledAndClashesAreSettled) {
  MetaStore s = open(true);
  ASSERT_TRUE(s.name_device("Mac"));
  ASSERT_TRUE(s.mkdir(NodeId::ROOT, "report"));
  const std::uint64_t mine = s.pending()[0].first;
  auto r = s.commit_remote_page(std::vector<GlobalRecord>{from(other_, 1, mine, folder(NodeId::make(), "report"))}, note());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->applied, (std::vector<Applied>{{Applied::Pulled{}}}));
  ASSERT_TRUE(r->rebased);
  EXPECT_EQ(r->rebased->renamed, 1u);
  ASSERT_EQ(s.pending().size(), 1u);
  EXPECT_EQ(s.pending()[0].second.as<R::CreateFolder>()->name, "report (conflict from Mac)");
  EXPECT_TRUE(*s.tree().lookup(NodeId::ROOT, "report (conflict from Mac)"));
  EXPECT_TRUE(*s.tree().lookup(NodeId::ROOT, "report"));
  // The rewrite is logged, so a reopened store has the same view.
  MetaStore again = open(true);
  EXPECT_EQ(again.pending(), s.pending());
  EXPECT_TRUE(*again.tree().lookup(NodeId::ROOT, "report (conflict from Mac)"));
}

TEST_F(StoreRemote, PulledContentIsRecordedUnderItsDevice) {
  MetaStore s = open(true);
  const NodeId f = NodeId::make();
  const FileVersion v = testing::version_of({'A'});
  const std::vector<GlobalRecord> page = {
      from(other_, 1, 1, R{R::CreateFile{f, NodeId::ROOT, "f", 5}}),
      from(other_, 2, 2, R{R::SetContent{f, v, model::WriteState::ContentDurable, 6, Base::empty()}})};
  ASSERT_TRUE(s.commit_remote_page(page, note()));
  auto row = ledger_row(f, v.id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->by, other_);
  EXPECT_EQ(row->seq, 2u);
}

// Content-failed marks follow every state report that reaches the ledger: another device's,
// pulled (which sets and clears it), and this device's own when a rebase moves the report to
// the conflicted copy that now holds the version. The copy's row must say its bytes never
// reached the store, as it does on every device that pulls the moved report.
TEST_F(StoreRemote, ContentFailedMarksFollowEveryStateReport) {
  MetaStore s = open(true);
  const NodeId f = NodeId::make();
  const FileVersion v0 = testing::version_of({'A'});
  std::uint64_t g = 0;
  auto pull = [&](R r) {
    ++g;
    auto p = s.commit_remote_page(std::vector<GlobalRecord>{from(other_, g, g, std::move(r))}, note());
    ASSERT_TRUE(p) << p.error().text();
  };
  pull(R{R::CreateFile{f, NodeId::ROOT, "f.txt", 5}});
  pull(R{R::SetContent{f, v0, model::WriteState::RecordDurable, 6, Base::empty()}});
  for (const auto& [state, failed] : {std::pair{model::WriteState::ContentFailed, true},
                                      std::pair{model::WriteState::ContentDurable, false},
                                      std::pair{model::WriteState::ContentFailed, true}}) {
    pull(R{R::SetContentState{f, v0.id, state, 7}});
    EXPECT_EQ(ledger_row(f, v0.id)->content_failed, failed);
  }

  // Our write over v0 never reaches the store; meanwhile the other device wrote over v0 too.
  auto mine = s.set_content_based(f, testing::manifest_of({'B'}), model::WriteState::RecordDurable, 8,
                                  Base::version(v0.id));
  ASSERT_TRUE(mine) << mine.error().text();
  ASSERT_FALSE(mine->settled);
  ASSERT_TRUE(s.set_content_state(f, mine->version, model::WriteState::ContentFailed));
  EXPECT_TRUE(ledger_row(f, mine->version)->content_failed);
  const FileVersion theirs = testing::version_of({'C'});
  pull(R{R::SetContent{f, theirs, model::WriteState::ContentDurable, 9, Base::version(v0.id)}});

  const NodeId copy = rebase::conflict_id(f, mine->version);
  ASSERT_EQ(s.pending().size(), 2u);
  ASSERT_TRUE(s.pending()[0].second.as<R::Restore>());
  EXPECT_EQ(s.pending()[0].second.as<R::Restore>()->id, copy);
  ASSERT_TRUE(s.pending()[1].second.as<R::SetContentState>());
  EXPECT_EQ(s.pending()[1].second.as<R::SetContentState>()->file, copy);
  auto row = ledger_row(copy, mine->version);
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->content_failed);
  EXPECT_FALSE(ledger_row(f, theirs.id)->content_failed);

  // The echoes of the moved records change nothing more.
  const Pending p = s.pending();
  auto echoed = s.commit_remote_page(
      std::vector<GlobalRecord>{from(*s.device(), g + 1, p[0].first, p[0].second),
                                from(*s.device(), g + 2, p[1].first, p[1].second)},
      note());
  ASSERT_TRUE(echoed) << echoed.error().text();
  EXPECT_TRUE(s.pending().empty());
  EXPECT_TRUE(ledger_row(copy, mine->version)->content_failed);
}

// A page whose write fails (here: the log's numbers are used up) leaves the store exactly as
// it was, the mirror the page was applied to included, with every index of it intact.
TEST_F(StoreRemote, APageWhoseWriteFailsLeavesTheStoreAsItWas) {
  MetaStore s = open(true);
  ASSERT_TRUE(s.mkdir(NodeId::ROOT, "mine"));
  const NodeId x = NodeId::make(), f = NodeId::make();
  ASSERT_TRUE(s.commit_remote_page(std::vector<GlobalRecord>{from(other_, 1, 1, folder(x, "x")),
                                                              from(other_, 2, 2, R{R::CreateFile{f, x, "f", 6}})},
                                   note()));
  ASSERT_TRUE(s.reserve_local_seq_through(MetaStore::max_seq - 2));
  ASSERT_EQ(s.last_seq(), MetaStore::max_seq);
  const Snapshot mirror = s.mirror().snapshot(), view = s.tree().snapshot();
  const Pending pending = s.pending();
  const std::vector<GlobalRecord> page = {
      from(other_, 3, 3, R{R::Rename{f, NodeId::ROOT, "moved", 7}}), from(other_, 4, 4, R{R::Unlink{x, 8}}),
      from(other_, 5, 5, folder(NodeId::make(), "y")),
      from(other_, 6, 6, R{R::SetXattr{NodeId::ROOT, "user.k", std::vector<std::uint8_t>{1}, 9}})};
  auto r = s.commit_remote_page(page, note());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().variant_name(), "SeqExhausted");
  EXPECT_EQ(s.mirror().snapshot(), mirror);
  EXPECT_EQ(s.mirror().audit(), std::nullopt);
  EXPECT_EQ(s.tree().snapshot(), view);
  EXPECT_EQ(s.pending(), pending);
  EXPECT_EQ(s.remote_cursor(), 2u);
  EXPECT_EQ(s.mirror().lookup(x, "f").value(), f);
  EXPECT_FALSE(s.mirror().lookup(NodeId::ROOT, "moved").value());
  EXPECT_EQ(s.mirror().subdir_count(NodeId::ROOT), 1u);
}

}  // namespace
}  // namespace vorn::meta
