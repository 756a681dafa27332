// The chunk sweeper over a real metadata store and a local-directory store under a fault layer:
// sweeps driven by hand at wall-clock times the test sets, the sweeper task on a clock the test
// moves, and a delete raced against a write that uses the chunk again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "vorn/engine/testing/disk_fixture.h"
#include "vorn/engine/testing/engine_probe.h"
#include "vorn/engine/testing/sync_double.h"
#include "vorn/engine/testing/versions.h"
#include "vorn/testing/log.h"

namespace vorn::engine {
namespace {

using namespace std::chrono_literals;
using testing::bytes_of;

constexpr std::uint64_t day_ms = 86'400'000;
constexpr std::uint64_t start_ms = 1'800'000'000'000;

// What a task hands back to the test's thread: the result is set once, then flagged.
struct Outcome {
  std::optional<EngineResult<void>> result;
  std::atomic<bool> done{false};
  bool ready() const { return done.load(std::memory_order_acquire); }
};

boost::asio::awaitable<void> into(boost::asio::awaitable<EngineResult<void>> op, std::shared_ptr<Outcome> out) {
  auto r = co_await std::move(op);
  out->result.emplace(std::move(r));
  out->done.store(true, std::memory_order_release);
}

bool wait_for(const std::function<bool()>& done) {
  for (int i = 0; i < 12000 && !done(); ++i) std::this_thread::sleep_for(5ms);
  return done();
}

class SweepTest : public testing::DiskFixture {
 protected:
  // Both holds passed at once unless a test keeps the defaults.
  EngineConfig sweep_config(bool default_holds = false) {
    auto c = config();
    c.local_reserve = 0;
    if (!default_holds) {
      c.version_retention = Duration::zero();
      c.unreferenced_grace = Duration::zero();
    }
    return c;
  }
  std::shared_ptr<Engine> open_at(EngineConfig c) {
    auto h = host();
    h.now_ms = [this] { return now.load(); };
    auto opened = try_open(std::move(c), std::move(h));
    if (!opened) ADD_FAILURE() << "open failed: " << opened.error().text();
    return opened ? *opened : nullptr;
  }

  static model::ShardKey key_of(Engine& e, std::string_view text) {
    return testing::encode(bytes_of(text), EngineProbe::config(e).chunk_size).chunks.at(0).key;
  }
  // A file whose one version, holding `text`, is stored and then retired by an unlink: its chunk
  // is no version's once a sweep forgets it.
  model::ShardKey retired(Engine& e, std::string_view name, std::string_view text) {
    const auto id = file(e, name);
    testing::seed_version(rt, e, id, bytes_of(text), {.store = store()});
    auto gone = e.unlink(meta::NodeId::ROOT, name);
    EXPECT_TRUE(gone) << gone.error().text();
    return key_of(e, text);
  }
  meta::NodeId file(Engine& e, std::string_view name) {
    auto id = EngineProbe::with_meta_mut(e, [&](meta::MetaStore& s) { return s.create_file(meta::NodeId::ROOT, name); });
    EXPECT_TRUE(id) << id.error().text();
    return *id;
  }
  // Whether the store under every layer of the engine holds the chunk.
  bool stored(const model::ShardKey& key) {
    auto h = run(faults().inner()->head(key));
    EXPECT_TRUE(h) << h.error().text();
    return h && h->has_value();
  }
  meta::LedgerStats ledger(Engine& e) {
    auto s = e.ledger_stats();
    EXPECT_TRUE(s) << s.error().text();
    return s ? *s : meta::LedgerStats{};
  }
  void sweep(Engine& e) {
    auto swept = run(e.sweep());
    ASSERT_TRUE(swept) << swept.error().text();
  }
  std::shared_ptr<Outcome> start(boost::asio::awaitable<EngineResult<void>> op) {
    auto out = std::make_shared<Outcome>();
    runtime::spawn(rt.executor(), into(std::move(op), out));
    return out;
  }

  std::atomic<std::uint64_t> now{start_ms};
};

TEST_F(SweepTest, VersionsAreForgottenAfterTheirHoldAndChunksDeletedAfterTheirs) {
  auto e = open_at(sweep_config(true));
  ASSERT_TRUE(e);
  const auto key = retired(*e, "old", "bytes nobody keeps");
  const auto live = file(*e, "live");
  testing::seed_version(rt, *e, live, bytes_of("bytes still current"), {.store = store()});
  vorn::testing::CapturedLog log;

  const struct {
    std::uint64_t at_ms;
    std::uint64_t deleted_versions;
    std::uint64_t unreferenced_chunks;
    bool stored;
  } steps[] = {
      {start_ms + 30 * day_ms - 1, 1, 0, true},  // the version hold is not over
      {start_ms + 30 * day_ms, 0, 1, true},      // forgotten: its chunk's count is 0 from now
      {start_ms + 31 * day_ms - 1, 0, 1, true},  // the chunk hold is not over
      {start_ms + 31 * day_ms, 0, 0, false},     // deleted, and its row with it
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.at_ms - start_ms);
    now = step.at_ms;
    sweep(*e);
    const auto stats = ledger(*e);
    EXPECT_EQ(stats.deleted_versions, step.deleted_versions);
    EXPECT_EQ(stats.unreferenced_chunks, step.unreferenced_chunks);
    EXPECT_EQ(stats.current_versions, 1u);
    EXPECT_EQ(stored(key), step.stored);
    // Nothing is logged before a sweep deletes something.
    EXPECT_EQ(log.count("garbage collected"), step.stored ? 0u : 1u);
  }
  EXPECT_EQ(e->chunks_deleted(), 1u);
  EXPECT_TRUE(stored(key_of(*e, "bytes still current")));
  EXPECT_EQ(log.count("garbage collected chunks=1 versions_forgotten=0"), 1u) << log.text();

  // A sweep with nothing to delete logs nothing.
  sweep(*e);
  EXPECT_EQ(log.count("garbage collected"), 1u);
}

TEST_F(SweepTest, WithTheSwitchOffVersionsAreForgottenButNoChunkIsDeleted) {
  auto c = sweep_config();
  c.sweep = false;
  auto e = open_at(c);
  ASSERT_TRUE(e);
  const auto key = retired(*e, "old", "kept in the store");
  vorn::testing::CapturedLog log;
  sweep(*e);
  const auto stats = ledger(*e);
  EXPECT_EQ(stats.deleted_versions, 0u);
  EXPECT_EQ(stats.unreferenced_chunks, 1u);
  EXPECT_TRUE(stored(key));
  EXPECT_EQ(e->chunks_deleted(), 0u);
  EXPECT_EQ(log.count("garbage collected"), 0u);
}

TEST_F(SweepTest, AFailedDeleteIsTriedAgainAtTheNextSweepAndTheOthersGoOn) {
  auto e = open_at(sweep_config());
  ASSERT_TRUE(e);
  const auto refused = retired(*e, "a", "the store refuses to delete this");
  const auto other = retired(*e, "b", "this one goes");
  faults().refuse_deletes([refused](const model::ShardKey& k) { return k == refused; });
  vorn::testing::CapturedLog log;
  sweep(*e);
  EXPECT_TRUE(stored(refused));
  EXPECT_FALSE(stored(other));
  EXPECT_EQ(e->chunks_deleted(), 1u);
  EXPECT_EQ(ledger(*e).unreferenced_chunks, 1u);
  EXPECT_EQ(log.count("could not delete an unreferenced chunk; will retry key=" + refused.path()), 1u) << log.text();

  faults().refuse_deletes({});
  sweep(*e);
  EXPECT_FALSE(stored(refused));
  EXPECT_EQ(e->chunks_deleted(), 2u);
  EXPECT_EQ(ledger(*e).unreferenced_chunks, 0u);
}

TEST_F(SweepTest, AChunkUsedAgainAfterThePlanIsKept) {
  auto e = open_at(sweep_config());
  ASSERT_TRUE(e);
  const std::string texts[] = {"first of two", "second of two"};
  const model::ShardKey keys[] = {retired(*e, "a", texts[0]), retired(*e, "b", texts[1])};
  vorn::testing::CapturedLog log(spdlog::level::debug);
  faults().hold_deletes();
  auto swept = start(e->sweep());
  ASSERT_TRUE(wait_for([&] { return faults().deletes_waiting().size() == 1; }));
  // The chunk the sweep has not come to yet gets a new version meanwhile.
  const std::size_t later = faults().deletes_waiting().at(0) == keys[0] ? 1 : 0;
  testing::seed_version(rt, *e, file(*e, "again"), bytes_of(texts[later]), {});
  faults().release_deletes();
  ASSERT_TRUE(wait_for([&] { return swept->ready(); }));
  ASSERT_TRUE(*swept->result) << swept->result->error().text();
  EXPECT_TRUE(stored(keys[later]));
  EXPECT_FALSE(stored(keys[1 - later]));
  EXPECT_EQ(e->chunks_deleted(), 1u);
  EXPECT_EQ(log.count("referenced again since the sweep; keeping it key=" + keys[later].path() + " referenced=1"), 1u)
      << log.text();
}

TEST_F(SweepTest, TheVersionsOfItemsInTheLocalTrashAreKept) {
  auto e = open_at(sweep_config());
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->mkdir(trashes_id(), trash::uid_name()));
  const auto kept = file(*e, "kept");
  const auto version = testing::seed_version(rt, *e, kept, bytes_of("read from the Trash"), {.store = store()});
  ASSERT_TRUE(run(e->move_to_trash(meta::NodeId::ROOT, "kept", trash::uid_dir_id(), "kept")));
  const auto gone = retired(*e, "gone", "unlinked, held by nothing");

  sweep(*e);
  EXPECT_FALSE(stored(gone)) << "the sweep did not run";
  EXPECT_TRUE(stored(key_of(*e, "read from the Trash")));
  auto rows = e->history(kept);
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].version.id, version.version);
  auto placeholder = e->lookup(trash::uid_dir_id(), "kept");
  ASSERT_TRUE(placeholder && *placeholder);
  auto bytes = run(e->read(**placeholder, 0, 1 << 20));
  ASSERT_TRUE(bytes) << bytes.error().text();
  EXPECT_EQ(std::string(bytes->span().begin(), bytes->span().end()), "read from the Trash");
}

// A chunk the sweep is deleting, written again by another file at the same moment: whatever the
// order, a write that ends durable leaves its chunk in the store. Each round shares a fresh chunk
// between a retired version and a staged file, and lets the delete go at another point of the
// write: before it has hashed, once it has recorded its version (its upload then finds the chunk
// counted once, or, with another version recorded meanwhile, counted twice and checks the store),
// or with no hold at all; in half the rounds the chunk counts as sent a moment ago.
TEST_F(SweepTest, AWriteThatUsesAChunkBeingDeletedLeavesItStored) {
  auto e = open_at(sweep_config());
  ASSERT_TRUE(e);
  enum class Release { Free, BeforeHashing, AfterRecording, AfterRecordingTwice };
  constexpr Release releases[] = {Release::Free, Release::BeforeHashing, Release::AfterRecording,
                                  Release::AfterRecordingTwice};
  const auto refs = [&](const model::ShardKey& k) {
    auto n = EngineProbe::with_meta(*e, [&](const meta::MetaStore& m) { return m.chunk_refs(k); });
    return n ? *n : 0;
  };
  for (int round = 0; round < 32; ++round) {
    const Release release = releases[round % 4];
    const bool sent_lately = (round / 4) % 2 == 0;
    SCOPED_TRACE(::testing::Message() << "round " << round);
    const std::string text = "shared by a retired version and a write, round " + std::to_string(round);
    const std::string n = std::to_string(round);
    const auto key = retired(*e, "retired " + n, text);
    if (sent_lately) EngineProbe::sent(*e).note(key);
    const auto writer = staged_file(*e, "writer " + n, text);

    std::shared_ptr<Outcome> swept, wrote;
    if (release == Release::Free) {
      wrote = start(e->finalize(writer, false));
      swept = start(e->sweep());
    } else {
      faults().hold_deletes();
      swept = start(e->sweep());
      ASSERT_TRUE(wait_for([&] { return !faults().deletes_waiting().empty(); }));
      std::uint64_t expected_refs = 1;
      if (release == Release::AfterRecordingTwice) {
        testing::seed_version(rt, *e, file(*e, "copy " + n), bytes_of(text), {});
        expected_refs = 2;
      }
      wrote = start(e->finalize(writer, false));
      if (release != Release::BeforeHashing) {
        ASSERT_TRUE(wait_for([&] { return refs(key) == expected_refs; }));
        settle();
      }
      faults().release_deletes();
    }
    ASSERT_TRUE(wait_for([&] { return swept->ready() && wrote->ready(); }));
    ASSERT_TRUE(*swept->result) << swept->result->error().text();
    ASSERT_TRUE(*wrote->result) << wrote->result->error().text();
    EXPECT_TRUE(e->getattr(writer)->readable);
    EXPECT_TRUE(stored(key)) << "a durable write's chunk is gone";
  }
}

TEST_F(SweepTest, TheTaskRunsOnlyWithoutASyncClientAndWithAPeriod) {
  const struct {
    bool sync;
    Duration period;
    bool runs;
  } cases[] = {{false, 600s, true}, {false, Duration::zero(), false}, {true, 600s, false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "sync " << c.sync << ", period " << c.period.count());
    auto config = sweep_config();
    config.root = root() / ("drive " + std::to_string(++n));
    config.sweep_every = c.period;
    auto h = host();
    if (c.sync) {
      config.sync = sync::SyncConfig{.server = "http://127.0.0.1:1"};
      h.start_sync = testing::SyncDouble::starter(std::make_shared<testing::SyncDouble>());
    }
    auto e = EngineFixture::try_open(std::move(config), std::move(h));
    ASSERT_TRUE(e) << e.error().text();
    EXPECT_EQ(EngineProbe::slot_filled(**e, Slot::Sweeper), c.runs);
    drop(*e);
  }
}

// The sweeper task on a clock the test moves, with every other task stopped so the sweeper is the
// clock's one sleeper.
class SweeperTaskTest : public SweepTest {
 protected:
  SweeperTaskTest() { clock = manual; }

  std::shared_ptr<Engine> open_sweeping() {
    auto c = sweep_config();
    auto h = host();
    h.now_ms = [this] { return now.load(); };
    auto opened = EngineFixture::try_open(std::move(c), std::move(h));
    if (!opened) {
      ADD_FAILURE() << "open failed: " << opened.error().text();
      return nullptr;
    }
    for (std::size_t i = 0; i < slot_count; ++i) {
      if (static_cast<Slot>(i) != Slot::Sweeper) run(EngineProbe::stop_slot(**opened, static_cast<Slot>(i)));
    }
    return *opened;
  }
  bool sweeper_waits() {
    return wait_for([&] { return manual->sleepers() == 1; });
  }

  std::shared_ptr<runtime::ManualClock> manual = std::make_shared<runtime::ManualClock>();
};

TEST_F(SweeperTaskTest, TheFirstSweepComesOnePeriodAfterOpenAndAStallEndsTheTask) {
  auto e = open_sweeping();
  ASSERT_TRUE(e);
  ASSERT_TRUE(sweeper_waits());
  const auto first = retired(*e, "first", "swept one period after open");
  manual->advance(600s - 1ms);
  settle();
  EXPECT_TRUE(stored(first));
  manual->advance(1ms);
  ASSERT_TRUE(wait_for([&] { return e->chunks_deleted() == 1; }));
  EXPECT_FALSE(stored(first));

  // Then once a period.
  ASSERT_TRUE(sweeper_waits());
  const auto second = retired(*e, "second", "swept a period later");
  manual->advance(600s);
  ASSERT_TRUE(wait_for([&] { return e->chunks_deleted() == 2; }));
  EXPECT_FALSE(stored(second));

  // A stalled store ends the task at its next tick, for good.
  ASSERT_TRUE(sweeper_waits());
  const auto third = retired(*e, "third", "never swept");
  EXPECT_TRUE(EngineProbe::health(*e).stall("the test stalls the store"));
  manual->advance(600s);
  ASSERT_TRUE(wait_for([&] { return EngineProbe::slot_finished(*e, Slot::Sweeper); }));
  manual->advance(600s);
  settle();
  EXPECT_TRUE(stored(third));
  EXPECT_EQ(e->chunks_deleted(), 2u);
  EXPECT_EQ(manual->sleepers(), 0u);
}

}  // namespace
}  // namespace vorn::engine
