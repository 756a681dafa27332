// The engine's background tasks, early streaming and shutdown, over real files and the real store.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine_fixture.h"
#include "sync_double.h"
#include "test_finalizer.h"
#include "vorn/runtime/clock.h"

namespace vorn::engine {
namespace {

using testing::EngineFixture;
using testing::SyncDouble;
using testing::TestFinalizer;
using namespace std::chrono_literals;

// Fails the finalize of chosen nodes; does the test finalizer's work for the others.
class PickyFinalizer final : public Finalizer {
 public:
  boost::asio::awaitable<EngineResult<void>> finalize(std::shared_ptr<Engine> engine, meta::NodeId node) override {
    ++calls;
    // Refused nodes are counted in calls as well, and the inner finalizer never sees them, so
    // their staging stays dirty.
    if (refuse.contains(node)) co_return std::unexpected(EngineError{EngineError::Invalid{"refused by the test"}});
    co_return co_await inner.finalize(std::move(engine), node);
  }
  // There is no lock around this set, so fill it before any finalize can run; the test does so
  // while the flusher still has an hour to wait.
  std::set<meta::NodeId> refuse;
  TestFinalizer inner;
  std::atomic<int> calls{0};
};

// Never ends by itself: stands for an upload that hangs.
class StuckFinalizer final : public Finalizer {
 public:
  boost::asio::awaitable<EngineResult<void>> finalize(std::shared_ptr<Engine>, meta::NodeId) override {
    // Set before the wait, so a test can tell a finalize that hangs from one that never began.
    started = true;
    // A local that nobody else can reach, so nothing can ever notify it and the wait ends only
    // when the coroutine is dropped.
    runtime::Notify never;
    co_await never.wait();
    co_return EngineResult<void>{};
  }
  std::atomic<bool> started{false};
};

class TasksTest : public EngineFixture {
 protected:
  // Opens an engine with the given finalizer. Without a sync double no sync is configured, and
  // after a failed open it returns null, so callers check the pointer before they use it.
  std::shared_ptr<Engine> open_with(std::function<void(EngineConfig&)> change, std::shared_ptr<Finalizer> f,
                                    std::shared_ptr<SyncDouble> sync = nullptr) {
    auto c = config();
    if (change) change(c);
    auto h = host();
    h.finalizer = std::move(f);
    if (sync) {
      c.sync = SyncConfig{.server = "http://127.0.0.1:1"};
      // The setting above turns syncing on, while this puts the double in the client's place.
      h.start_sync = SyncDouble::starter(sync);
    }
    auto e = try_open(std::move(c), std::move(h));
    if (!e) ADD_FAILURE() << "open failed: " << e.error().text();
    return e ? *e : nullptr;
  }

  meta::NodeId write_file(Engine& e, const std::string& name, std::size_t bytes, std::uint8_t fill = 7) {
    auto id = e.with_meta_mut([&](meta::MetaStore& m) { return m.create_file(meta::NodeId::ROOT, name); });
    EXPECT_TRUE(id);
    std::vector<std::uint8_t> data(bytes, fill);
    // The first byte of every 4096 becomes the number of the MiB it lies in: at offset 5 MiB it is
    // 5. Without it, chunks of one fill byte would be identical.
    for (std::size_t i = 0; i < bytes; i += 4096) data[i] = static_cast<std::uint8_t>(i >> 20);  // chunks differ
    auto w = run(e.write(*id, 0, data));
    EXPECT_TRUE(w) << (w ? "" : w.error().text());
    return *id;
  }

  // Polls in real time, not on the fixture's clock. The condition is tried before the deadline, so
  // one that already holds succeeds at once.
  static bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds most = 10s) {
    const auto until = std::chrono::steady_clock::now() + most;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
};

TEST_F(TasksTest, TheFlusherFinalizesWhatIsDueAndTheSlotsFollowTheConfiguration) {
  auto f = std::make_shared<TestFinalizer>();
  auto e = open_with(
      [](EngineConfig& c) {
        // Short enough for the flusher to act within the test's wait; no finalize is called by
        // hand here.
        c.flush_after = 20ms;
        c.flush_poll = 10ms;
      },
      f);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->slot_filled(Slot::Flusher));
  EXPECT_TRUE(e->slot_filled(Slot::Streamer));
  EXPECT_TRUE(e->slot_filled(Slot::Reclaimer));
  EXPECT_TRUE(e->slot_filled(Slot::Checkpointer));
  const auto id = write_file(*e, "a", 3 << 20);
  ASSERT_TRUE(wait_for([&] { return e->staging().dirty().empty(); }));
  auto back = run(e->read(id, 0, 3 << 20));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->size(), 3u << 20);
  EXPECT_TRUE(e->restart_safe());

  // No cache, durable commits, no streaming threshold: those tasks never start.
  e.reset();
  auto bare = open_with(
      [](EngineConfig& c) {
        // The three settings change together, so the checks below show that all three tasks stay
        // off, not which setting stops which. The flusher still runs.
        c.cache.reset();
        c.durable_commits = true;
        c.large_file_bytes = 0;
      },
      f);
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->slot_filled(Slot::Flusher));
  EXPECT_FALSE(bare->slot_filled(Slot::Streamer));
  EXPECT_FALSE(bare->slot_filled(Slot::Reclaimer));
  EXPECT_FALSE(bare->slot_filled(Slot::Checkpointer));
}

TEST_F(TasksTest, RepairMarksAFullyStoredVersionReadable) {
  auto f = std::make_shared<TestFinalizer>();
  meta::NodeId id;
  {
    // Paused, so the background tasks leave the file alone and the finalize below is the only one.
    auto e = open_with([](EngineConfig& c) { c.paused = true; }, f);
    ASSERT_TRUE(e);
    id = write_file(*e, "r", 1 << 20);
    ASSERT_TRUE(run(e->finalize(id)));
    // As if the process had died between the upload and the state record.
    auto version = e->with_meta([&](const meta::MetaStore& m) { return (*m.tree().get(id))->content()->version.id; });
    // Puts the version back to a state before readable although its bytes are all stored, which is
    // what the next open has to notice.
    ASSERT_TRUE(e->with_meta_mut(
        [&](meta::MetaStore& m) { return m.set_content_state(id, version, model::WriteState::RecordDurable); }));
    ASSERT_FALSE(e->getattr(id)->readable);
  }
  // Still paused, so it is not a new upload that makes the file readable. The first engine went
  // out of scope before this one opens the same stores.
  auto e = open_with([](EngineConfig& c) { c.paused = true; }, f);
  ASSERT_TRUE(e);
  ASSERT_TRUE(wait_for([&] { return e->getattr(id)->readable; }));
}

TEST_F(TasksTest, ShutdownFinalizesRunsALastCycleAndStopsTheClient) {
  auto f = std::make_shared<TestFinalizer>();
  auto sync = std::make_shared<SyncDouble>();
  // With an hour to wait the flusher does nothing, so both finalizes counted below come from
  // shutdown.
  auto e = open_with([](EngineConfig& c) { c.flush_after = 1h; }, f, sync);
  ASSERT_TRUE(e);
  write_file(*e, "one", 1000);
  write_file(*e, "two", 2000);
  ASSERT_TRUE(run(e->shutdown()));
  EXPECT_TRUE(e->staging().dirty().empty());
  EXPECT_EQ(f->frozen, 2);
  EXPECT_EQ(sync->cycles.load(), 1);
  EXPECT_EQ(sync->stops.load(), 1);
  // Shutdown must leave every slot empty, whichever tasks this configuration started.
  for (std::size_t s = 0; s < slot_count; ++s) EXPECT_FALSE(e->slot_filled(static_cast<Slot>(s)));
}

TEST_F(TasksTest, AnUnreachableServerDoesNotFailShutdown) {
  auto sync = std::make_shared<SyncDouble>();
  sync->cycle_fails = true;
  auto e = open_with({}, std::make_shared<TestFinalizer>(), sync);
  ASSERT_TRUE(e);
  EXPECT_TRUE(run(e->shutdown()));
  // The last cycle was tried and failed, yet shutdown reported success: with the files finalized,
  // an unreachable server is no reason to fail.
  EXPECT_EQ(sync->cycles.load(), 1);
  EXPECT_EQ(sync->stops.load(), 1);
}

TEST_F(TasksTest, PausedShutdownSyncsToDiskAndStillStopsTheClient) {
  auto f = std::make_shared<TestFinalizer>();
  auto sync = std::make_shared<SyncDouble>();
  auto e = open_with([](EngineConfig& c) { c.paused = true; }, f, sync);
  ASSERT_TRUE(e);
  write_file(*e, "kept", 4096);
  ASSERT_TRUE(run(e->shutdown()));
  EXPECT_EQ(f->frozen, 0);  // nothing is uploaded while paused
  // The file is still staged and dirty, so it is there for the next start.
  EXPECT_EQ(e->staging().dirty().size(), 1u);
  EXPECT_EQ(sync->cycles.load(), 0);
  EXPECT_EQ(sync->stops.load(), 1);
}

TEST_F(TasksTest, OneFailedFinalizeFailsShutdownAfterTheOthersAndStillStopsTheClient) {
  auto f = std::make_shared<PickyFinalizer>();
  auto sync = std::make_shared<SyncDouble>();
  auto e = open_with([](EngineConfig& c) { c.flush_after = 1h; }, f, sync);
  ASSERT_TRUE(e);
  const auto a = write_file(*e, "a", 10), b = write_file(*e, "b", 10), c = write_file(*e, "c", 10);
  f->refuse.insert(b);
  auto r = run(e->shutdown());
  ASSERT_FALSE(r);
  // The caller gets the finalizer's own error, not a general one about shutdown.
  EXPECT_EQ(r.error(), (EngineError{EngineError::Invalid{"refused by the test"}}));
  const auto dirty = e->staging().dirty();
  // Only b is left, so its failure did not keep a and c from being finalized.
  EXPECT_EQ(dirty, std::vector<meta::NodeId>{b});
  (void)a;
  (void)c;
  EXPECT_EQ(sync->cycles.load(), 0);  // no last cycle after a failed flush
  EXPECT_EQ(sync->stops.load(), 1);   // but the client never outlives the engine's stores
}

TEST_F(TasksTest, AnAbandonedShutdownStillStopsTheClient) {
  auto f = std::make_shared<StuckFinalizer>();
  auto sync = std::make_shared<SyncDouble>();
  auto e = open_with([](EngineConfig& c) { c.flush_after = 1h; }, f, sync);
  ASSERT_TRUE(e);
  write_file(*e, "stuck", 10);
  // The daemon stops waiting after its limit.
  const bool finished = run(runtime::with_timeout(*clock, 300ms, [](std::shared_ptr<Engine> eng) -> boost::asio::awaitable<void> {
    (void)co_await eng->shutdown();
  }(e)));
  // False means the time ran out; the finalize was still hanging when the wait for shutdown was
  // given up.
  EXPECT_FALSE(finished);
  EXPECT_TRUE(f->started.load());
  // Polled, because the stop may come only after the abandoned shutdown has been torn down.
  EXPECT_TRUE(wait_for([&] { return sync->stops.load() == 1; }));
}

TEST_F(TasksTest, DroppingWithoutShutdownStopsEveryTask) {
  auto e = open_with({}, std::make_shared<TestFinalizer>());
  ASSERT_TRUE(e);
  // Watches the engine without keeping it alive, so it expires only once no task holds a reference
  // any more.
  std::weak_ptr<Engine> weak = e;
  e.reset();
  // A task in the middle of a pass holds the engine until that pass ends, never longer.
  EXPECT_TRUE(wait_for([&] { return weak.expired(); }));
  // The tasks end at their next wait; the runtime is torn down after them without a fault.
}

class StreamTest : public TasksTest {
 protected:
  std::shared_ptr<Engine> open_paused(std::shared_ptr<Keys> keys = nullptr) {
    return open_with(
        [&](EngineConfig& c) {
          // Streaming then happens only where the test calls stream_chunks, which keeps the counts
          // exact.
          c.paused = true;  // the tasks leave the file to the test
          if (keys) c.keys = keys;
        },
        std::make_shared<TestFinalizer>());
  }
};

TEST_F(StreamTest, OnlyCompleteChunksOfTheWrittenPrefixGoEarly) {
  auto e = open_paused();
  ASSERT_TRUE(e);
  const auto big = write_file(*e, "big", 20 << 20);
  // Puts are compared with this starting value, so anything sent earlier does not count.
  const auto before = e->remote_stats().puts;
  run(e->stream_chunks(big));
  // The 20 MiB hold two complete chunks and part of a third, which has to wait because more bytes
  // may still be added to it.
  EXPECT_EQ(e->io_stats().early_chunks, 2u);
  EXPECT_EQ(e->remote_stats().puts - before, 2u);
  EXPECT_FALSE(e->next_chunk_to_stream(big, 0).second);  // the third chunk is not complete
  run(e->stream_chunks(big));
  EXPECT_EQ(e->io_stats().early_chunks, 2u);  // nothing new

  // A change inside chunk 0 sends it again.
  std::vector<std::uint8_t> patch(10, 9);
  // Ten bytes at offset 100 lie well inside chunk 0 and leave the file's length as it was.
  ASSERT_TRUE(run(e->write(big, 100, patch)));
  ASSERT_TRUE(e->next_chunk_to_stream(big, 0).second);
  run(e->stream_chunks(big));
  EXPECT_EQ(e->io_stats().early_chunks, 4u);  // chunks 0 and 1 again: the prefix restarts at the change

  const auto small = write_file(*e, "small", 7 << 20);
  // At 7 MiB there is nothing to send early; the whole file is left to its finalize.
  EXPECT_FALSE(e->next_chunk_to_stream(small, 0).second);
}

TEST_F(StreamTest, ASealedDriveWithoutItsKeyStreamsNothing) {
  auto e = open_paused(std::make_shared<Keys>(Keys::Unknown{}));
  ASSERT_TRUE(e);
  auto id = e->with_meta_mut([&](meta::MetaStore& m) { return m.create_file(meta::NodeId::ROOT, "s"); });
  ASSERT_TRUE(id);
  // At 17 MiB the file has at least one complete chunk, so its size is not what keeps it from
  // streaming.
  std::vector<std::uint8_t> data(17 << 20, 1);
  // Writing works without the key; only sending chunks early is held back.
  ASSERT_TRUE(run(e->write(*id, 0, data)));
  run(e->stream_chunks(*id));
  EXPECT_EQ(e->io_stats().early_chunks, 0u);
}

}  // namespace
}  // namespace vorn::engine
