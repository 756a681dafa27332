// Restore plans made over the current tree and committed, and manifests brought back as files.
#include "vorn/meta/store_restore.h"

#include <gtest/gtest.h>

#include "vorn/meta/testing/store_fixture.h"
#include "vorn/meta/rebase_names.h"

namespace vorn::meta {

// Plans print as their steps and problems, so a failing comparison shows what differs.
void PrintTo(const RestorePlan& p, std::ostream* os) {
  const char* kinds[] = {"MoveOut", "Remove", "RecreateFolder", "MoveBack", "RecreateFile", "RecreateEmpty",
                         "RestoreContent"};
  *os << "{steps:";
  for (const RestorePlan::Step& s : p.steps) {
    *os << " " << kinds[s.v.index()];
    std::visit([&](const auto& step) {
      *os << "(" << step.id.text();
      if constexpr (requires { step.name; }) *os << " " << step.name;
      *os << ")";
    }, s.v);
  }
  *os << "; problems:";
  for (const auto& [id, text] : p.problems) *os << " " << text;
  *os << "; approximate " << p.approximate_names << "}";
}

namespace {

using testing::StoreTest;
using testing::manifest_of;
using model::WriteState;
using Plan = RestorePlan;

class StoreRestore : public StoreTest {
 protected:
  // The node under `name` in `folder` of the store's tree, or a failure.
  static NodeId at(const MetaStore& s, const NodeId& folder, std::string_view name) {
    auto found = s.tree().lookup(folder, name);
    if (!found || !*found) {
      ADD_FAILURE() << "no " << name;
      return NodeId::make();
    }
    return **found;
  }
  static bool has(const MetaStore& s, const NodeId& folder, std::string_view name) {
    auto found = s.tree().lookup(folder, name);
    return found && found->has_value();
  }
  static std::optional<VersionId> content_of(const MetaStore& s, const NodeId& file) {
    auto n = s.tree().get(file);
    if (!n || !(*n)->content()) return std::nullopt;
    return (*n)->content()->version.id;
  }
  // Every step's kind, in order, as the variant's index.
  static std::vector<std::size_t> kinds(const Plan& p) {
    std::vector<std::size_t> out;
    for (const Plan::Step& s : p.steps) out.push_back(s.v.index());
    return out;
  }
  static constexpr std::size_t move_out = 0, remove = 1, recreate_folder = 2, move_back = 3, recreate_file = 4,
                               recreate_empty = 5, restore_content = 6;
};

TEST_F(StoreRestore, AnUnchangedFolderNeedsNothing) {
  MetaStore s = open(true);
  clock_ = 1100;
  const NodeId docs = *s.mkdir(NodeId::ROOT, "docs");
  const NodeId f = *s.create_file(docs, "a.txt");
  ASSERT_TRUE(s.set_content(f, manifest_of({'A'}), WriteState::ContentDurable));
  ASSERT_TRUE(s.mkdir(docs, "sub"));
  ASSERT_TRUE(s.create_file(docs, "empty"));
  clock_ = 1500;
  const std::uint64_t len = *s.log_len();
  for (bool dry : {true, false}) {
    auto p = s.restore_at_without(docs, 1200, dry, {});
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(*p, Plan{}) << "dry " << dry;
  }
  EXPECT_EQ(*s.log_len(), len);
}

// The folder at 1200: docs/{a.txt (A), b.txt (B), gone.txt (G), sub/{c.txt (C)}, empty}; outside it,
// keep/ and home/{moved.txt}. Afterwards: a.txt renamed and rewritten, b.txt moved to keep/,
// gone.txt and sub/ with c.txt deleted, empty deleted and a file made under its name, moved.txt
// moved into docs, new/ with new.txt made in docs.
class StoreRestoreScene : public StoreRestore {
 protected:
  void SetUp() override {
    StoreRestore::SetUp();
    s_.emplace(open(true));
    MetaStore& s = *s_;
    clock_ = 1100;
    docs = *s.mkdir(NodeId::ROOT, "docs");
    keep = *s.mkdir(NodeId::ROOT, "keep");
    const NodeId home = *s.mkdir(NodeId::ROOT, "home");
    a = file(docs, "a.txt", 'A', &va);
    b = file(docs, "b.txt", 'B', &vb);
    gone = file(docs, "gone.txt", 'G', &vg);
    sub = *s.mkdir(docs, "sub");
    c = file(sub, "c.txt", 'C', &vc);
    empty = *s.create_file(docs, "empty");
    moved = file(home, "moved.txt", 'M', nullptr);
    clock_ = 1300;
    ASSERT_TRUE(s.rename(a, docs, "renamed.txt"));
    ASSERT_TRUE(s.set_content(a, manifest_of({'X'}), WriteState::ContentDurable));
    ASSERT_TRUE(s.rename(b, keep, "b.txt"));
    ASSERT_TRUE(s.unlink(gone));
    ASSERT_TRUE(s.unlink(c));
    ASSERT_TRUE(s.unlink(sub));
    ASSERT_TRUE(s.unlink(empty));
    in_place_of_empty = file(docs, "empty", 'E', nullptr);
    ASSERT_TRUE(s.rename(moved, docs, "moved.txt"));
    fresh_dir = *s.mkdir(docs, "new");
    fresh_file = file(fresh_dir, "new.txt", 'N', nullptr);
    clock_ = 1900;
  }
  NodeId file(const NodeId& parent, std::string_view name, char chunk, VersionId* version) {
    const NodeId id = *s_->create_file(parent, name);
    auto v = s_->set_content(id, manifest_of({chunk}), WriteState::ContentDurable);
    EXPECT_TRUE(v);
    if (version && v) *version = *v;
    return id;
  }
  std::optional<MetaStore> s_;
  NodeId docs, keep, a, b, gone, sub, c, empty, moved, in_place_of_empty, fresh_dir, fresh_file;
  VersionId va, vb, vg, vc;
};

TEST_F(StoreRestoreScene, ADryRunLogsNothingAndReturnsThePlanTheRealRunMakes) {
  MetaStore& s = *s_;
  const std::uint64_t len = *s.log_len();
  const std::uint64_t seq = s.last_seq();
  const std::uint64_t mark = s.committed_mark();
  const auto ledger_before = ledger();
  const auto names_before = name_rows();
  const Snapshot tree_before = s.tree().snapshot();
  auto dry = s.restore_at_without(docs, 1200, true, {});
  ASSERT_TRUE(dry) << dry.error().text();
  EXPECT_EQ(*s.log_len(), len);
  EXPECT_EQ(s.last_seq(), seq);
  EXPECT_EQ(s.committed_mark(), mark);
  EXPECT_EQ(ledger(), ledger_before);
  EXPECT_EQ(name_rows(), names_before);
  EXPECT_EQ(s.tree().snapshot(), tree_before);

  // Moves out and removals deepest first, then the folder, moves back, content and files.
  EXPECT_EQ(kinds(*dry), (std::vector<std::size_t>{remove, move_out, remove, recreate_folder, move_back,
                                                   move_back, restore_content, recreate_file, recreate_file}));
  EXPECT_EQ(dry->steps[0], (Plan::Step{Plan::Remove{fresh_file}}));
  // moved.txt and new/ stand at the same depth: listing order puts moved.txt first.
  EXPECT_EQ(dry->steps[1], (Plan::Step{Plan::MoveOut{"moved.txt", moved, at(s, NodeId::ROOT, "home")}}));
  EXPECT_EQ(dry->steps[2], (Plan::Step{Plan::Remove{fresh_dir}}));
  const auto* folder = std::get_if<Plan::RecreateFolder>(&dry->steps[3].v);
  ASSERT_NE(folder, nullptr);
  EXPECT_EQ(folder->name, "sub");
  EXPECT_EQ(folder->parent, docs);
  EXPECT_NE(folder->id, sub);  // a fresh id, not the deleted one
  EXPECT_EQ(dry->steps[4], (Plan::Step{Plan::MoveBack{"a.txt", a, docs}}));
  EXPECT_EQ(dry->steps[5], (Plan::Step{Plan::MoveBack{"b.txt", b, docs}}));
  EXPECT_EQ(dry->steps[6], (Plan::Step{Plan::RestoreContent{a, va}}));
  // The file made under the deleted empty file's name stands for it; the empty one had no
  // version then, so the new one keeps its content and nothing is said.
  const auto* gone_back = std::get_if<Plan::RecreateFile>(&dry->steps[7].v);
  ASSERT_NE(gone_back, nullptr);
  EXPECT_EQ(gone_back->name, "gone.txt");
  EXPECT_EQ(gone_back->version, vg);
  const auto* c_back = std::get_if<Plan::RecreateFile>(&dry->steps[8].v);
  ASSERT_NE(c_back, nullptr);
  EXPECT_EQ(c_back->parent, folder->id);  // into the folder made again
  EXPECT_EQ(c_back->version, vc);
  EXPECT_TRUE(dry->problems.empty());
  EXPECT_FALSE(dry->approximate_names);

  auto real = s.restore_at_without(docs, 1200, false, {});
  ASSERT_TRUE(real) << real.error().text();
  EXPECT_EQ(kinds(*real), kinds(*dry));
}

TEST_F(StoreRestoreScene, ARestoreBringsThePastBackAndSurvivesReopening) {
  MetaStore& s = *s_;
  const std::uint64_t len = *s.log_len();
  auto p = s.restore_at_without(docs, 1200, false, {});
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_GT(*s.log_len(), len);

  auto names = s.tree().readdir(docs);
  ASSERT_TRUE(names);
  std::vector<std::string> listed;
  for (const auto& e : *names) listed.emplace_back(e.name);
  EXPECT_EQ(listed, (std::vector<std::string>{"a.txt", "b.txt", "empty", "gone.txt", "sub"}));
  EXPECT_EQ(at(s, docs, "a.txt"), a);
  EXPECT_EQ(content_of(s, a), va);
  EXPECT_EQ(at(s, docs, "b.txt"), b);
  EXPECT_FALSE(has(s, keep, "b.txt"));
  EXPECT_EQ(at(s, docs, "empty"), in_place_of_empty);
  EXPECT_EQ(content_of(s, at(s, docs, "gone.txt")), vg);
  const NodeId sub_now = at(s, docs, "sub");
  EXPECT_EQ(content_of(s, at(s, sub_now, "c.txt")), vc);
  EXPECT_EQ(at(s, at(s, NodeId::ROOT, "home"), "moved.txt"), moved);
  EXPECT_FALSE(s.tree().get(fresh_dir));
  EXPECT_FALSE(s.tree().get(fresh_file));

  // Restored content is current in the ledger again.
  auto row = s.version(at(s, docs, "gone.txt"), vg);
  ASSERT_TRUE(row) << row.error().text();
  EXPECT_FALSE(row->retired);

  // The same restore again has nothing left to do.
  auto again = s.restore_at_without(docs, 1200, true, {});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, Plan{});

  const Snapshot restored = s.tree().snapshot();
  s_.reset();
  MetaStore reopened = open(true);
  EXPECT_EQ(reopened.tree().snapshot(), restored);
}

TEST_F(StoreRestore, AFileMadeInPlaceOfADeletedOneGetsItsContentBack) {
  MetaStore s = open(true);
  clock_ = 1100;
  const NodeId docs = *s.mkdir(NodeId::ROOT, "docs");
  const NodeId old = *s.create_file(docs, "notes");
  const VersionId v = *s.set_content(old, manifest_of({'O'}), WriteState::ContentDurable);
  clock_ = 1300;
  ASSERT_TRUE(s.unlink(old));
  const NodeId fresh = *s.create_file(docs, "notes");
  ASSERT_TRUE(s.set_content(fresh, manifest_of({'N'}), WriteState::ContentDurable));
  auto p = s.restore_at_without(docs, 1200, false, {});
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->steps, (std::vector<Plan::Step>{{Plan::RestoreContent{fresh, v}}}));
  EXPECT_EQ(at(s, docs, "notes"), fresh);
  EXPECT_EQ(content_of(s, fresh), v);
  EXPECT_EQ(s.tree().readdir(docs)->size(), 1u);
}

TEST_F(StoreRestore, AMovedInNodeIsRemovedWhenItsOldFolderIsGoneOrNowInside) {
  MetaStore s = open(true);
  clock_ = 1100;
  const NodeId docs = *s.mkdir(NodeId::ROOT, "docs");
  const NodeId away = *s.mkdir(NodeId::ROOT, "away");
  const NodeId inner = *s.mkdir(NodeId::ROOT, "inner");
  const NodeId x = *s.create_file(away, "x");
  const NodeId y = *s.create_file(inner, "y");
  clock_ = 1300;
  ASSERT_TRUE(s.rename(x, docs, "x"));
  ASSERT_TRUE(s.unlink(away));
  ASSERT_TRUE(s.rename(y, docs, "y"));
  ASSERT_TRUE(s.rename(inner, docs, "inner"));  // y's old folder is now inside docs as well
  auto p = s.restore_at_without(docs, 1200, true, {});
  ASSERT_TRUE(p) << p.error().text();
  // All three stand at the same depth, so listing order holds. inner stood at the root then,
  // outside docs: it goes back there.
  EXPECT_EQ(p->steps, (std::vector<Plan::Step>{{Plan::MoveOut{"inner", inner, NodeId::ROOT}},
                                               {Plan::Remove{x}},
                                               {Plan::Remove{y}}}));
}

TEST_F(StoreRestore, AFolderWhereAFileStoodIsRemovedFirstOrTheFileTakesAFreeName) {
  for (bool filled : {false, true}) {
    SCOPED_TRACE(filled ? "the folder holds a file" : "the folder is empty");
    MetaStore s = open(true);
    clock_ = 1100;
    const NodeId docs = *s.mkdir(NodeId::ROOT, filled ? "docs-filled" : "docs");
    const NodeId f = *s.create_file(docs, "report");
    const VersionId v = *s.set_content(f, manifest_of({'R'}), WriteState::ContentDurable);
    clock_ = 1300;
    ASSERT_TRUE(s.unlink(f));
    const NodeId folder = *s.mkdir(docs, "report");
    if (filled) {
      ASSERT_TRUE(s.create_file(folder, "inside"));
    }
    auto p = s.restore_at_without(docs, 1200, false, {});
    ASSERT_TRUE(p) << p.error().text();
    auto listed = s.tree().readdir(docs);
    ASSERT_TRUE(listed);
    if (!filled) {
      ASSERT_EQ(kinds(*p), (std::vector<std::size_t>{remove, recreate_file}));
      EXPECT_EQ(p->steps[0], (Plan::Step{Plan::Remove{folder}}));
      EXPECT_FALSE(s.tree().get(folder));
      EXPECT_EQ(content_of(s, at(s, docs, "report")), v);
      EXPECT_EQ(listed->size(), 1u);
    } else {
      // The removal of the non-empty folder is skipped; its file is not in the past view either,
      // so it goes first and the folder is then empty and removed.
      ASSERT_EQ(kinds(*p), (std::vector<std::size_t>{remove, remove, recreate_file}));
      EXPECT_FALSE(s.tree().get(folder));
      EXPECT_EQ(content_of(s, at(s, docs, "report")), v);
    }
  }
}

TEST_F(StoreRestore, ASkippedRemovalLeavesTheRecreatedFileAFreeName) {
  // A folder the plan cannot empty: its content is a past node of another folder that still
  // stands there now, so only the folder's removal is planned and the tree refuses it.
  MetaStore s = open(true);
  clock_ = 1100;
  const NodeId docs = *s.mkdir(NodeId::ROOT, "docs");
  const NodeId f = *s.create_file(docs, "report");
  const VersionId v = *s.set_content(f, manifest_of({'R'}), WriteState::ContentDurable);
  const NodeId other = *s.mkdir(docs, "other");
  const NodeId kept = *s.create_file(other, "kept");
  clock_ = 1300;
  ASSERT_TRUE(s.unlink(f));
  const NodeId folder = *s.mkdir(docs, "report");
  ASSERT_TRUE(s.rename(kept, folder, "kept"));
  auto p = s.restore_at_without(docs, 1200, false, {});
  ASSERT_TRUE(p) << p.error().text();
  // The removal is planned before kept moves back, so the tree refuses it: the folder is not
  // empty then. It is reported with the refusal, not listed as done; the file comes back beside
  // it under a free name.
  ASSERT_EQ(kinds(*p), (std::vector<std::size_t>{move_back, recreate_file}));
  ASSERT_EQ(p->problems.size(), 1u);
  EXPECT_EQ(p->problems[0].first, folder);
  EXPECT_TRUE(p->problems[0].second.starts_with("report: ")) << p->problems[0].second;
  EXPECT_NE(p->problems[0].second, "report: ");
  EXPECT_TRUE(s.tree().get(folder));
  EXPECT_EQ(at(s, other, "kept"), kept);
  const auto* back = std::get_if<Plan::RecreateFile>(&p->steps[1].v);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->name, "report");
  const auto n = s.tree().get(back->id);
  ASSERT_TRUE(n);
  EXPECT_NE((*n)->name, "report");
  EXPECT_EQ((*n)->parent, std::optional<NodeId>(docs));
  EXPECT_EQ(content_of(s, back->id), v);
}

TEST_F(StoreRestore, WhatCannotComeBackIsReported) {
  MetaStore s = open(true);
  clock_ = 1100;
  const NodeId docs = *s.mkdir(NodeId::ROOT, "docs");
  const NodeId link = *s.create_symlink(docs, "link", "target");
  const NodeId lost = *s.create_file(docs, "lost");
  const VersionId v_lost = *s.set_content(lost, manifest_of({'L'}), WriteState::ContentDurable);
  const NodeId held = *s.create_file(docs, "held");
  const VersionId v_held = *s.set_content(held, manifest_of({'H'}), WriteState::ContentDurable);
  const NodeId failed = *s.create_file(docs, "failed");
  const VersionId v_failed = *s.set_content(failed, manifest_of({'F'}), WriteState::RecordDurable);
  ASSERT_TRUE(s.set_content_state(failed, v_failed, WriteState::ContentFailed));
  const NodeId late = *s.create_file(docs, "late");  // no content until after the time
  const NodeId kept_gone = *s.create_file(docs, "kept-gone");
  const VersionId v_kept = *s.set_content(kept_gone, manifest_of({'K'}), WriteState::ContentDurable);
  clock_ = 1300;
  ASSERT_TRUE(s.unlink(link));
  ASSERT_TRUE(s.set_content(lost, manifest_of({'l'}), WriteState::ContentDurable));
  ASSERT_TRUE(s.unlink(failed));
  ASSERT_TRUE(s.set_content(late, manifest_of({'T'}), WriteState::ContentDurable));
  const std::uint64_t len = *s.log_len();

  auto p = s.restore_at_without(docs, 1200, false, {v_lost, v_held, v_kept});
  ASSERT_TRUE(p) << p.error().text();
  // `held` and `kept-gone` have their version then now: nothing to do, nothing to say.
  EXPECT_TRUE(p->steps.empty());
  using Problems = std::vector<std::pair<NodeId, std::string>>;
  EXPECT_EQ(p->problems, (Problems{{failed, "failed: its bytes at that time never reached the store"},
                                   {late, "late: its version at that time is not in the ledger"},
                                   {link, "link: a symlink's target is not kept in history"},
                                   {lost, "lost: its bytes at that time are no longer stored"}}));
  EXPECT_EQ(*s.log_len(), len);
  EXPECT_NE(content_of(s, late), std::nullopt);
}

TEST_F(StoreRestore, ARootThatIsMissingOrNotAFolderIsRefusedAndNothingIsLogged) {
  MetaStore s = open(true);
  const NodeId f = *s.create_file(NodeId::ROOT, "f");
  const NodeId missing = NodeId::make();
  const std::uint64_t len = *s.log_len();
  struct Case {
    NodeId root;
    TreeError error;
  };
  for (const Case& c : {Case{missing, {TreeError::NotFound{missing}}}, Case{f, {TreeError::NotAFolder{f}}}}) {
    for (bool dry : {true, false}) {
      auto p = s.restore_at_without(c.root, 500, dry, {});
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error(), StoreError::tree(c.error));
    }
  }
  EXPECT_EQ(*s.log_len(), len);
}

TEST_F(StoreRestore, AnEarlyTimeGivesApproximateNames) {
  MetaStore s = open(true);
  clock_ = 5000;
  const NodeId docs = *s.mkdir(NodeId::ROOT, "docs");
  put_meta(store::key_names_since_ms, 4000);
  auto p = s.restore_at_without(docs, 3000, true, {});
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_TRUE(p->approximate_names);
  EXPECT_FALSE(s.restore_at_without(docs, 4500, true, {})->approximate_names);
}

TEST_F(StoreRestore, APlanOverAGivenTreeUsesTheGivenIds) {
  // `plan` is pure: the same inputs and the same ids give the same plan, and the tree is unchanged.
  MetaStore s = open(true);
  clock_ = 1100;
  const NodeId docs = *s.mkdir(NodeId::ROOT, "docs");
  const NodeId sub = *s.mkdir(docs, "sub");
  const NodeId e = *s.create_file(sub, "e");
  clock_ = 1300;
  ASSERT_TRUE(s.unlink(e));
  ASSERT_TRUE(s.unlink(sub));
  auto past = s.subtree_at(docs, 1200);
  auto positions = s.positions_at(1200);
  ASSERT_TRUE(past && positions);
  std::uint8_t next = 0;
  auto maker = [&next] {
    NodeId id;
    id.uuid.bytes.fill(++next);
    return id;
  };
  NodeId one, two;
  one.uuid.bytes.fill(1);
  two.uuid.bytes.fill(2);
  const Snapshot before = s.tree().snapshot();
  const Plan p = plan(s.tree(), docs, *past, *positions, maker);
  EXPECT_EQ(p.steps, (std::vector<Plan::Step>{{Plan::RecreateFolder{"sub", one, docs}},
                                              {Plan::RecreateEmpty{"e", two, one}}}));
  EXPECT_EQ(s.tree().snapshot(), before);
}

TEST_F(StoreRestore, RestoreBringsAManifestBackAsANewFile) {
  struct Case {
    bool device;
    bool keep_name;
    bool parent_alive;
    std::string expected;  // the name the new file gets ("recovered-with-device" is worked out below)
  };
  int n_case = 0;
  for (const Case& c : {Case{true, false, false, "recovered-with-device"}, Case{false, false, true, "f (recovered).txt"},
                        Case{false, true, true, "f (2).txt"}, Case{true, true, false, "f.txt"}}) {
    SCOPED_TRACE(c.expected);
    path_ = dir_ / ("meta-" + std::to_string(++n_case) + ".db");
    MetaStore s = open(c.device);
    clock_ = 700;
    const NodeId folder = *s.mkdir(NodeId::ROOT, "folder");
    ASSERT_TRUE(s.create_file(folder, "f.txt"));
    if (!c.parent_alive) {
      ASSERT_TRUE(s.unlink(at(s, folder, "f.txt")));
      ASSERT_TRUE(s.unlink(folder));
    }
    const std::uint64_t len = *s.log_len();
    auto r = c.keep_name ? s.restore_as(folder, "f.txt", manifest_of({'Q'}), WriteState::ContentDurable, true)
                         : s.restore(folder, "f.txt", manifest_of({'Q'}), WriteState::ContentDurable);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*s.log_len(), len + 1);
    auto n = s.tree().get(r->first);
    ASSERT_TRUE(n);
    const NodeId where = c.parent_alive ? folder : NodeId::ROOT;
    EXPECT_EQ((*n)->parent, std::optional<NodeId>(where));
    const std::string expected =
        c.expected == "recovered-with-device" ? rebase::names::recovered_name("f.txt", s.author()) : c.expected;
    EXPECT_EQ((*n)->name, expected);
    ASSERT_NE((*n)->content(), nullptr);
    EXPECT_EQ((*n)->content()->version.id, r->second);
    EXPECT_EQ((*n)->content()->version.committed_ms, 700u);
    EXPECT_EQ((*n)->content()->state, WriteState::ContentDurable);
    EXPECT_EQ(s.version(r->first, r->second)->installed_ms, 700u);
  }
}

TEST_F(StoreRestore, RestoreReturnsTheCommitsRefusal) {
  MetaStore s = open();
  auto r = s.restore_as(NodeId::ROOT, "a/b", manifest_of({'Q'}), WriteState::ContentDurable, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), StoreError::tree({TreeError::InvalidName{"a/b"}}));
}

}  // namespace
}  // namespace vorn::meta
