// When a staged file is due, and how failed finalizes back off and park, on a clock the test moves.
#include <gtest/gtest.h>

#include "vorn/engine/testing/disk_fixture.h"
#include "vorn/engine/testing/engine_probe.h"
#include "vorn/testing/log.h"

namespace vorn::engine {
namespace {

using namespace std::chrono_literals;
using testing::DiskFixture;

class FlushTimingTest : public DiskFixture {
 protected:
  FlushTimingTest() { clock = manual; }

  std::shared_ptr<Engine> open_paused(std::function<void(EngineConfig&)> more = {}) {
    auto c = config();
    c.local_reserve = 0;
    c.paused = true;  // the flusher leaves every file to the test
    c.large_file_bytes = 8 << 20;
    c.cache.reset();
    if (more) more(c);
    auto e = try_open(c);
    EXPECT_TRUE(e) << e.error().text();
    return e ? *e : nullptr;
  }
  bool due(Engine& e, const meta::NodeId& id) {
    const auto all = EngineProbe::staging(e).due(e.flush_timing());
    return std::find(all.begin(), all.end(), id) != all.end();
  }
  void write(Engine& e, const meta::NodeId& id, std::uint64_t at, std::size_t n) {
    const base::Bytes b(n, 5);
    ASSERT_TRUE(run(e.write(id, at, b)));
  }
  meta::NodeId file(Engine& e, const std::string& name) {
    auto id = EngineProbe::with_meta_mut(e, [&](meta::MetaStore& m) { return m.create_file(meta::NodeId::ROOT, name); });
    EXPECT_TRUE(id);
    return *id;
  }

  std::shared_ptr<runtime::ManualClock> manual = std::make_shared<runtime::ManualClock>();
};

TEST_F(FlushTimingTest, TheDueRule) {
  auto e = open_paused();
  ASSERT_TRUE(e);

  // Written once: due after 750 ms of quiet.
  const auto once = file(*e, "once");
  write(*e, once, 0, 10);
  manual->advance(749ms);
  EXPECT_FALSE(due(*e, once));
  manual->advance(1ms);
  EXPECT_TRUE(due(*e, once));

  // A write every 500 ms keeps it waiting until 300 s after it became dirty.
  const auto busy = file(*e, "busy");
  for (int i = 0; i < 599; ++i) {
    write(*e, busy, 0, 10);
    manual->advance(500ms);
    ASSERT_FALSE(due(*e, busy)) << i;
  }
  write(*e, busy, 0, 10);
  manual->advance(500ms);
  EXPECT_TRUE(due(*e, busy));

  // A large file that grew since its freeze waits 10 s; at its frozen size, 750 ms.
  const auto large = file(*e, "large");
  write(*e, large, 0, 8 << 20);
  manual->advance(9999ms);
  EXPECT_FALSE(due(*e, large));
  manual->advance(1ms);
  EXPECT_TRUE(due(*e, large));
  ASSERT_TRUE(e->freeze_if_dirty(large));
  write(*e, large, 0, 10);
  manual->advance(750ms);
  EXPECT_TRUE(due(*e, large));

  // Asked for now: due at once, but not while backing off or parked.
  const auto soon = file(*e, "soon");
  write(*e, soon, 0, 10);
  EXPECT_FALSE(due(*e, soon));
  e->flush_soon(soon);
  EXPECT_TRUE(due(*e, soon));
  auto cell = EngineProbe::staging(*e).get(soon);
  {
    std::lock_guard lock(cell->mutex);
    cell->staged.retry_at = manual->now() + 1s;
  }
  EXPECT_FALSE(due(*e, soon));
  {
    std::lock_guard lock(cell->mutex);
    cell->staged.retry_at.reset();
    cell->staged.parked = Parked{"no", 1, false};
  }
  EXPECT_FALSE(due(*e, soon));

  // Clean files are never due; flush_soon on a node without staging does nothing.
  e->flush_soon(meta::NodeId::make());
  EXPECT_TRUE(e->unlinked_here(meta::NodeId::make()));
}

TEST_F(FlushTimingTest, AThresholdOfZeroMakesNoFileLarge) {
  auto e = open_paused([](EngineConfig& c) { c.large_file_bytes = 0; });
  ASSERT_TRUE(e);
  const auto id = file(*e, "big");
  write(*e, id, 0, 9 << 20);
  manual->advance(750ms);
  EXPECT_TRUE(due(*e, id));
}

TEST_F(FlushTimingTest, FailuresBackOffThenPark) {
  struct Case {
    std::uint32_t park_after;
    bool permanent;
    std::vector<std::uint64_t> backoffs_s;  // one per failure before the one that parks
  };
  const Case cases[] = {
      {8, false, {2, 4, 8, 16, 32, 60, 60}},
      {1, false, {}},
      {8, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "park after " << c.park_after << " permanent " << c.permanent);
    vorn::testing::CapturedLog log;
    auto e = open_paused([&](EngineConfig& cfg) {
      cfg.park_after = c.park_after;
      cfg.root = root() / ("drive" + std::to_string(c.park_after) + (c.permanent ? "p" : ""));
    });
    ASSERT_TRUE(e);
    const auto id = file(*e, "f");
    write(*e, id, 0, 10);
    auto cell = EngineProbe::staging(*e).get(id);
    const EngineError error = c.permanent ? EngineError{EngineError::MetaStalled{"stalled"}}
                                          : EngineError::io_other("the disk said no");
    for (std::size_t i = 0; i < c.backoffs_s.size(); ++i) {
      e->note_finalise_failure(id, cell, error);
      std::lock_guard lock(cell->mutex);
      ASSERT_TRUE(cell->staged.retry_at);
      EXPECT_EQ(*cell->staged.retry_at - manual->now(), std::chrono::seconds(c.backoffs_s[i])) << i;
      EXPECT_FALSE(cell->staged.parked);
    }
    e->note_finalise_failure(id, cell, error);
    {
      std::lock_guard lock(cell->mutex);
      ASSERT_TRUE(cell->staged.parked);
      EXPECT_EQ(cell->staged.parked->permanent, c.permanent);
      EXPECT_FALSE(cell->staged.retry_at);
      EXPECT_EQ(cell->staged.failures, c.backoffs_s.size() + 1);
    }
    const std::string text = log.take();
    EXPECT_EQ(testing::count_of(text, "event=upload_failed"), c.backoffs_s.size()) << text;
    EXPECT_EQ(testing::count_of(text, "event=upload_parked"), 1u) << text;

    // A cancelled upload's failure is not counted.
    {
      std::lock_guard lock(cell->mutex);
      cell->staged.cancelled = true;
      cell->staged.upload_state = 2;
    }
    e->note_finalise_failure(id, cell, error);
    std::lock_guard lock(cell->mutex);
    EXPECT_EQ(cell->staged.failures, c.backoffs_s.size() + 1);
    EXPECT_EQ(cell->staged.upload_state, 0);
  }
}

}  // namespace
}  // namespace vorn::engine
