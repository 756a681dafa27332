// Rebase and settling: name-based ids, the report, replaying a pending list, and how each kind of
// record that no longer applies is kept, rewritten or dropped, over small trees built by applying
// records.
#include "vorn/meta/rebase.h"

#include <gtest/gtest.h>

#include "test_bytes.h"

#include <cstdio>
#include <ostream>

namespace vorn::meta::rebase {

// Failure messages show the outcome with the place a replacement puts its node.
void PrintTo(const Outcome& o, std::ostream* os) {
  *os << o.debug();
  if (const WalRecord* r = o.replacement()) {
    std::visit(
        [os](const auto& x) {
          if constexpr (requires {
                          x.name;
                          x.parent;
                        })
            *os << " " << x.id.text() << " in " << x.parent.text() << " as \"" << x.name << "\"";
          if constexpr (requires { x.file; }) *os << " to " << x.file.text();
        },
        r->v);
  }
}

namespace {

using R = WalRecord;
using model::WriteState;

// ---- Fixtures ----------------------------------------------------------------------------------

using testing::dev;
using testing::nid;
using testing::vid;

FileVersion version(unsigned n) {
  model::ContentHash h;
  h.bytes.fill(static_cast<std::uint8_t>(n));
  FileVersion v;
  v.id = vid(n);
  v.manifest = *model::Manifest::make(8388608, {model::ChunkRef{0, n + 1, h}});
  v.txn = model::TxnKey{*codec::Uuid::parse("99999999-8888-4777-8666-555555555555")};
  v.committed_ms = 3;
  return v;
}

R folder(NodeId id, NodeId parent, std::string name) { return R{R::CreateFolder{id, parent, std::move(name), 10}}; }
R file(NodeId id, NodeId parent, std::string name) { return R{R::CreateFile{id, parent, std::move(name), 10}}; }
R symlink(NodeId id, NodeId parent, std::string name) {
  return R{R::CreateSymlink{id, parent, std::move(name), "target", 10}};
}
R restore(NodeId id, NodeId parent, std::string name, unsigned v, Xattrs x = {}) {
  return R{R::Restore{id, parent, std::move(name), version(v), WriteState::RecordDurable, 10, std::move(x)}};
}
R write(NodeId f, unsigned v, Base base, std::uint64_t at = 20) {
  return R{R::SetContent{f, version(v), WriteState::RecordDurable, at, base}};
}
R branch(NodeId f, unsigned v, Base base, DeviceId d, std::uint64_t at = 30) {
  return R{R::Branch{f, version(v), WriteState::RecordDurable, base, d, std::nullopt, at}};
}
R rename(NodeId id, NodeId parent, std::string name) { return R{R::Rename{id, parent, std::move(name), 40}}; }
R unlink(NodeId id) { return R{R::Unlink{id, 50}}; }
R set_xattr(NodeId id, std::string name, std::vector<std::uint8_t> value) {
  return R{R::SetXattr{id, std::move(name), std::move(value), 60}};
}

Tree build(const std::vector<R>& records) {
  Tree t = Tree::make(1);
  for (const R& r : records) {
    auto ok = t.apply(r);
    EXPECT_TRUE(ok.has_value()) << r.kind_name() << ": " << (ok ? "" : ok.error().text());
  }
  return t;
}

Base on(unsigned v) { return Base::version(vid(v)); }

TreeError err(auto variant) { return TreeError{std::move(variant)}; }

constexpr std::uint64_t march = 1709251200000;  // 2024-03-01T00:00:00Z

const NodeId docs = nid(1);
const NodeId report = nid(2);

Author bob() {
  Author a;
  a.label = "Bob";
  a.device = dev(9);
  return a;
}

// docs/report.txt holding version 1 with one extended attribute: the tree before a remote change.
std::vector<R> before() {
  return {folder(docs, NodeId::ROOT, "docs"), file(report, docs, "report.txt"), write(report, 1, Base::empty()),
          set_xattr(report, "user.tag", {1, 2})};
}
std::vector<R> with(std::vector<R> records, std::initializer_list<R> more) {
  records.insert(records.end(), more);
  return records;
}

Outcome settled(const Tree& t, const R& r, const Tree& b, const Author& a, RebaseReport& rep) {
  return settle(t, r, b, a, rep);
}

// ---- Ids and the report ------------------------------------------------------------------------

TEST(NameBasedIds, KnownAnswers) {
  // RFC 4122's DNS namespace; Python's uuid.uuid5(NAMESPACE_DNS, "python.org").
  const codec::Uuid dns = *codec::Uuid::parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  const std::string_view python = "python.org";
  EXPECT_EQ(uuid_v5(dns, std::span(reinterpret_cast<const std::uint8_t*>(python.data()), python.size())).text(),
            "886313e1-3b8a-5372-9b90-0c9aee199e5d");
  // SHA-1 over the node id's bytes, "conflict:" and the version's 16 bytes; over "resurrected".
  EXPECT_EQ(conflict_id(nid(1), vid(2)).text(), "47f91947-e19c-5684-9683-88375b2db2ea");
  EXPECT_EQ(resurrected_id(nid(1)).text(), "71746934-1f53-5c43-91c3-adf6264567da");
  EXPECT_NE(conflict_id(nid(1), vid(3)), conflict_id(nid(1), vid(2)));
  EXPECT_NE(resurrected_id(nid(2)), resurrected_id(nid(1)));
}

TEST(RebaseReportDebug, NamesEveryCounterInOrder) {
  EXPECT_EQ(RebaseReport{}.debug(),
            "RebaseReport { kept: 0, renamed: 0, reparented: 0, resurrected: 0, conflicted: 0, branched: 0, "
            "dropped: 0 }");
  EXPECT_EQ((RebaseReport{1, 2, 3, 4, 5, 6, 7}).debug(),
            "RebaseReport { kept: 1, renamed: 2, reparented: 3, resurrected: 4, conflicted: 5, branched: 6, "
            "dropped: 7 }");
}

TEST(SetName, NamesOnlyCreatesAndRestores) {
  for (R r : {folder(nid(5), docs, "a"), file(nid(5), docs, "a"), symlink(nid(5), docs, "a"),
              restore(nid(5), docs, "a", 1)}) {
    set_name(r, "b");
    std::visit(
        [](const auto& x) {
          if constexpr (requires { x.name; }) {
            EXPECT_EQ(x.name, "b");
          }
        },
        r.v);
  }
  R moved = rename(nid(5), docs, "a");
  set_name(moved, "b");
  EXPECT_EQ(moved, rename(nid(5), docs, "a"));
}

// ---- Replaying a pending list ------------------------------------------------------------------

TEST(RebaseAs, SettlesInOrderOverWhatCameBefore) {
  const Tree start = build({folder(docs, NodeId::ROOT, "docs")});
  const std::vector<std::pair<std::uint64_t, R>> pending = {
      {5, file(nid(10), docs, "a.txt")},
      {6, unlink(nid(77))},
      {7, file(nid(11), nid(50), "b.txt")},  // its folder is gone
      {8, rename(nid(10), NodeId::ROOT, "a.txt")},
      {9, file(nid(12), NodeId::ROOT, "a.txt")},  // taken by the rename before it
  };
  Rebased out = rebase_as(start, pending, start, bob());

  ASSERT_EQ(out.outcomes.size(), 5u);
  EXPECT_EQ(out.outcomes[0], (std::pair<std::uint64_t, Outcome>{5, Outcome::keep()}));
  EXPECT_EQ(out.outcomes[1], (std::pair<std::uint64_t, Outcome>{6, Outcome::drop(err(TreeError::NotFound{nid(77)}))}));
  EXPECT_EQ(out.outcomes[2], (std::pair<std::uint64_t, Outcome>{
                                 7, Outcome::replace(file(nid(11), NodeId::ROOT, "b (recovered from Bob).txt"))}));
  EXPECT_EQ(out.outcomes[3], (std::pair<std::uint64_t, Outcome>{8, Outcome::keep()}));
  EXPECT_EQ(out.outcomes[4], (std::pair<std::uint64_t, Outcome>{
                                 9, Outcome::replace(file(nid(12), NodeId::ROOT, "a (conflict from Bob).txt"))}));
  EXPECT_EQ(out.report, (RebaseReport{.kept = 2, .renamed = 1, .reparented = 1, .dropped = 1}));

  EXPECT_EQ(out.tree.node_count(), 5u);
  EXPECT_EQ(*out.tree.lookup(NodeId::ROOT, "a.txt"), nid(10));
  EXPECT_EQ(*out.tree.lookup(NodeId::ROOT, "b (recovered from Bob).txt"), nid(11));
  EXPECT_EQ(out.tree.audit(), std::nullopt);
  EXPECT_EQ(start.node_count(), 2u);  // the start tree is copied, not changed
}

TEST(RebaseAs, EmptyPendingGivesTheStartTree) {
  const Tree start = build(before());
  Rebased out = rebase_as(start, {}, start, bob());
  EXPECT_TRUE(out.outcomes.empty());
  EXPECT_EQ(out.report, RebaseReport{});
  EXPECT_EQ(out.tree.snapshot(), start.snapshot());
}

// ---- Records with nothing to rescue ------------------------------------------------------------

TEST(Settle, DropsWhatCannotBeRescued) {
  const Tree t = build(before());
  const NodeId gone = nid(77);
  const R records[] = {
      unlink(gone),
      unlink(docs),  // not empty
      set_xattr(gone, "user.a", {1}),
      R{R::SetTimes{gone, 5, std::nullopt, 70}},
      R{R::SetMode{gone, 0600, 80}},
      R{R::DropBranch{report, vid(9), 90}},
  };
  for (const R& r : records) {
    RebaseReport rep;
    EXPECT_EQ(settled(t, r, t, bob(), rep), Outcome::drop(t.check(r).error())) << r.kind_name();
    EXPECT_EQ(rep, RebaseReport{}) << r.kind_name();
  }
  RebaseReport rep;
  EXPECT_EQ(settled(t, R{R::SetMode{report, 0600, 80}}, t, bob(), rep), Outcome::keep());
}

TEST(Settle, ContentStateFollowsItsVersion) {
  // The version moved on to another file (a conflicted copy made of it, say).
  const Tree t = build(with(before(), {file(nid(3), docs, "copy.txt"), write(nid(3), 3, Base::empty())}));
  RebaseReport rep;
  const R to_gone{R::SetContentState{nid(77), vid(3), WriteState::ContentDurable, 70}};
  EXPECT_EQ(settled(t, to_gone, t, bob(), rep),
            Outcome::replace(R{R::SetContentState{nid(3), vid(3), WriteState::ContentDurable, 70}}));
  const R wrong_file{R::SetContentState{report, vid(3), WriteState::ContentFailed, 70}};
  EXPECT_EQ(settled(t, wrong_file, t, bob(), rep),
            Outcome::replace(R{R::SetContentState{nid(3), vid(3), WriteState::ContentFailed, 70}}));
  const R nowhere{R::SetContentState{report, vid(8), WriteState::ContentDurable, 70}};
  EXPECT_EQ(settled(t, nowhere, t, bob(), rep), Outcome::drop(err(TreeError::VersionNotFound{report, vid(8)})));
  const R folder_state{R::SetContentState{docs, vid(3), WriteState::ContentDurable, 70}};
  EXPECT_EQ(settled(t, folder_state, t, bob(), rep), Outcome::drop(err(TreeError::NotAFile{docs})));
  EXPECT_EQ(rep, RebaseReport{});
}

// ---- Renames -----------------------------------------------------------------------------------

TEST(Settle, RenameTakesConflictNamesThenIsDropped) {
  std::vector<R> records = {folder(docs, NodeId::ROOT, "docs"), file(nid(10), NodeId::ROOT, "a.txt"),
                            file(nid(11), docs, "a.txt")};
  const R move = rename(nid(11), NodeId::ROOT, "a.txt");
  {
    const Tree t = build(records);
    RebaseReport rep;
    EXPECT_EQ(settled(t, move, t, bob(), rep),
              Outcome::replace(rename(nid(11), NodeId::ROOT, "a (conflict from Bob).txt")));
    EXPECT_EQ(rep.renamed, 1u);
  }
  for (std::uint32_t n = 0; n < 15; ++n)
    records.push_back(file(nid(20 + n), NodeId::ROOT, names::conflict_name("a.txt", bob(), n)));
  {
    const Tree t = build(records);
    RebaseReport rep;
    EXPECT_EQ(settled(t, move, t, bob(), rep),
              Outcome::replace(rename(nid(11), NodeId::ROOT, "a (conflict from Bob 16).txt")));
  }
  records.push_back(file(nid(40), NodeId::ROOT, names::conflict_name("a.txt", bob(), 15)));
  {
    const Tree t = build(records);
    RebaseReport rep;
    EXPECT_EQ(settled(t, move, t, bob(), rep), Outcome::drop(err(TreeError::NameTaken{NodeId::ROOT, "a.txt"})));
    EXPECT_EQ(rep, RebaseReport{});
  }
  const Tree t = build(records);
  RebaseReport rep;
  EXPECT_EQ(settled(t, rename(nid(11), nid(77), "a.txt"), t, bob(), rep),
            Outcome::drop(err(TreeError::NotFound{nid(77)})));
  EXPECT_EQ(settled(t, rename(nid(77), docs, "z"), t, bob(), rep), Outcome::drop(err(TreeError::NotFound{nid(77)})));
}

// ---- Stale writes ------------------------------------------------------------------------------

// The remote write (version 2) won; this device wrote version 3 on version 1, and the remote
// side also changed the file's attribute (the copy takes the attributes as they stood before).
std::vector<R> raced() { return with(before(), {write(report, 2, on(1)), set_xattr(report, "user.tag", {9})}); }

R conflicted_copy(std::string name, NodeId parent = docs) {
  return R{R::Restore{conflict_id(report, vid(3)), parent, std::move(name), version(3), WriteState::RecordDurable,
                      march, Xattrs{{"user.tag", {1, 2}}}}};
}

TEST(Settle, StaleWriteBecomesAConflictedCopyTheSameEveryTime) {
  const Tree b = build(before());
  const Tree t = build(raced());
  const R stale = write(report, 3, on(1), march);
  const Outcome want = Outcome::replace(conflicted_copy("report (conflicted copy from Bob 2024-03-01).txt"));

  RebaseReport rep;
  EXPECT_EQ(settled(t, stale, b, bob(), rep), want);
  EXPECT_EQ(rep, (RebaseReport{.conflicted = 1}));
  // Again, and over a tree built again on its own: same id, same name.
  EXPECT_EQ(settled(t, stale, b, bob(), rep), want);
  EXPECT_EQ(settled(build(raced()), stale, build(before()), bob(), rep), want);

  // No earlier state of the file: no attributes.
  Outcome bare = settled(t, stale, Tree::make(1), bob(), rep);
  ASSERT_NE(bare.replacement(), nullptr);
  EXPECT_TRUE(bare.replacement()->as<R::Restore>()->xattrs.empty());
}

TEST(Settle, StaleWriteTheFileAlreadyHoldsIsDropped) {
  RebaseReport rep;
  const Tree t = build(with(before(), {write(report, 3, on(1))}));
  EXPECT_EQ(settled(t, write(report, 3, on(1)), t, bob(), rep),
            Outcome::drop(err(TreeError::StaleBase{report, on(1), vid(3)})));
  const Tree held = build(with(before(), {write(report, 2, on(1)), branch(report, 3, on(1), dev(4))}));
  EXPECT_EQ(settled(held, write(report, 3, on(1)), held, bob(), rep),
            Outcome::drop(err(TreeError::StaleBase{report, on(1), vid(2)})));
  EXPECT_EQ(rep, RebaseReport{});
}

TEST(Settle, NextStaleWriteContinuesInTheCopy) {
  const Tree b = build(before());
  const std::vector<std::pair<std::uint64_t, R>> pending = {{1, write(report, 3, on(1), march)},
                                                            {2, write(report, 4, on(3), march + 1)}};
  Rebased out = rebase_as(build(raced()), pending, b, bob());
  ASSERT_EQ(out.outcomes.size(), 2u);
  EXPECT_EQ(out.outcomes[1].second, Outcome::replace(write(conflict_id(report, vid(3)), 4, on(3), march + 1)));
  EXPECT_EQ(out.report, (RebaseReport{.conflicted = 2}));
  EXPECT_EQ((*out.tree.get(conflict_id(report, vid(3))))->content()->version.id, vid(4));
}

TEST(Settle, StaleWriteKeptAsABranch) {
  Author keeper = bob();
  keeper.keep_branches = true;
  const Tree b = build(before());
  RebaseReport rep;
  const Tree t = build(raced());
  EXPECT_EQ(settled(t, write(report, 3, on(1), march), b, keeper, rep),
            Outcome::replace(R{R::Branch{report, version(3), WriteState::RecordDurable, on(1), dev(9), "Bob", march}}));
  EXPECT_EQ(rep, (RebaseReport{.branched = 1}));

  // A write on this device's own branch takes that branch's base, so it replaces the branch.
  Tree own = build(with(raced(), {branch(report, 3, on(1), dev(9))}));
  Outcome o = settled(own, write(report, 4, on(3), march), b, keeper, rep);
  EXPECT_EQ(o,
            Outcome::replace(R{R::Branch{report, version(4), WriteState::RecordDurable, on(1), dev(9), "Bob", march}}));
  ASSERT_TRUE(own.apply(*o.replacement()));
  const Node* n = *own.get(report);
  ASSERT_EQ(n->branches.size(), 1u);
  EXPECT_EQ(n->branches[0].version.id, vid(4));
}

TEST(Settle, ConflictedCopyNamesRunOutIntoTheLastResort) {
  const Tree b = build(before());
  std::vector<R> records = raced();
  for (std::uint32_t k = 0; k < 15; ++k)
    records.push_back(file(nid(20 + k), docs, names::conflicted_copy_name("report.txt", bob(), march, k)));
  {
    RebaseReport rep;
    EXPECT_EQ(settled(build(records), write(report, 3, on(1), march), b, bob(), rep),
              Outcome::replace(conflicted_copy("report (conflicted copy from Bob 2024-03-01 16).txt")));
  }
  records.push_back(file(nid(40), docs, names::conflicted_copy_name("report.txt", bob(), march, 15)));
  RebaseReport rep;
  const std::string id8 = conflict_id(report, vid(3)).text().substr(0, 8);
  EXPECT_EQ(settled(build(records), write(report, 3, on(1), march), b, bob(), rep),
            Outcome::replace(conflicted_copy("report (recovered " + id8 + ").txt", NodeId::ROOT)));
  EXPECT_EQ(rep, (RebaseReport{.conflicted = 1}));
}

// ---- Lost files --------------------------------------------------------------------------------

TEST(Settle, WriteToAVanishedFileResurrectsIt) {
  const Tree b = build(before());
  const R lost = write(report, 3, on(1), march);
  const NodeId back = resurrected_id(report);
  const std::string base_name = "report (recovered from Bob).txt";
  auto resurrected = [&](std::string name, NodeId parent) {
    return Outcome::replace(R{R::Restore{back, parent, std::move(name), version(3), WriteState::RecordDurable, march,
                                         Xattrs{{"user.tag", {1, 2}}}}});
  };
  struct Case {
    std::size_t taken;  // names of the sequence already used in docs
    std::string name;
    NodeId parent;
  };
  const Case cases[] = {
      {0, base_name, docs},
      {1, "report (recovered from Bob) (conflict from Bob).txt", docs},
      {15, "report (recovered from Bob) (conflict from Bob 15).txt", docs},
      {16, "report (recovered from Bob) (recovered " + back.text().substr(0, 8) + ").txt", NodeId::ROOT},
  };
  for (const Case& c : cases) {
    std::vector<R> records = with(before(), {unlink(report)});
    for (std::size_t i = 0; i < c.taken; ++i)
      records.push_back(file(nid(20 + i), docs, i == 0 ? base_name : names::conflict_name(base_name, bob(), i - 1)));
    RebaseReport rep;
    EXPECT_EQ(settled(build(records), lost, b, bob(), rep), resurrected(c.name, c.parent)) << c.taken;
    EXPECT_EQ(rep, (RebaseReport{.resurrected = 1})) << c.taken;
  }

  RebaseReport rep;
  // Its folder went too: into the root.
  EXPECT_EQ(settled(build({folder(nid(9), NodeId::ROOT, "other")}), lost, b, bob(), rep),
            resurrected(base_name, NodeId::ROOT));
  // Never seen before: nothing to bring back.
  const Tree empty = Tree::make(1);
  EXPECT_EQ(settled(empty, lost, empty, bob(), rep), Outcome::drop(err(TreeError::NotFound{report})));
}

TEST(Settle, LaterWritesGoToTheResurrectedFile) {
  const Tree b = build(before());
  const std::vector<std::pair<std::uint64_t, R>> pending = {{1, write(report, 3, on(1), march)},
                                                            {2, write(report, 4, on(3), march + 1)}};
  Rebased out = rebase_as(build(with(before(), {unlink(report)})), pending, b, bob());
  EXPECT_EQ(out.outcomes[1].second, Outcome::replace(write(resurrected_id(report), 4, Base::unknown(), march + 1)));
  EXPECT_EQ(out.report, (RebaseReport{.resurrected = 2}));
}

// ---- Creates and restores ----------------------------------------------------------------------

TEST(Settle, CreateWhoseFolderVanishedLandsInTheRoot) {
  const NodeId id = *NodeId::parse("abcdef01-2345-4678-9abc-def012345678");
  const R made = file(id, docs, "notes.txt");
  const std::string base_name = "notes (recovered from Bob).txt";
  struct Case {
    std::size_t taken;
    std::string name;
    RebaseReport report;
  };
  const Case cases[] = {
      {0, base_name, {.reparented = 1}},
      {1, "notes (recovered from Bob) (conflict from Bob).txt", {.renamed = 1, .reparented = 1}},
      {15, "notes (recovered from Bob) (conflict from Bob 15).txt", {.renamed = 1, .reparented = 1}},
      {16, "notes (recovered from Bob) (recovered abcdef01).txt", {.reparented = 2}},
  };
  for (const Case& c : cases) {
    std::vector<R> records;
    for (std::size_t i = 0; i < c.taken; ++i)
      records.push_back(
          file(nid(20 + i), NodeId::ROOT, i == 0 ? base_name : names::conflict_name(base_name, bob(), i - 1)));
    const Tree t = build(records);
    RebaseReport rep;
    EXPECT_EQ(settled(t, made, t, bob(), rep), Outcome::replace(file(id, NodeId::ROOT, c.name))) << c.taken;
    EXPECT_EQ(rep, c.report) << c.taken;
  }

  // A parent that became a file is no folder to go into either.
  const Tree t = build(before());
  RebaseReport rep;
  EXPECT_EQ(settled(t, folder(nid(30), report, "sub"), t, bob(), rep),
            Outcome::replace(folder(nid(30), NodeId::ROOT, "sub (recovered from Bob)")));
  EXPECT_EQ(rep, (RebaseReport{.reparented = 1}));
}

TEST(Settle, CreateWhoseNameAppearedTakesAConflictName) {
  const Tree t = build(before());
  RebaseReport rep;
  EXPECT_EQ(settled(t, symlink(nid(30), docs, "report.txt"), t, bob(), rep),
            Outcome::replace(symlink(nid(30), docs, "report (conflict from Bob).txt")));
  EXPECT_EQ(rep, (RebaseReport{.renamed = 1}));
}

TEST(Settle, CreateWithATakenIdIsDropped) {
  const Tree t = build(before());
  for (const R& r :
       {folder(report, NodeId::ROOT, "x"), file(report, NodeId::ROOT, "x"), symlink(report, nid(77), "x")}) {
    RebaseReport rep;
    EXPECT_EQ(settled(t, r, t, bob(), rep), Outcome::drop(err(TreeError::DuplicateId{report}))) << r.kind_name();
    EXPECT_EQ(rep, RebaseReport{}) << r.kind_name();
  }
}

TEST(Settle, RestoreOntoATakenId) {
  const NodeId empty_file = nid(4);
  const Tree t = build(with(raced(), {file(empty_file, docs, "empty.txt")}));
  struct Case {
    const char* what;
    R record;
    Outcome outcome;
    RebaseReport report;
  };
  const Case cases[] = {
      {"holds the version already",
       restore(report, docs, "report.txt", 2),
       Outcome::drop(err(TreeError::DuplicateId{report})),
       {}},
      {"file without content",
       restore(empty_file, docs, "empty.txt", 3),
       Outcome::replace(R{R::SetContent{empty_file, version(3), WriteState::RecordDurable, 10, Base::empty()}}),
       {}},
      {"file with other content",
       restore(report, docs, "report.txt", 3, {{"user.a", {7}}}),
       Outcome::replace(restore(resurrected_id(report), docs, "report (conflict from Bob).txt", 3, {{"user.a", {7}}})),
       {.renamed = 1, .conflicted = 1}},
      {"a folder",
       restore(docs, NodeId::ROOT, "docs.txt", 3),
       Outcome::replace(restore(resurrected_id(docs), NodeId::ROOT, "docs.txt", 3)),
       {.conflicted = 1}},
  };
  for (const Case& c : cases) {
    RebaseReport rep;
    EXPECT_EQ(settled(t, c.record, t, bob(), rep), c.outcome) << c.what;
    EXPECT_EQ(rep, c.report) << c.what;
  }
}

// ---- Branch records ----------------------------------------------------------------------------

TEST(Settle, BranchRecords) {
  const Tree b = build(before());
  const Tree t = build(raced());
  Author keeper = bob();
  keeper.keep_branches = true;
  Author off = bob();
  off.branches_off = true;
  const R on_current = branch(report, 3, on(2), dev(9), march);
  const R on_old = branch(report, 3, on(1), dev(9), march);
  {
    RebaseReport rep;
    EXPECT_EQ(settled(t, branch(report, 2, on(1), dev(9)), b, keeper, rep),
              Outcome::drop(err(TreeError::DuplicateBranch{report, vid(2)})));
    EXPECT_EQ(settled(t, on_current, b, keeper, rep), Outcome::keep());
    EXPECT_EQ(rep, RebaseReport{});
  }
  {
    // Branch keeping off: the write the branch stands for.
    RebaseReport rep;
    EXPECT_EQ(settled(t, on_current, b, off, rep), Outcome::replace(write(report, 3, on(2), march)));
    EXPECT_EQ(rep, RebaseReport{});
    EXPECT_EQ(settled(t, on_old, b, off, rep),
              Outcome::replace(conflicted_copy("report (conflicted copy from Bob 2024-03-01).txt")));
    EXPECT_EQ(rep, (RebaseReport{.conflicted = 1}));
  }
  {
    // A file full of other devices' branches: settled as its write, never as another branch.
    std::vector<R> full = raced();
    for (unsigned i = 0; i < max_branches; ++i) full.push_back(branch(report, 10 + i, on(1), dev(100 + i)));
    RebaseReport rep;
    EXPECT_EQ(settled(build(full), on_old, b, keeper, rep),
              Outcome::replace(conflicted_copy("report (conflicted copy from Bob 2024-03-01).txt")));
    EXPECT_EQ(rep, (RebaseReport{.conflicted = 1}));
  }
  {
    // The file is gone: brought back with the branch's version.
    RebaseReport rep;
    Outcome o = settled(build(with(before(), {unlink(report)})), on_old, b, keeper, rep);
    ASSERT_NE(o.replacement(), nullptr) << o.debug();
    EXPECT_EQ(o.replacement()->as<R::Restore>()->id, resurrected_id(report));
    EXPECT_EQ(rep, (RebaseReport{.resurrected = 1}));
  }
}

// ---- The last resort ---------------------------------------------------------------------------

TEST(LastResort, RootWithTheIdNotedOrTheFirstError) {
  const Tree t = build(before());
  const TreeError first = err(TreeError::NameTaken{docs, "x"});
  std::uint64_t counter = 0;
  EXPECT_EQ(last_resort(t, file(nid(30), docs, "x"), "x.txt", first, counter),
            Outcome::replace(file(nid(30), NodeId::ROOT, "x (recovered 10000000).txt")));
  EXPECT_EQ(counter, 1u);

  // When even that fails, the reason settling began with, not the last refusal.
  R bad = restore(nid(31), docs, "y", 3);
  std::get<R::Restore>(bad.v).version.manifest.len = 99;
  EXPECT_EQ(last_resort(t, bad, "y", first, counter), Outcome::drop(first));
  EXPECT_EQ(last_resort(t, file(report, docs, "z"), "z", first, counter), Outcome::drop(first));
  EXPECT_EQ(last_resort(t, unlink(report), "z", first, counter), Outcome::drop(first));
  EXPECT_EQ(counter, 1u);
}

}  // namespace
}  // namespace vorn::meta::rebase
