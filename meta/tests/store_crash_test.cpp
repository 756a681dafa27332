// The store across crashes: a child process mutates, compacts and syncs a store until it is
// killed with SIGKILL at a random moment, and, in process, a simulated power cut throws away
// every write the disk was not made to keep. Reopening must always give exactly the tree after
// one whole step (never a torn one), with every durable step in it, pending numbers and log rows
// in agreement, and an intact file.
//
// The steps are a fixed script of records with ids drawn from the step number, so the test knows
// the tree after every step, the one in flight included, without asking the child.
#include <gtest/gtest.h>

#include <random>

#include "crash_harness.h"
#include "power_cut_vfs.h"
#include "store_fixture.h"

namespace vorn::meta {
namespace {

using testing::StoreTest;
namespace kvt = kv::testing;
using R = WalRecord;

NodeId id_of(char what, std::uint64_t c) {
  NodeId n;
  n.uuid.bytes[0] = static_cast<std::uint8_t>(what);
  for (int b = 0; b < 8; ++b) n.uuid.bytes[8 + b] = static_cast<std::uint8_t>(c >> (8 * b));
  return n;
}

// Step i (from 1), in cycles of six: a folder, a file in it, content for the file (which touches
// the ledger and the chunk counts), an extended attribute, a move to the root, and the removal of
// the previous cycle's file (which retires its version). Each step changes the tree.
R step(std::uint64_t i) {
  const std::uint64_t c = (i - 1) / 6;
  const NodeId folder = id_of('d', c), file = id_of('f', c);
  switch ((i - 1) % 6) {
    case 0: return R{R::CreateFolder{folder, NodeId::ROOT, "d" + std::to_string(c), i}};
    case 1: return R{R::CreateFile{file, folder, "f" + std::to_string(c) + ".txt", i}};
    case 2: {
      VersionId v;
      v.uuid = id_of('v', c).uuid;
      model::TxnKey t;
      t.id = id_of('t', c).uuid;
      FileVersion fv{v, testing::manifest_of({static_cast<char>('A' + c % 26), 'z'}), t, i};
      return R{R::SetContent{file, std::move(fv), model::WriteState::RecordDurable, i, Base::empty()}};
    }
    case 3: return R{R::SetXattr{file, "user.step", std::vector<std::uint8_t>{static_cast<std::uint8_t>(c)}, i}};
    case 4: return R{R::Rename{file, NodeId::ROOT, "r" + std::to_string(c) + ".txt", i}};
    default:
      if (c == 0) return R{R::SetMode{folder, 0700, i}};
      return R{R::Unlink{id_of('f', c - 1), i}};
  }
}

std::uint64_t digest(const Tree& t) {
  std::uint64_t h = 1469598103934665603ull;
  for (std::uint8_t b : t.encode_snapshot()) h = (h ^ b) * 1099511628211ull;
  return h;
}

constexpr std::uint64_t created_ms = 1000;

// Digests of the tree after 0, 1, 2, ... steps, grown on demand.
class Expected {
 public:
  std::uint64_t at(std::uint64_t m) {
    while (digests_.size() <= m) {
      if (!digests_.empty()) {
        auto a = tree_.apply(step(digests_.size()));
        EXPECT_TRUE(a) << a.error().text();
      }
      digests_.push_back(digest(tree_));
    }
    return digests_[m];
  }

 private:
  Tree tree_ = Tree::make(created_ms);
  std::vector<std::uint64_t> digests_;
};

OpenSettings fixed_clock(std::string vfs = {}) {
  OpenSettings s;
  s.now_ms = [] { return created_ms; };
  s.vfs = std::move(vfs);
  return s;
}

// Runs steps from + 1 through to; `done(i)` after each that returned, `synced(i)` after each
// sync. Compacts every 16 steps; syncs every `sync_every` steps (0: never). Returns the last
// step attempted.
template <class Done, class Synced>
std::uint64_t run_steps(MetaStore& s, std::uint64_t from, std::uint64_t to, std::uint64_t sync_every, Done done,
                        Synced synced) {
  for (std::uint64_t i = from + 1; i <= to; ++i) {
    if (!s.commit(step(i))) return i;
    done(i);
    if (i % 16 == 0 && !s.compact()) return i;
    if (sync_every && i % sync_every == 0) {
      if (!s.sync()) return i;
      synced(i);
    }
  }
  return to;
}

class StoreCrash : public StoreTest {
 protected:
  // Reopens the store and returns the step whose tree it holds, checking on the way that it is
  // one of [low, high] and that the log, the pending list and the file agree.
  std::uint64_t reopen(const std::filesystem::path& p, bool device, std::uint64_t low, std::uint64_t high) {
    auto s = MetaStore::open_inner(p, device, fixed_clock());
    if (!s) {
      ADD_FAILURE() << "reopen: " << s.error().text();
      return 0;
    }
    auto ok = s->check_integrity();
    EXPECT_TRUE(ok && *ok);
    const std::uint64_t d = digest(s->tree());
    std::optional<std::uint64_t> m;
    for (std::uint64_t k = low; k <= high && !m; ++k)
      if (expected_.at(k) == d) m = k;
    if (!m) {
      ADD_FAILURE() << "the tree is not the tree after any step from " << low << " to " << high;
      return 0;
    }
    const auto keep = path_;
    path_ = p;
    const auto rows = wal_rows();
    path_ = keep;
    if (device) {
      // Nothing was pulled: every step is pending under its local row, and the mirror is bare.
      EXPECT_EQ(s->pending().size(), *m);
      for (const auto& [seq, record] : s->pending()) {
        auto it = rows.find(seq);
        EXPECT_TRUE(it != rows.end() && std::holds_alternative<wal::Entry::Local>(it->second.v)) << "pending " << seq;
      }
      EXPECT_EQ(s->mirror().node_count(), 1u);
    } else {
      EXPECT_TRUE(s->pending().empty());
    }
    if (!rows.empty()) {
      EXPECT_GE(s->last_seq(), rows.rbegin()->first);
    }
    EXPECT_GE(s->last_seq(), *m > 0 && device ? s->pending().back().first : 0);
    return *m;
  }

  Expected expected_;
};

// The page cache survives SIGKILL: every step that returned is there, relaxed or not, and at
// most the one in flight besides.
TEST_F(StoreCrash, AKilledWriterLosesNoStepThatReturned) {
  const int runs = kvt::crash_runs(12);
  std::mt19937_64 rng(0x570e);
  for (int run = 0; run < runs; ++run) {
    const auto path = dir_ / ("run" + std::to_string(run) + ".db");
    const bool relaxed = run % 2 == 0;
    const bool device = run % 4 < 2;
    std::uint64_t last = 0;
    for (int round = 0; round < 2; ++round) {
      const std::uint64_t kill_after = 1 + rng() % 80;
      const auto delay = std::chrono::microseconds(rng() % 4000);
      const std::uint64_t from = last;
      auto child = kvt::run_and_kill(
          [&](kvt::Acks& acks) {
            auto s = MetaStore::open_inner(path, device, fixed_clock());
            if (!s) acks.fail(s.error().text());
            s->set_relaxed(relaxed);
            run_steps(*s, from, from + 100000, relaxed ? 5 : 0, [&](std::uint64_t i) { acks.ack(i); },
                      [](std::uint64_t) {});
            acks.fail("the writer stopped before it was killed");
          },
          kill_after, delay);
      ASSERT_TRUE(child.failure.empty()) << child.failure;
      ASSERT_TRUE(child.killed);
      const std::uint64_t max_ack = child.acks.empty() ? from : child.acks.back().n;
      SCOPED_TRACE("run " + std::to_string(run) + " round " + std::to_string(round));
      last = reopen(path, device, max_ack, max_ack + 1);
      if (HasFailure()) return;
    }
  }
}

// A power cut at a random write or sync: every step made durable survives (each step in durable
// mode, the steps up to the last sync in relaxed mode), what survives is the tree after one
// whole step, and relaxed steps do get lost, which is what shows the split is real.
TEST_F(StoreCrash, APowerCutLosesOnlyWhatWasNotDurable) {
  const int runs = kvt::crash_runs(12) * 3;
  kvt::PowerCutVfs vfs("power-cut-store");
  std::mt19937_64 rng(0xfeed);
  int lost_relaxed = 0;
  for (int run = 0; run < runs; ++run) {
    const auto path = dir_ / ("cut" + std::to_string(run) + ".db");
    const bool relaxed = run % 3 != 0;
    const bool device = run % 4 != 3;
    const auto loss = run % 2 == 0 ? kvt::Loss::All : kvt::Loss::Some;
    vfs.reset();
    vfs.cut_after(1 + rng() % 2000);
    std::uint64_t durable = 0;
    std::uint64_t returned = 0;
    std::uint64_t attempted = 0;
    {
      auto s = MetaStore::open_inner(path, device, fixed_clock(vfs.name()));
      if (s) {
        s->set_relaxed(relaxed);
        attempted = run_steps(
            *s, 0, 400, relaxed ? 7 : 0,
            [&](std::uint64_t i) {
              returned = i;
              if (!relaxed) durable = i;
            },
            [&](std::uint64_t i) { durable = i; });
        // Power goes before the closing sync could help.
        vfs.cut_now();
      } else {
        vfs.cut_now();
      }
    }
    vfs.restore(loss, rng());
    SCOPED_TRACE("run " + std::to_string(run) + (relaxed ? " relaxed" : " durable"));
    if (!std::filesystem::exists(path)) {
      EXPECT_EQ(durable, 0u);
      continue;
    }
    const std::uint64_t last = reopen(path, device, durable, attempted);
    if (relaxed && last < returned) ++lost_relaxed;
    if (HasFailure()) return;
  }
  EXPECT_GT(lost_relaxed, 0) << "no power cut lost a relaxed step: the cut does not bite";
}

}  // namespace
}  // namespace vorn::meta
