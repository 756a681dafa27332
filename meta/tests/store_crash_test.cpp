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

#include "vorn/kv/testing/crash_harness.h"
#include "vorn/kv/testing/power_cut_vfs.h"
#include "vorn/meta/testing/store_fixture.h"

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


// ---- Pulling pages across a crash ----

// The server's log for the pull test: cycles of three from another device, a folder, a file in
// it and content for the file (chunk letters cycling, so counts add up across cycles).
GlobalRecord pulled(std::uint64_t g, const DeviceId& from) {
  const std::uint64_t c = (g - 1) / 3;
  const NodeId folder = id_of('D', c), file = id_of('F', c);
  R r = [&] {
    switch ((g - 1) % 3) {
      case 0: return R{R::CreateFolder{folder, NodeId::ROOT, "p" + std::to_string(c), g}};
      case 1: return R{R::CreateFile{file, folder, "f", g}};
      default: {
        VersionId v;
        v.uuid = id_of('V', c).uuid;
        model::TxnKey t;
        t.id = id_of('T', c).uuid;
        FileVersion fv{v, testing::manifest_of({static_cast<char>('a' + c % 5)}), t, g};
        return R{R::SetContent{file, std::move(fv), model::WriteState::ContentDurable, g, Base::empty()}};
      }
    }
  }();
  return GlobalRecord{g, from, g, std::move(r)};
}

constexpr std::uint64_t page_size = 5;
constexpr std::uint64_t pulled_total = 150;

std::vector<GlobalRecord> page_of(std::uint64_t first, const DeviceId& from) {
  std::vector<GlobalRecord> p;
  for (std::uint64_t g = first; g < first + page_size && g <= pulled_total; ++g) p.push_back(pulled(g, from));
  return p;
}

// A folder of this device's own that stays pending throughout, so pages take the path that
// works on copies and writes a whole page in one transaction; its name never clashes.
const R mine{R::CreateFolder{id_of('m', 0), NodeId::ROOT, "mine", 1}};

// A child pulls the server's log page by page and is killed at a random moment; the parent
// reopens and pulls the page the cursor stands in again. The second pull must skip what the
// first committed and finish the page: the mirror is exactly the log's records through the page,
// the cursor is the page's last number, every pulled record has exactly one log row, and the
// ledger holds no row twice (one name row per creation, chunk counts one per version).
TEST_F(StoreCrash, PullingAPageAgainAfterAKillIsIdempotent) {
  const int runs = kvt::crash_runs(8);
  const DeviceId other = [] {
    DeviceId d;
    d.uuid = id_of('o', 0).uuid;
    return d;
  }();
  std::mt19937_64 rng(0x9a9e);
  for (int run = 0; run < runs; ++run) {
    const auto path = dir_ / ("pull" + std::to_string(run) + ".db");
    const bool pending = run % 2 == 0;
    const bool relaxed = run % 4 < 2;
    const std::uint64_t kill_after = 1 + rng() % (pulled_total / page_size - 2);
    const auto delay = std::chrono::microseconds(rng() % 3000);
    auto child = kvt::run_and_kill(
        [&](kvt::Acks& acks) {
          auto s = MetaStore::open_inner(path, true, fixed_clock());
          if (!s) acks.fail(s.error().text());
          s->set_relaxed(relaxed);
          if (pending)
            if (auto c = s->commit(mine); !c) acks.fail(c.error().text());
          for (std::uint64_t first = 1; first <= pulled_total; first += page_size) {
            auto r = s->commit_remote_page(page_of(first, other), {});
            if (!r) acks.fail(r.error().text());
            acks.ack(first + page_size - 1);
          }
          // Start over so the parent's kill always lands on a writer.
          for (;;) {
            auto r = s->commit_remote_page(page_of(1, other), {});
            if (!r) acks.fail(r.error().text());
          }
        },
        kill_after, delay);
    ASSERT_TRUE(child.failure.empty()) << child.failure;
    ASSERT_TRUE(child.killed);
    const std::uint64_t acked = child.acks.empty() ? 0 : child.acks.back().n;
    SCOPED_TRACE("run " + std::to_string(run) + (pending ? " pending" : " alone") + (relaxed ? " relaxed" : ""));

    auto s = MetaStore::open_inner(path, true, fixed_clock());
    ASSERT_TRUE(s) << s.error().text();
    auto intact = s->check_integrity();
    EXPECT_TRUE(intact && *intact);
    const std::uint64_t cursor = s->remote_cursor();
    EXPECT_GE(cursor, acked);
    EXPECT_LE(cursor, std::min(pulled_total, acked + page_size));
    // With a record pending, a page is one transaction: the cursor stands at a page's end.
    if (pending) {
      EXPECT_EQ(cursor % page_size, 0u) << cursor;
    }
    const std::uint64_t first = cursor == 0 ? 1 : (cursor - 1) / page_size * page_size + 1;
    const std::uint64_t end = std::min(pulled_total, first + page_size - 1);

    auto again = s->commit_remote_page(page_of(first, other), {});
    ASSERT_TRUE(again) << again.error().text();
    ASSERT_EQ(again->applied.size(), end - first + 1);
    for (std::uint64_t g = first; g <= end; ++g)
      EXPECT_EQ(std::holds_alternative<Applied::Skipped>(again->applied[g - first].v), g <= cursor) << g;
    EXPECT_EQ(s->remote_cursor(), end);

    Tree want = Tree::make(created_ms);
    for (std::uint64_t g = 1; g <= end; ++g) ASSERT_TRUE(want.apply(pulled(g, other).record));
    EXPECT_EQ(s->mirror().snapshot(), want.snapshot());
    EXPECT_EQ(s->tree().node_count(), want.node_count() + (pending ? 1 : 0));
    EXPECT_EQ(s->pending().size(), pending ? 1u : 0u);

    const auto keep = path_;
    path_ = path;
    EXPECT_EQ(meta("remote_cursor"), end);
    std::map<std::uint64_t, int> rows_of_gseq;
    for (const auto& [seq, e] : wal_rows())
      if (const auto* r = std::get_if<wal::Entry::Remote>(&e.v)) ++rows_of_gseq[r->gseq];
    EXPECT_EQ(rows_of_gseq.size(), end);
    for (const auto& [g, n] : rows_of_gseq) EXPECT_EQ(n, 1) << "gseq " << g;
    const std::uint64_t creations = end / 3 + (end % 3 >= 1 ? 1 : 0) + end / 3 + (end % 3 >= 2 ? 1 : 0);
    EXPECT_EQ(name_rows().size(), creations + (pending ? 1 : 0));
    const std::uint64_t contents = end / 3;
    EXPECT_EQ(ledger().size(), contents);
    for (char c = 'a'; c < 'a' + 5; ++c) {
      std::uint64_t n = 0;
      for (std::uint64_t k = 0; k < contents; ++k) n += ('a' + k % 5) == static_cast<std::uint64_t>(c);
      auto ref = ref_row(c);
      EXPECT_EQ(ref ? ref->count : 0, n) << c;
    }
    path_ = keep;
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace vorn::meta
