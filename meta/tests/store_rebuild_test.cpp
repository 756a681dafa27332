// Rebuilding a store from another's view: the same tree under the same ids, numbered after it.
#include <gtest/gtest.h>

#include "vorn/meta/testing/store_fixture.h"

namespace vorn::meta {
namespace {

using testing::StoreTest;
using R = WalRecord;

class StoreRebuild : public StoreTest {};

TEST_F(StoreRebuild, TheNewStoreShowsTheSameTreeAsPendingRecords) {
  MetaStore old = open(true);
  const NodeId docs = *old.mkdir(NodeId::ROOT, "docs");
  const NodeId sub = *old.mkdir(docs, "sub");
  const NodeId f = *old.create_file(docs, "a.txt");
  const VersionId v = *old.set_content(f, testing::manifest_of({'A'}), model::WriteState::ContentDurable);
  ASSERT_TRUE(old.set_xattr(f, "user.tag", std::vector<std::uint8_t>{1, 2}));
  ASSERT_TRUE(old.set_mode(sub, 0700));
  ASSERT_TRUE(old.create_symlink(sub, "link", "../a.txt"));
  ASSERT_TRUE(old.create_file(NodeId::ROOT, "empty"));
  const FileVersion b1 = testing::version_of({'B'}), b2 = testing::version_of({'C'});
  ASSERT_TRUE(old.commit(R{R::Branch{f, b1, model::WriteState::RecordDurable, Base::version(v), DeviceId::make(), "x", 9}}));
  ASSERT_TRUE(old.commit(R{R::Branch{f, b2, model::WriteState::RecordDurable, Base::version(v), DeviceId::make(), "y", 9}}));

  auto rebuilt = old.rebuild_from_view(dir_ / "rebuilt.db");
  ASSERT_TRUE(rebuilt) << rebuilt.error().text();
  const Tree& t = rebuilt->tree();
  EXPECT_EQ(t.node_count(), old.tree().node_count());
  for (const Node& n : old.tree().nodes()) {
    auto m = t.get(n.id);
    ASSERT_TRUE(m) << n.name;
    EXPECT_EQ((*m)->name, n.name);
    EXPECT_EQ((*m)->parent, n.parent);
    EXPECT_EQ((*m)->kind, n.kind);
    EXPECT_EQ((*m)->xattrs, n.xattrs);
    EXPECT_EQ((*m)->mode, n.mode);
    EXPECT_EQ((*m)->branches.size(), n.branches.size());
  }
  // Numbers continue after the old store's, and folders come before their children.
  const auto& pending = rebuilt->pending();
  ASSERT_FALSE(pending.empty());
  EXPECT_GT(pending.front().first, old.last_seq());
  std::vector<std::string> kinds;
  for (const auto& [seq, r] : pending) kinds.emplace_back(r.kind_name());
  // Breadth first, siblings by name: docs, empty; then a.txt (with its two branches), sub; then
  // link; then the attribute pass.
  const std::vector<std::string> want = {"create-folder", "create-file", "restore",        "branch",
                                         "branch",        "create-folder", "create-symlink", "set-mode"};
  EXPECT_EQ(kinds, want);  // the restore carried the attribute, so no set-xattr is logged
  EXPECT_FALSE(rebuilt->unsynced());
}

// A drive holding nothing but its root: the new store logs only the root's attributes (none
// when it has none), numbered after everything the old store used, and its next local record
// too comes after the old numbers.
TEST_F(StoreRebuild, AnEmptyDriveGivesOnlyTheRootsAttributes) {
  struct Case {
    const char* name;
    bool attributes;
  };
  for (const Case c : {Case{"bare root", false}, Case{"root with attributes", true}}) {
    SCOPED_TRACE(c.name);
    const auto old_path = dir_ / (std::string(c.name) + ".db");
    auto old = MetaStore::open_inner(old_path, true, settings());
    ASSERT_TRUE(old);
    // Numbers get used without leaving anything behind.
    const NodeId gone = *old->mkdir(NodeId::ROOT, "gone");
    ASSERT_TRUE(old->unlink(gone));
    if (c.attributes) {
      ASSERT_TRUE(old->set_xattr(NodeId::ROOT, "user.b", std::vector<std::uint8_t>{2}));
      ASSERT_TRUE(old->set_xattr(NodeId::ROOT, "user.a", std::vector<std::uint8_t>{1}));
      ASSERT_TRUE(old->set_mode(NodeId::ROOT, 0750));
    }
    ASSERT_EQ(old->tree().node_count(), 1u);
    const std::uint64_t old_last = old->last_seq();
    const std::uint64_t root_ms = old->tree().get(NodeId::ROOT).value()->modified_ms;

    const auto at = dir_ / (std::string(c.name) + "-rebuilt.db");
    auto rebuilt = old->rebuild_from_view(at);
    ASSERT_TRUE(rebuilt) << rebuilt.error().text();
    EXPECT_EQ(rebuilt->tree().node_count(), 1u);
    std::vector<R> want;
    if (c.attributes) {
      want.push_back(R{R::SetXattr{NodeId::ROOT, "user.a", std::vector<std::uint8_t>{1}, root_ms}});
      want.push_back(R{R::SetXattr{NodeId::ROOT, "user.b", std::vector<std::uint8_t>{2}, root_ms}});
      want.push_back(R{R::SetMode{NodeId::ROOT, 0750, root_ms}});
    }
    std::vector<R> logged;
    for (const auto& [seq, r] : rebuilt->pending()) {
      EXPECT_GT(seq, old_last);
      logged.push_back(r);
    }
    EXPECT_EQ(logged, want);
    const auto keep = path_;
    path_ = at;
    for (const auto& [seq, e] : wal_rows()) {
      EXPECT_GT(seq, old_last) << "row " << seq;
      EXPECT_TRUE(std::holds_alternative<wal::Entry::Local>(e.v)) << "row " << seq;
    }
    EXPECT_EQ(meta("local_floor"), old_last);
    path_ = keep;
    EXPECT_GE(rebuilt->last_seq(), old_last);
    ASSERT_TRUE(rebuilt->mkdir(NodeId::ROOT, "next"));
    EXPECT_GT(rebuilt->pending().back().first, old_last);
    EXPECT_EQ(rebuilt->tree().get(NodeId::ROOT).value()->xattrs, old->tree().get(NodeId::ROOT).value()->xattrs);
    EXPECT_EQ(rebuilt->tree().get(NodeId::ROOT).value()->mode, old->tree().get(NodeId::ROOT).value()->mode);
  }
}

}  // namespace
}  // namespace vorn::meta
