// The store across crashes: a child process mutates, compacts and syncs a store until it is
// killed with SIGKILL at a random moment, and, in process, a simulated power cut throws away
// every write the disk was not made to keep. Reopening must always give the tree after one whole
// step (a prefix of what was done, never a torn step), with every durable step in it, pending
// numbers and log rows in agreement, and an intact file.
#include <gtest/gtest.h>

#include <random>

#include "crash_harness.h"
#include "power_cut_vfs.h"
#include "store_fixture.h"

namespace vorn::meta {
namespace {

using testing::StoreTest;
namespace kvt = kv::testing;

// Step i (from 1): odd steps make the folder "d<i>", even steps rename "d<i-1>" to "e<i-1>".
// Every step is one commit, so the names after step m say m.
std::vector<std::string> names_after(std::uint64_t m) {
  std::vector<std::string> out;
  for (std::uint64_t j = 1; j <= m; j += 2) out.push_back((j + 1 <= m ? "e" : "d") + std::to_string(j));
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> names_in(const Tree& t) {
  std::vector<std::string> out;
  const auto entries = t.readdir(NodeId::ROOT);
  for (const auto& e : *entries) out.emplace_back(e.name);
  std::sort(out.begin(), out.end());
  return out;
}

// Runs steps from + 1 through to on the store; `done(i)` after each that returned. Compacts
// every 16 steps and syncs every `sync_every` steps (0: never), reporting a sync as `synced(i)`.
// Returns the last step that returned.
template <class Done, class Synced>
std::uint64_t run_steps(MetaStore& s, std::uint64_t from, std::uint64_t to, std::uint64_t sync_every, Done done,
                        Synced synced) {
  for (std::uint64_t i = from + 1; i <= to; ++i) {
    StoreResult<void> r;
    if (i % 2 == 1) {
      auto made = s.mkdir(NodeId::ROOT, "d" + std::to_string(i));
      if (!made) r = std::unexpected(made.error());
    } else {
      auto id = *s.tree().lookup(NodeId::ROOT, "d" + std::to_string(i - 1));
      if (!id) return i - 1;
      r = s.rename(*id, NodeId::ROOT, "e" + std::to_string(i - 1));
    }
    if (!r) return i - 1;
    done(i);
    if (i % 16 == 0)
      if (!s.compact()) return i;
    if (sync_every && i % sync_every == 0) {
      if (!s.sync()) return i;
      synced(i);
    }
  }
  return to;
}

class StoreCrash : public StoreTest {
 public:
  std::map<std::uint64_t, wal::Entry> wal_rows_of(const std::filesystem::path& p) {
    auto keep = path_;
    path_ = p;
    auto rows = wal_rows();
    path_ = keep;
    return rows;
  }
};

// Reopens the store and finds the step it holds, checking its shape on the way.
std::uint64_t reopen_and_check(StoreCrash& t, const std::filesystem::path& path) {
  auto s = MetaStore::open_inner(path, true);
  if (!s) {
    ADD_FAILURE() << "reopen: " << s.error().text();
    return 0;
  }
  auto ok = s->check_integrity();
  EXPECT_TRUE(ok && *ok);
  const auto names = names_in(s->tree());
  // Each odd step adds a name, so the count bounds the step to two candidates.
  std::uint64_t m = names.empty() ? 0 : 2 * names.size() - 1;
  if (names_after(m) != names && names_after(m + 1) == names) ++m;
  EXPECT_EQ(names_after(m), names) << "the tree is not the state after any whole step";
  auto rows = t.wal_rows_of(path);
  for (const auto& [seq, record] : s->pending()) {
    auto it = rows.find(seq);
    EXPECT_TRUE(it != rows.end() && std::holds_alternative<wal::Entry::Local>(it->second.v)) << "pending " << seq;
  }
  EXPECT_EQ(s->pending().size(), m) << "one pending record per step";
  if (!rows.empty()) {
    EXPECT_GE(s->last_seq(), rows.rbegin()->first);
  }
  EXPECT_TRUE(s->mirror().node_count() == 1) << "nothing was pulled, so the mirror is only the root";
  return m;
}

// The page cache survives SIGKILL: every step that returned is there, relaxed or not, and at
// most the one in flight besides.
TEST_F(StoreCrash, AKilledWriterLosesNoStepThatReturned) {
  const int runs = kvt::crash_runs(12);
  std::mt19937_64 rng(0x570e);
  for (int run = 0; run < runs; ++run) {
    const auto path = dir_ / ("run" + std::to_string(run) + ".db");
    const bool relaxed = run % 2 == 0;
    std::uint64_t last = 0;
    for (int round = 0; round < 2; ++round) {
      const std::uint64_t kill_after = 1 + rng() % 60;
      const auto delay = std::chrono::microseconds(rng() % 4000);
      const std::uint64_t from = last;
      auto child = kvt::run_and_kill(
          [&](kvt::Acks& acks) {
            auto s = MetaStore::open_inner(path, true);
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
      last = reopen_and_check(*this, path);
      EXPECT_GE(last, max_ack);
      EXPECT_LE(last, max_ack + 1);
      if (HasFailure()) return;
    }
  }
}

// A power cut at a random write or sync: every step made durable survives (each step in durable
// mode, steps up to the last sync in relaxed mode), what survives is the state after one whole
// step, and relaxed steps do get lost, which is what shows the split is real.
TEST_F(StoreCrash, APowerCutLosesOnlyWhatWasNotDurable) {
  const int runs = kvt::crash_runs(12) * 3;
  kvt::PowerCutVfs vfs("power-cut-store");
  std::mt19937_64 rng(0xfeed);
  int lost_relaxed = 0;
  for (int run = 0; run < runs; ++run) {
    const auto path = dir_ / ("cut" + std::to_string(run) + ".db");
    const bool relaxed = run % 3 != 0;
    const auto loss = run % 2 == 0 ? kvt::Loss::All : kvt::Loss::Some;
    vfs.reset();
    vfs.cut_after(1 + rng() % 1500);
    std::uint64_t durable = 0;
    std::uint64_t returned = 0;
    std::uint64_t attempted = 0;
    {
      OpenSettings settings;
      settings.vfs = vfs.name();
      auto s = MetaStore::open_inner(path, true, settings);
      if (s) {
        s->set_relaxed(relaxed);
        attempted = run_steps(
                        *s, 0, 400, relaxed ? 7 : 0,
                        [&](std::uint64_t i) {
                          returned = i;
                          if (!relaxed) durable = i;
                        },
                        [&](std::uint64_t i) { durable = i; }) +
                    1;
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
    const std::uint64_t last = reopen_and_check(*this, path);
    EXPECT_GE(last, durable);
    EXPECT_LE(last, attempted);
    if (relaxed && last < returned) ++lost_relaxed;
    if (HasFailure()) return;
  }
  EXPECT_GT(lost_relaxed, 0) << "no power cut lost a relaxed step: the cut does not bite";
}

}  // namespace
}  // namespace vorn::meta
