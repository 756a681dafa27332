// Two devices syncing through a small stand-in for the sync server: each pulls, then pushes its
// pending records while they apply to the server's tree. After conflicting changes and a few
// rounds both devices must hold the same tree, with nothing pending, and keep it across reopening;
// random changes with random pages must converge the same way without losing a write.
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <random>
#include <set>

#include "vorn/meta/testing/store_fixture.h"

namespace vorn::meta {
namespace {

using testing::StoreTest;
using R = WalRecord;

// The server's order: every accepted record with its global number, and the tree they make.
class Server {
 public:
  // Pulls everything after the store's cursor, then pushes what applies, in pending order.
  void cycle(MetaStore& s) { cycle(s, std::numeric_limits<std::size_t>::max(), std::numeric_limits<std::size_t>::max(), std::numeric_limits<std::size_t>::max()); }
  // Pulls at most `pages` pages of `page_size` records; then, only when the store has caught up
  // (as a sync client does), pushes at most `pushes` of its pending records while they apply.
  void cycle(MetaStore& s, std::size_t pages, std::size_t page_size, std::size_t pushes) {
    for (std::size_t n = 0; n < pages; ++n) {
      std::vector<GlobalRecord> page;
      for (const GlobalRecord& g : log_)
        if (g.gseq > s.remote_cursor() && page.size() < page_size) page.push_back(g);
      if (page.empty()) break;
      auto pulled = s.commit_remote_page(page, {});
      ASSERT_TRUE(pulled) << pulled.error().text();
    }
    if (s.remote_cursor() != log_.size()) return;
    std::size_t pushed_now = 0;
    for (const auto& [seq, record] : s.pending()) {
      auto& pushed = pushed_[*s.device()];
      if (seq <= pushed) continue;
      if (pushed_now == pushes) break;
      if (!tree_.check(record)) break;  // the server refuses; the device rebases on its next pull
      ASSERT_TRUE(tree_.apply(record));
      log_.push_back(GlobalRecord{log_.size() + 1, *s.device(), seq, record});
      pushed = seq;
      ++pushed_now;
    }
  }
  const Tree& tree() const { return tree_; }
  const std::vector<GlobalRecord>& log() const { return log_; }
  bool caught_up(const MetaStore& s) const { return s.remote_cursor() == log_.size() && s.pending().empty(); }

 private:
  std::vector<GlobalRecord> log_;
  std::map<DeviceId, std::uint64_t> pushed_;
  Tree tree_ = Tree::make(1000);
};

// What a store holds between any two operations: its view is its mirror with the pending records
// applied in order, and every index of both trees agrees with their nodes. Pages rebuild the view
// in place rather than from a copy of the mirror, so a slip there shows here first.
void expect_view_over_mirror(const MetaStore& s) {
  Tree t = s.mirror();
  for (const auto& [seq, record] : s.pending()) ASSERT_TRUE(t.apply(record)) << "pending record " << seq;
  EXPECT_EQ(t.snapshot(), s.tree().snapshot());
  EXPECT_EQ(s.mirror().audit(), std::nullopt);
  EXPECT_EQ(s.tree().audit(), std::nullopt);
}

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

// ---- Random changes on two devices ----

// Every version a tree holds, as content or as a branch.
std::set<VersionId> held_versions(const Tree& t) {
  std::set<VersionId> out;
  for (const Node& n : t.nodes()) {
    if (const Content* c = n.content()) out.insert(c->version.id);
    for (const Branch& b : n.branches) out.insert(b.version.id);
  }
  return out;
}

// One device's random changes, against its own current tree, with names from a small pool so
// that the two devices clash often. Content is always written against a base: the version the
// device sees now, or (one time in three) one it saw earlier, which makes a stale write.
class Changer {
 public:
  explicit Changer(std::uint64_t seed) : rng_(seed) {}

  // What each content write asked for: the version minted and the base it was written against.
  struct Write {
    NodeId file;
    std::optional<VersionId> base;
    const MetaStore* by = nullptr;
    int step = 0;
  };
  // Nodes a device removed, with the step it did so at.
  struct Removal {
    const MetaStore* by;
    NodeId node;
    int step;
  };

  void change(MetaStore& s, int step, std::map<VersionId, Write>& writes, std::vector<Removal>& removals) {
    const Tree& t = s.tree();
    std::vector<NodeId> folders, files, nodes;
    for (const Node& n : t.nodes()) {
      if (n.kind.is_folder()) folders.push_back(n.id);
      else if (n.kind.is_file()) files.push_back(n.id);
      if (n.id != NodeId::ROOT) nodes.push_back(n.id);
    }
    // Node order in the tree and the ids themselves are random; order by path so that a seed
    // always makes the same run.
    auto by_path = [&](std::vector<NodeId>& v) {
      std::sort(v.begin(), v.end(), [&](const NodeId& x, const NodeId& y) { return *t.path_of(x) < *t.path_of(y); });
    };
    by_path(folders);
    by_path(files);
    by_path(nodes);
    static constexpr const char* folder_names[] = {"a", "b", "c"};
    static constexpr const char* file_names[] = {"x.txt", "y.txt", "z"};
    const std::uint64_t op = rng_() % 10;
    std::optional<StoreError> refused;
    auto note = [&](const auto& r) {
      if (!r) refused = r.error();
    };
    if (op < 2 || (op < 6 && nodes.empty())) {
      note(s.mkdir(pick(folders), folder_names[rng_() % 3]));
    } else if (op < 4 || (op >= 6 && files.empty())) {
      note(s.create_file(pick(folders), file_names[rng_() % 3]));
    } else if (op == 4) {
      note(s.rename(pick(nodes), pick(folders), rng_() % 2 ? file_names[rng_() % 3] : folder_names[rng_() % 3]));
    } else if (op == 5) {
      const NodeId n = pick(nodes);
      auto r = s.unlink(n);
      if (r) removals.push_back({&s, n, step});
      note(r);
    } else if (op < 9) {
      const NodeId f = pick(files);
      const Content* c = (*t.get(f))->content();
      std::optional<VersionId> base;
      auto& seen = seen_[f];
      if (c) {
        base = c->version.id;
        if (std::find(seen.begin(), seen.end(), *base) == seen.end()) seen.push_back(*base);
      }
      if (!seen.empty() && rng_() % 3 == 0) base = seen[rng_() % seen.size()];
      const char letter = static_cast<char>('A' + rng_() % 26);
      auto r = s.set_content_based(f, testing::manifest_of({letter}), model::WriteState::RecordDurable, s.now(),
                                   base ? Base::version(*base) : Base::empty());
      if (r) writes.emplace(r->version, Write{f, base, &s, step});
      note(r);
    } else {
      note(s.set_xattr(pick(nodes), "user.k", std::vector<std::uint8_t>{static_cast<std::uint8_t>(rng_())}));
    }
    // The tree may refuse a change (a taken name, a folder into itself, a folder not empty); any
    // other failure is a fault.
    if (refused) {
      EXPECT_EQ(refused->variant_name(), "Tree") << refused->text();
    }
  }

  std::uint64_t next(std::uint64_t n) { return rng_() % n; }

 private:
  NodeId pick(const std::vector<NodeId>& from) { return from.empty() ? NodeId::ROOT : from[rng_() % from.size()]; }
  std::mt19937_64 rng_;
  std::map<NodeId, std::vector<VersionId>> seen_;
};

// What a failure shows of the record that lost a version.
std::string debug_of(const GlobalRecord& g, const std::map<VersionId, Changer::Write>& writes) {
  std::string out = " device " + g.device.text() + " local " + std::to_string(g.local_seq);
  if (const auto* c = g.record.as<WalRecord::SetContent>()) {
    out += " file " + c->file.text() + " version " + c->version.id.text() + " base " +
           (c->base.version_id() ? c->base.version_id()->text() : std::string(c->base == Base::empty() ? "empty" : "unknown"));
    if (auto w = writes.find(c->version.id); w != writes.end())
      out += " written to " + w->second.file.text() + " over " + (w->second.base ? w->second.base->text() : "nothing");
  }
  return out;
}

// Random changes on two devices, interleaved with pulls in pages of random size and pushes of
// random length. Once everything has been pushed and echoed, both devices and the server hold
// the same tree. And no write is lost: every version written reached the server's tree (as
// content, or as a branch or a conflicted copy when its base was stale), and every version that
// left the server's tree left it by a removal, by a write made knowingly over it, or by a newer
// branch of the same device on the same base, which replaces the older one by design.
// VORN_SYNC_RUNS sets the number of runs (a long mode: hundreds); the default keeps CI short.
TEST_F(StoreSync, RandomChangesOnTwoDevicesConvergeWithoutLosingAWrite) {
  int runs = 12;
  if (const char* env = std::getenv("VORN_SYNC_RUNS")) runs = std::max(1, std::atoi(env));
  constexpr int steps = 150;
  for (int run = 0; run < runs; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    clock_ = 1000;
    Server server;
    auto ra = MetaStore::open_inner(dir_ / ("a" + std::to_string(run) + ".db"), true, settings());
    auto rb = MetaStore::open_inner(dir_ / ("b" + std::to_string(run) + ".db"), true, settings());
    ASSERT_TRUE(ra && rb);
    MetaStore& a = *ra;
    MetaStore& b = *rb;
    ASSERT_TRUE(a.name_device("Ada"));
    ASSERT_TRUE(b.name_device("Bob"));
    if (run % 3 == 2) {
      ASSERT_TRUE(a.set_branches(true));
      ASSERT_TRUE(b.set_branches(true));
    }
    Changer changer(0x5eed0000u + static_cast<std::uint64_t>(run));
    std::map<VersionId, Changer::Write> writes;
    std::vector<Changer::Removal> removals;
    for (int step = 0; step < steps; ++step) {
      ++clock_;
      const std::uint64_t what = changer.next(10);
      MetaStore& d = what % 2 ? a : b;
      if (what < 7) {
        changer.change(d, step, writes, removals);
      } else {
        server.cycle(d, 1 + changer.next(3), 1 + changer.next(4), changer.next(4));
      }
      expect_view_over_mirror(d);
      if (HasFailure()) return;
    }
    for (int round = 0; round < 50 && !(server.caught_up(a) && server.caught_up(b)); ++round) {
      server.cycle(a);
      server.cycle(b);
      if (HasFailure()) return;
    }
    ASSERT_TRUE(server.caught_up(a) && server.caught_up(b)) << "the devices never settled";
    EXPECT_EQ(a.tree().snapshot(), server.tree().snapshot());
    EXPECT_EQ(b.tree().snapshot(), server.tree().snapshot());
    EXPECT_EQ(a.mirror().snapshot(), server.tree().snapshot());
    EXPECT_TRUE(!server.tree().audit()) << *server.tree().audit();

    // Replay the server's order, watching every version come and go.
    Tree t = Tree::make(1000);
    std::set<VersionId> ever = held_versions(t);
    for (const GlobalRecord& g : server.log()) {
      const std::set<VersionId> before = held_versions(t);
      const auto* as_content = g.record.as<WalRecord::SetContent>();
      // The branch a branch record replaces by design: the same device's, on the same base.
      std::optional<VersionId> same_slot;
      if (const auto* br = g.record.as<WalRecord::Branch>())
        if (auto n = t.get(br->file))
          for (const Branch& old : (*n)->branches)
            if (old.device == br->device && old.base == br->base) same_slot = old.version.id;
      ASSERT_TRUE(t.apply(g.record));
      const std::set<VersionId> after = held_versions(t);
      ever.insert(after.begin(), after.end());
      for (const VersionId& v : before) {
        if (after.contains(v)) continue;
        bool allowed = g.record.as<WalRecord::Unlink>() || g.record.as<WalRecord::DropBranch>() || same_slot == v;
        if (as_content) {
          const auto w = writes.find(as_content->version.id);
          allowed = allowed || as_content->base.version_id() == v || (w != writes.end() && w->second.base == v);
          // A stale write to a file removed elsewhere, once its recovered file exists, is set on
          // that file without a base, over whatever it holds: the rebase rules' way of keeping
          // one recovered file per lost one. The version it replaces stays in the file's history
          // (retired as superseded), not in the tree.
          allowed = allowed || (w != writes.end() && as_content->base == Base::unknown() &&
                                as_content->file == rebase::resurrected_id(w->second.file));
        }
        EXPECT_TRUE(allowed) << "version " << v.text() << " was lost by gseq " << g.gseq << " ("
                             << g.record.kind_name() << ")" << debug_of(g, writes);
      }
    }
    // A write reaches the server unless its own device removed the file afterwards (the file,
    // or the conflicted or recovered copy the write was settled into): then the rebase drops
    // the write with the file, and the version stays in that device's history.
    auto removed_by_writer = [&](const VersionId& v, const Changer::Write& w) {
      return std::any_of(removals.begin(), removals.end(), [&](const Changer::Removal& r) {
        return r.by == w.by && r.step > w.step &&
               (r.node == w.file || r.node == rebase::conflict_id(w.file, v) || r.node == rebase::resurrected_id(w.file));
      });
    };
    for (const auto& [v, w] : writes)
      EXPECT_TRUE(ever.contains(v) || removed_by_writer(v, w)) << "the write of " << v.text() << " never reached the server";
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace vorn::meta
