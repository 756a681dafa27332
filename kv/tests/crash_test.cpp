// Crash and power-loss tests of the commit contract: a SIGKILL loses nothing that committed; a
// power cut loses nothing that committed durably (or before a sync), and whatever survives is
// exactly the state after some commit, never a torn one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include "vorn/kv/testing/crash_harness.h"
#include "vorn/kv/testing/power_cut_vfs.h"
#include "temp_dir.h"
#include "vorn/kv/db.h"
#include "vorn/kv/file.h"
#include "vorn/kv/table.h"

namespace vorn::kv {
namespace {

constexpr Table<U64, Blob> rows{"rows"};
constexpr Table<Text, U64> marks{"marks"};

std::uint64_t mix(std::uint64_t seed, std::uint64_t i, std::uint64_t salt) {
  std::uint64_t x = seed * 0x9e3779b97f4a7c15ull ^ (i + 0x632be59bd9b4e019ull) * 0xbf58476d1ce4e5b9ull ^ salt;
  x ^= x >> 31;
  x *= 0x94d049bb133111ebull;
  x ^= x >> 29;
  return x;
}

std::vector<std::uint8_t> row_value(std::uint64_t key) {
  std::vector<std::uint8_t> v(150 + key * 37 % 100);
  for (std::size_t j = 0; j < v.size(); ++j) v[j] = static_cast<std::uint8_t>(key * 131 + j);
  return v;
}

// What commits 1..last of a workload leave: rows [floor, next) and the marks.
struct Model {
  std::uint64_t last = 0;
  std::uint64_t next = 0;
  std::uint64_t floor = 0;
};

// Commit i (from 1): puts 1 to 4 rows; every tenth also removes the rows below a new floor.
struct Step {
  std::uint64_t rows;
  bool trim;
  Durability durability;
  bool sync_after;
};

Step step_of(std::uint64_t seed, std::uint64_t i, double durable_share) {
  bool durable = static_cast<double>(mix(seed, i, 1) % 1000) < durable_share * 1000.0;
  return Step{1 + mix(seed, i, 0) % 4, i % 10 == 0, durable ? Durability::Durable : Durability::Relaxed,
              mix(seed, i, 2) % 11 == 0};
}

Model advance(Model m, const Step& s) {
  m.last += 1;
  m.next += s.rows;
  if (s.trim && m.next > 15) m.floor = std::max(m.floor, m.next - 15);
  return m;
}

Model model_at(std::uint64_t seed, std::uint64_t last, double durable_share) {
  Model m;
  for (std::uint64_t i = 1; i <= last; ++i) m = advance(m, step_of(seed, i, durable_share));
  return m;
}

struct Progress {
  std::uint64_t acked = 0;            // the last commit that returned
  std::uint64_t durable_through = 0;  // the last commit known durable (durable commit or sync)
  std::uint64_t attempted = 0;        // the last commit begun
};

// Runs commits after `from` up to `until`; stops at the first error (a cut power supply).
template <class OnAck>
Progress write_commits(Db& db, std::uint64_t seed, std::uint64_t from, std::uint64_t until, double durable_share,
                       OnAck&& on_ack) {
  Progress p{from, from, from};
  Model m = model_at(seed, from, durable_share);
  for (std::uint64_t i = from + 1; i <= until; ++i) {
    Step s = step_of(seed, i, durable_share);
    Model n = advance(m, s);
    p.attempted = i;
    auto w = db.write(s.durability);
    if (!w) return p;
    bool ok = true;
    if (i == 1) ok = rows.create(*w).has_value() && marks.create(*w).has_value();
    for (std::uint64_t k = m.next; ok && k < n.next; ++k) ok = rows.put(*w, k, row_value(k)).has_value();
    if (ok && n.floor != m.floor) ok = rows.remove_range(*w, Range<U64>{std::nullopt, n.floor}).has_value();
    ok = ok && marks.put(*w, "last", n.last).has_value() && marks.put(*w, "next", n.next).has_value() &&
         marks.put(*w, "floor", n.floor).has_value();
    if (!ok) return p;
    if (!w->commit()) return p;
    m = n;
    p.acked = i;
    if (s.durability == Durability::Durable) p.durable_through = i;
    on_ack(i);
    if (s.sync_after) {
      if (!db.sync()) return p;
      p.durable_through = i;
    }
  }
  return p;
}

// Opens the file as it was left and checks that it holds exactly the state after some commit;
// returns that commit's number.
std::uint64_t check_store(const std::filesystem::path& path, std::uint64_t seed, double durable_share) {
  auto db = Db::open(path);
  if (!db) {
    ADD_FAILURE() << "reopen failed: " << db.error().text();
    return 0;
  }
  auto r = db->read();
  if (!r) {
    ADD_FAILURE() << r.error().text();
    return 0;
  }
  auto have = marks.exists(*r);
  if (!have || !*have) {
    auto rows_there = rows.exists(*r);
    EXPECT_TRUE(rows_there && !*rows_there) << "rows without marks";
    return 0;
  }
  auto last = marks.get(*r, "last");
  if (!last || !last->has_value()) {
    ADD_FAILURE() << "no last mark";
    return 0;
  }
  Model m = model_at(seed, **last, durable_share);
  EXPECT_EQ(marks.get(*r, "next").value(), std::optional<std::uint64_t>(m.next));
  EXPECT_EQ(marks.get(*r, "floor").value(), std::optional<std::uint64_t>(m.floor));
  std::uint64_t expect = m.floor;
  bool values_ok = true;
  auto scanned = rows.scan(*r, Range<U64>::all(), [&](std::uint64_t k, std::span<const std::uint8_t> v) {
    if (k != expect) return false;
    auto want = row_value(k);
    if (!std::equal(v.begin(), v.end(), want.begin(), want.end())) values_ok = false;
    ++expect;
    return true;
  });
  EXPECT_TRUE(scanned) << scanned.error().text();
  EXPECT_EQ(expect, m.next) << "rows are not those of commit " << **last;
  EXPECT_TRUE(values_ok) << "a row's value is torn";
  auto integrity = db->check_integrity();
  EXPECT_TRUE(integrity && *integrity == Integrity::Intact);
  return **last;
}

class CrashTest : public TempDirTest {};

// Checkpoints every few pages, so crashes and cuts also land in and after checkpoints.
Options small_checkpoints(int pages) {
  Options o;
  o.checkpoint_pages = pages;
  return o;
}

// The page cache survives a SIGKILL, so every commit that returned, relaxed or durable, is there,
// and at most the one commit in flight besides.
TEST(CrashHarness, AChildThatHangsIsKilledAtItsDeadlineAndTheRunFails) {
  const auto run = testing::run_and_kill(
      [](testing::Acks& a) {
        a.ack(1);
        for (;;) ::pause();
      },
      2, std::chrono::microseconds(0), std::chrono::milliseconds(200));
  EXPECT_TRUE(run.timed_out);
  EXPECT_FALSE(run.killed);
  EXPECT_EQ(run.acks.size(), 1u);
  EXPECT_NE(run.failure.find("sent no report"), std::string::npos) << run.failure;
}

TEST_F(CrashTest, KilledWriterLosesNoCommitThatReturned) {
  const int runs = testing::crash_runs(24);
  const double durable_share = 0.05;  // a SIGKILL treats both kinds alike; fsyncs only slow it
  std::mt19937_64 rng(0x5eed);
  for (int run = 0; run < runs; ++run) {
    auto path = dir_ / ("run" + std::to_string(run) + ".db");
    std::uint64_t seed = rng();
    std::uint64_t last = 0;
    // Two rounds on one file: the second writer starts from what the first crash left.
    for (int round = 0; round < 2; ++round) {
      std::uint64_t kill_after = 1 + rng() % 150;
      auto delay = std::chrono::microseconds(rng() % 3000);
      std::uint64_t from = last;
      auto child = testing::run_and_kill(
          [&](testing::Acks& acks) {
            // Odd runs checkpoint every 50 pages, through the power-cut VFS (never cut): it passes
            // writes on as they come, which is all a SIGKILL can see, and spares the many fsyncs.
            std::optional<testing::PowerCutVfs> vfs;
            Options o;
            if (run % 2 == 1) {
              vfs.emplace("kill-kv");
              o = small_checkpoints(50);
              o.vfs = vfs->name();
            }
            auto db = Db::open(path, o);
            if (!db) acks.fail(db.error().text());
            write_commits(*db, seed, from, from + 100000, durable_share, [&](std::uint64_t i) { acks.ack(i); });
            acks.fail("the writer stopped before it was killed");
          },
          kill_after, delay);
      ASSERT_TRUE(child.failure.empty()) << child.failure;
      ASSERT_TRUE(child.killed);
      std::uint64_t max_ack = child.acks.empty() ? from : child.acks.back().n;
      last = check_store(path, seed, durable_share);
      SCOPED_TRACE("run " + std::to_string(run) + " round " + std::to_string(round));
      EXPECT_GE(last, max_ack);
      EXPECT_LE(last, max_ack + 1);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

class PowerLossTest : public CrashTest {};

// A power cut at a random write, sync or truncation: every durable commit (and everything before
// a sync) survives; what survives is the state after one commit; and relaxed commits do get lost,
// which is what makes the test mean something.
TEST_F(PowerLossTest, CutLosesOnlyWhatWasNotDurable) {
  const int runs = testing::crash_runs(24) * 2;
  const double durable_share = 0.1;
  testing::PowerCutVfs vfs("power-cut-kv");
  std::mt19937_64 rng(0xc0ffee);
  int lost_relaxed = 0;
  for (int run = 0; run < runs; ++run) {
    auto path = dir_ / ("run" + std::to_string(run) + ".db");
    std::uint64_t seed = rng();
    const testing::Loss losses[] = {testing::Loss::All, testing::Loss::Some, testing::Loss::Torn};
    auto loss = losses[run % 3];
    std::uint64_t last = 0;
    // Two sessions on one file: the second starts from what the first cut left, so its cut may
    // land while a damaged WAL is being recovered or replaced.
    for (int round = 0; round < 2; ++round) {
      vfs.reset();
      vfs.cut_after(1 + rng() % 6000);
      Progress p{last, last, last};
      {
        Options o = small_checkpoints(50);
        o.vfs = vfs.name();
        auto db = Db::open(path, o);
        if (db) p = write_commits(*db, seed, last, last + 1500, durable_share, [](std::uint64_t) {});
        // Power goes before the clean close could checkpoint and sync.
        vfs.cut_now();
      }
      vfs.restore(loss, seed + static_cast<std::uint64_t>(round));
      SCOPED_TRACE("run " + std::to_string(run) + " round " + std::to_string(round));
      last = check_store(path, seed, durable_share);
      EXPECT_GE(last, p.durable_through);
      EXPECT_LE(last, p.attempted);
      if (last < p.acked) ++lost_relaxed;
      if (::testing::Test::HasFailure()) return;
    }
  }
  EXPECT_GT(lost_relaxed, 0) << "no power cut lost a relaxed commit: the cut does not bite";
}

}  // namespace
}  // namespace vorn::kv
