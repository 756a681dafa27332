// Two devices syncing through a small stand-in for the sync server: each pulls, then pushes its
// pending records while they apply to the server's tree. After conflicting changes and a few
// rounds both devices must hold the same tree, with nothing pending, and keep it across reopening.
#include <gtest/gtest.h>

#include "store_fixture.h"

namespace vorn::meta {
namespace {

using testing::StoreTest;
using R = WalRecord;

// The server's order: every accepted record with its global number, and the tree they make.
class Server {
 public:
  // Pulls everything after the store's cursor, then pushes what applies, in pending order.
  void cycle(MetaStore& s) {
    std::vector<GlobalRecord> page;
    for (const GlobalRecord& g : log_)
      if (g.gseq > s.remote_cursor()) page.push_back(g);
    auto pulled = s.commit_remote_page(page, {});
    ASSERT_TRUE(pulled) << pulled.error().text();
    for (const auto& [seq, record] : s.pending()) {
      auto& pushed = pushed_[*s.device()];
      if (seq <= pushed) continue;
      if (!tree_.check(record)) break;  // the server refuses; the device rebases on its next pull
      ASSERT_TRUE(tree_.apply(record));
      log_.push_back(GlobalRecord{log_.size() + 1, *s.device(), seq, record});
      pushed = seq;
    }
  }
  const Tree& tree() const { return tree_; }

 private:
  std::vector<GlobalRecord> log_;
  std::map<DeviceId, std::uint64_t> pushed_;
  Tree tree_ = Tree::make(1000);
};

class StoreSync : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    other_path_ = dir_ / "other.db";
  }
  MetaStore open_other() {
    auto s = MetaStore::open_inner(other_path_, true, settings());
    if (!s) ADD_FAILURE() << s.error().text();
    return std::move(*s);
  }
  std::filesystem::path other_path_;
};

TEST_F(StoreSync, ConflictingDevicesConverge) {
  Server server;
  MetaStore a = open(true);
  MetaStore b = open_other();
  ASSERT_TRUE(a.name_device("Ada"));
  ASSERT_TRUE(b.name_device("Bob"));
  const NodeId shared = *a.mkdir(NodeId::ROOT, "shared");
  server.cycle(a);
  server.cycle(b);
  ASSERT_TRUE(*b.tree().lookup(NodeId::ROOT, "shared"));

  // Both make "notes.txt" in the folder; A writes content, B removes the folder's other child
  // and renames; A's file is then written again against a base B never saw.
  const NodeId fa = *a.create_file(shared, "notes.txt");
  const NodeId fb = *b.create_file(shared, "notes.txt");
  const VersionId va = *a.set_content(fa, testing::manifest_of({'A'}), model::WriteState::RecordDurable);
  ASSERT_TRUE(b.set_content(fb, testing::manifest_of({'B'}), model::WriteState::RecordDurable));
  ASSERT_TRUE(b.mkdir(NodeId::ROOT, "only on b"));
  server.cycle(a);  // A's records reach the server first
  server.cycle(b);  // B's create clashes: rebased to a conflict name, then pushed
  // B writes A's file; A, not having pulled that, writes it too against the version it knows.
  ASSERT_TRUE(b.set_content_based(fa, testing::manifest_of({'D'}), model::WriteState::RecordDurable, 1500,
                                  Base::version(va)));
  server.cycle(b);
  auto stale = a.set_content_based(fa, testing::manifest_of({'C'}), model::WriteState::RecordDurable, 2000,
                                   Base::version(va));
  ASSERT_TRUE(stale);
  EXPECT_FALSE(stale->settled);  // A's own tree still had va
  for (int round = 0; round < 4; ++round) {
    server.cycle(a);
    server.cycle(b);
  }
  EXPECT_TRUE(a.pending().empty());
  EXPECT_TRUE(b.pending().empty());
  EXPECT_EQ(a.tree().snapshot(), b.tree().snapshot());
  EXPECT_EQ(a.tree().snapshot(), server.tree().snapshot());
  const auto names = b.tree().readdir(shared);
  ASSERT_TRUE(names);
  std::vector<std::string> listed;
  for (const auto& e : *names) listed.emplace_back(e.name);
  EXPECT_EQ(listed, (std::vector<std::string>{"notes (conflict from Bob).txt",
                                              "notes (conflicted copy from Ada 1970-01-01).txt", "notes.txt"}));

  // Both reopen to the same tree, with nothing pending and no rows to replay wrongly.
  const Snapshot agreed = a.tree().snapshot();
  {
    MetaStore gone_a = std::move(a);
    MetaStore gone_b = std::move(b);
  }
  MetaStore a2 = open(true);
  MetaStore b2 = open_other();
  EXPECT_EQ(a2.tree().snapshot(), agreed);
  EXPECT_EQ(b2.tree().snapshot(), agreed);
  EXPECT_TRUE(a2.pending().empty());
  // The ledger of B knows A's versions, recorded under A's device.
  auto hist = b2.history(fa);
  ASSERT_TRUE(hist);
  // A's first version and B's write; A's write that lost the race lives on in the copy.
  ASSERT_EQ(hist->size(), 2u);
  EXPECT_EQ((*hist)[1].version.id, va);
  EXPECT_EQ((*hist)[1].by, a2.device());
  EXPECT_EQ((*hist)[0].by, b2.device());
  // On A the lost write was installed, then superseded when it moved to the copy.
  auto mine = a2.history(fa);
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->size(), 3u);
}

}  // namespace
}  // namespace vorn::meta
