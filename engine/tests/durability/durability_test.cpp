// The engine's side of durability: finalize under its gate, releasing parked writes, new keys, the
// network coming back, quiet, and reading a recorded version.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>

#include "vorn/engine/testing/engine_probe.h"
#include "vorn/engine/testing/versions.h"
#include "vorn/testing/log.h"
#include "drive_fixture.h"

namespace vorn::engine {
namespace {

using testing::DriveFixture;
using testing::SyncDouble;

// Adds parking by hand to the drive fixture, so that a test can start from a parked write without
// first driving an upload into failure.
class DurabilityTest : public DriveFixture {
 protected:
  // Sets the park under the cell's mutex, as the staged state is shared with the engine. The file
  // must already have a staging, since the cell is used without a check.
  static void park(Engine& e, const meta::NodeId& id, bool permanent) {
    auto cell = EngineProbe::staging(e).get(id);
    std::lock_guard lock(cell->mutex);
    cell->staged.parked = Parked{"the store is unreachable", 1, permanent};
  }

};

TEST_F(DurabilityTest, AFailedFinalizeIsNotedAndASuccessRetriesTransientParks) {
  vorn::testing::CapturedLog log;
  auto e = open_drive();
  ASSERT_TRUE(e);
  const auto id = staged_file(*e, "f", "x");
  const auto transient = staged_file(*e, "transient", "y");
  const auto permanent = staged_file(*e, "permanent", "z");
  // Both are parked, but only the transient one may be released when another file's upload
  // succeeds; the permanent one stays until `unpark` is called.
  park(*e, transient, false);
  park(*e, permanent, true);

  // A failure releases nothing; it is counted and backs off.
  faults().refuse([](const storage::SharedBytes&) { return true; });
  auto failed = run(e->finalize(id, false));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(std::holds_alternative<EngineError::Upload>(failed.error().v)) << failed.error().text();
  EXPECT_EQ(e->parked().size(), 2u);
  EXPECT_EQ(e->finalizing(), 0u);
  {
    // The failed run must leave the staging dirty, with its failure counted and a retry time set,
    // so that the write is still there to try again. The block gives the lock back before the next
    // finalize.
    auto cell = EngineProbe::staging(*e).get(id);
    std::lock_guard lock(cell->mutex);
    EXPECT_EQ(cell->staged.failures, 1u);
    EXPECT_TRUE(cell->staged.retry_at);
    EXPECT_TRUE(cell->staged.dirty());
  }

  faults().refuse({});
  // Finalizing by hand does not wait for the retry time that the failure set: the clock has not
  // moved, and the call still goes through.
  ASSERT_TRUE(run(e->finalize(id, false)));
  EXPECT_EQ(e->finalizing(), 0u);
  EXPECT_FALSE(EngineProbe::staging(*e).finalize_gate(id)->is_locked());
  EXPECT_FALSE(EngineProbe::staging(*e).get(id)) << "the settled staging is retired";
  const auto still = e->parked();
  ASSERT_EQ(still.size(), 1u);
  EXPECT_EQ(still[0].first, permanent);
  const std::string text = log.take();
  EXPECT_EQ(testing::count_of(text, "the store answers again; retrying parked writes count=1"), 1u) << text;

  // Nothing to freeze any more: success without a word.
  ASSERT_TRUE(run(e->finalize(id, false)));
  // `take` also empties the log, so this sees only what was written since the line above was
  // found.
  EXPECT_EQ(testing::count_of(log.take(), "the store answers again"), 0u);
}

TEST_F(DurabilityTest, UnparkReleasesTellsAndRepublishesBadges) {
  vorn::testing::CapturedLog log;
  auto e = open_drive(true);
  ASSERT_TRUE(e);
  const auto a = staged_file(*e, "a", "x");
  const auto b = staged_file(*e, "b", "y");
  park(*e, a, true);
  park(*e, b, false);

  const auto cursor = e->states()->cursor();
  // Naming a file releases it even though its park is permanent.
  EXPECT_EQ(e->unpark(a), 1u);
  EXPECT_EQ(e->parked().size(), 1u);
  EXPECT_EQ(testing::count_of(log.take(), "retrying parked writes count=1"), 1u);
  auto pushed = e->states()->since(cursor);
  std::set<meta::NodeId> nodes;
  for (const auto& s : pushed.entries) {
    nodes.insert(s.node);
    EXPECT_FALSE(s.subtree);
  }
  // `b` is told as well, though it stays parked: releasing one file sends out the badges of both.
  EXPECT_EQ(nodes, (std::set<meta::NodeId>{a, b}));

  // Everything: the sync client is asked to release its parked records and nudged.
  const int nudges = sync->nudges;
  // Only `b` was still parked, so the count is 1; the next call finds nothing, returns 0 and logs
  // no line.
  EXPECT_EQ(e->unpark(std::nullopt), 1u);
  EXPECT_TRUE(e->parked().empty());
  EXPECT_EQ(sync->nudges, nudges + 1);
  EXPECT_EQ(e->unpark(std::nullopt), 0u);
  EXPECT_EQ(testing::count_of(log.take(), "retrying parked writes count="), 1u);
}

TEST_F(DurabilityTest, NewKeysFinishWhatWaitedForThem) {
  vorn::testing::CapturedLog log;
  auto e = open_drive(true);
  ASSERT_TRUE(e);
  const auto waiting = staged_file(*e, "waiting", "x");
  {
    auto cell = EngineProbe::staging(*e).get(waiting);
    std::lock_guard lock(cell->mutex);
    cell->staged.failures = 1;
    // The retry lies an hour ahead and the clock is never moved, so only the arrival of keys can
    // bring this write forward.
    cell->staged.retry_at = clock->now() + std::chrono::hours(1);
  }
  const int nudges = sync->nudges;
  // Applying the kind of keys already in force is no change: it returns false and does not nudge
  // the sync client.
  EXPECT_FALSE(e->apply_keys(Keys::Plain{}));
  EXPECT_EQ(sync->nudges, nudges);

  // A change to unknown keys counts as a change like any other, and it releases the waiting write.
  EXPECT_TRUE(e->apply_keys(Keys::Unknown{}));
  EXPECT_GT(sync->nudges, nudges);
  EXPECT_EQ(testing::count_of(log.take(), "this drive's keys arrived: finishing what waited for them count=1"), 1u);
  // Nothing waits any more: the change is told by the keys alone.
  EXPECT_TRUE(e->apply_keys(Keys::Plain{}));
  EXPECT_EQ(testing::count_of(log.take(), "this drive's keys arrived"), 0u);
}

TEST_F(DurabilityTest, TheNetworkComingBackProbesOneSetAsideUpload) {
  vorn::testing::CapturedLog log;
  auto e = open_drive(true);
  ASSERT_TRUE(e);
  const auto id = staged_file(*e, "f", "x");
  park(*e, id, false);
  const int nudges = sync->nudges;
  // Losing the network starts nothing; only its return nudges the client and tries the parked
  // upload.
  e->set_network(false);
  EXPECT_EQ(sync->nudges, nudges);
  EXPECT_EQ(testing::count_of(log.take(), "the network is back"), 0u);
  e->set_network(true);
  EXPECT_EQ(sync->nudges, nudges + 1);
  EXPECT_EQ(testing::count_of(log.take(), "the network is back: trying a set-aside upload now id=" + id.text()), 1u);
}

// A pause reaches the sync client once per change, not once per call; the badges turn offline
// only once the server has been unreachable for more than 30 seconds, or the network is down.
TEST_F(DurabilityTest, PausesReachTheClientOnceAndOfflineStartsPastThirtySeconds) {
  // The engine's wall clock, driven by the test.
  std::atomic<std::uint64_t> now{1'000'000};
  // Built by hand instead of with `open_drive`, whose `change` callback reaches the settings but
  // not the host, where the wall clock is set.
  auto c = config();
  c.local_reserve = 0;
  c.sync = sync::SyncConfig{.server = "http://127.0.0.1:1"};
  auto h = host();
  h.start_sync = SyncDouble::starter(sync);
  // The clock is captured by reference; `now` is declared first and so outlives the `opened` and
  // `e` of this test.
  h.now_ms = [&now] { return now.load(); };
  auto opened = try_open(c, h);
  ASSERT_TRUE(opened) << opened.error().text();
  auto e = *opened;
  ASSERT_TRUE(e);
  e->set_paused(true);
  e->set_paused(true);
  EXPECT_TRUE(e->paused());
  // The client counts pauses and resumes alike: pausing twice makes 1, resuming twice then makes
  // 2.
  EXPECT_EQ(sync->pauses, 1);
  EXPECT_TRUE(sync->paused);
  e->set_paused(false);
  e->set_paused(false);
  EXPECT_EQ(sync->pauses, 2);
  EXPECT_FALSE(sync->paused);

  // Each change of the connection re-emits the root's badge, for the whole tree; no change, nothing.
  auto told = [&, cursor = e->states()->cursor()]() mutable {
    // Each call reads what was pushed since the last one and then moves the cursor on, so every
    // step counts only its own entries.
    auto pushed = e->states()->since(cursor);
    cursor = e->states()->cursor();
    for (const auto& entry : pushed.entries) {
      EXPECT_EQ(entry.node, meta::NodeId{});
      EXPECT_TRUE(entry.subtree);
    }
    return pushed.entries.size();
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    std::size_t pushes;
  };
  // The steps run in order on one engine, each starting from the state the last one left. The
  // server is lost at 1,000,000 ms; at 1,030,000 exactly 30,000 ms have passed, which is not yet
  // offline, and at 1,030,001 the badge changes once. The later 5,000 ms change nothing, as the
  // drive is already offline.
  const Step steps[] = {
      {"reachable", [] {}, 0},
      {"unreachable just now",
       [&] { sync->unreachable_at = static_cast<std::int64_t>(now.load()); }, 0},
      {"unreachable for exactly 30 s", [&] { now += 30'000; }, 0},
      {"unreachable for 30,001 ms", [&] { now += 1; }, 1},
      {"still unreachable", [&] { now += 5'000; }, 0},
      {"reachable again", [&] { sync->unreachable_at = -1; }, 1},
      {"the network down", [&] { e->set_network(false); }, 1},
      {"the network down while the server answers", [] {}, 0},
      {"the network back", [&] { e->set_network(true); }, 1},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    st.change();
    // Looks at the connection again after each step. For the network steps, `set_network` and this
    // call together may push only one entry.
    e->note_connection();
    EXPECT_EQ(told(), st.pushes);
  }
}

TEST_F(DurabilityTest, QuietMeansNothingUnsentHereOrInTheOutbox) {
  {
    auto e = open_drive();
    ASSERT_TRUE(e);
    // Without a sync client a new folder has no outbox to wait in, so the drive stays quiet; the
    // same act in the second drive below ends the quiet.
    folder(*e, "no outbox without a sync client");
    EXPECT_TRUE(e->quiet());
    const auto id = staged_file(*e, "f", "x");
    EXPECT_FALSE(e->quiet());
    auto cell = EngineProbe::staging(*e).get(id);
    std::lock_guard lock(cell->mutex);
    cell->staged.mark_clean(cell->staged.generation);
  }
  auto e = open_drive(true);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->quiet());
  folder(*e, "waits in the outbox");
  EXPECT_FALSE(e->quiet());
}

TEST_F(DurabilityTest, ReadVersionReadsTheRecordedManifest) {
  auto e = open_drive();
  ASSERT_TRUE(e);
  const std::string text = "hello, recorded world";
  auto file = EngineProbe::with_meta_mut(*e, [](meta::MetaStore& s) { return s.create_file(meta::NodeId::ROOT, "f"); });
  ASSERT_TRUE(file);
  const auto version = testing::seed_version(rt, *e, *file, testing::bytes_of(text), {.store = store()}).version;
  // Seeding only notes its failures and goes on, so the test stops here before reading a version
  // that was not fully made.
  ASSERT_FALSE(HasFailure());

  struct Case {
    std::uint64_t offset, len;
    std::string want;
  };
  // Lengths whose end would wrap past 2^64 read to the end of the version, not nothing.
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // The text is 21 bytes long, so offset 21 is its end and 500 lies past it; both read as empty
  // and still succeed. With offset 7 and the largest length, a plain sum would wrap to 6, before
  // the start, yet the read must give everything from byte 7.
  const Case cases[] = {{0, 5, "hello"},   {7, 100, "recorded world"}, {21, 4, ""},         {500, 4, ""},
                        {0, 0, ""},        {7, max, "recorded world"}, {0, max - 3, text}, {max, max, ""},
                        {max, 1, ""}};
  for (const auto& tc : cases) {
    auto got = run(e->read_version(*file, version, tc.offset, tc.len));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(std::string(got->span().begin(), got->span().end()), tc.want) << tc.offset << "+" << tc.len;
  }

  // A version the file never had is an error, unlike an offset past the end, which is an empty
  // read.
  auto missing = run(e->read_version(*file, meta::VersionId::make(), 0, 1));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(std::holds_alternative<EngineError::Meta>(missing.error().v)) << missing.error().text();
}

}  // namespace
}  // namespace vorn::engine
