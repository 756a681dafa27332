// The engine's background tasks, early streaming and shutdown, over real files and the real store.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "vorn/engine/testing/engine_fixture.h"
#include "vorn/engine/testing/engine_probe.h"
#include "vorn/engine/testing/sync_double.h"
#include "vorn/model/encoder.h"
#include "vorn/runtime/clock.h"
#include "vorn/runtime/sync.h"
#include "vorn/storage/blob_store.h"
#include "vorn/testing/log.h"

namespace vorn::engine {
namespace {

using testing::EngineFixture;
using testing::SyncDouble;
using testing::filled_with;
using namespace std::chrono_literals;

// The store below, except that its first put waits until the test releases it.
class FirstPutHeld final : public storage::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  storage::Task<void> put(model::ShardKey key, storage::SharedBytes bytes) override {
    if (!taken_.exchange(true)) {
      held = true;
      co_await release_.wait();
    }
    co_return co_await inner_->put(std::move(key), std::move(bytes));
  }
  void release() { release_.set(); }
  std::atomic<bool> held{false};

 private:
  runtime::Event release_;
  std::atomic<bool> taken_{false};
};

class TasksTest : public EngineFixture {
 protected:
  using EngineFixture::EngineFixture;

  std::shared_ptr<Engine> open_with(std::function<void(EngineConfig&)> change,
                                    std::shared_ptr<SyncDouble> sync = nullptr) {
    auto c = config();
    if (change) change(c);
    auto h = host();
    if (sync) {
      c.sync = sync::SyncConfig{.server = "http://127.0.0.1:1"};
      h.start_sync = SyncDouble::starter(sync);
    }
    auto e = try_open(std::move(c), std::move(h));
    if (!e) ADD_FAILURE() << "open failed: " << e.error().text();
    return e ? *e : nullptr;
  }

  meta::NodeId write_file(Engine& e, const std::string& name, std::size_t bytes, std::uint8_t fill = 7) {
    auto id =
        EngineProbe::with_meta_mut(e, [&](meta::MetaStore& m) { return m.create_file(meta::NodeId::ROOT, name); });
    EXPECT_TRUE(id);
    // Byte 1 of every chunk is `fill` (the fault store picks a file's puts by it); chunks differ.
    std::vector<std::uint8_t> data(bytes, fill);
    for (std::size_t i = 0; i < bytes; i += 4096) data[i] = static_cast<std::uint8_t>(i >> 20);
    auto w = run(e.write(*id, 0, data));
    EXPECT_TRUE(w) << (w ? "" : w.error().text());
    return *id;
  }

  std::uint64_t durable(const Engine& e) const { return e.io_stats().files_durable; }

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
    auto e = open_with(
      [](EngineConfig& c) {
        c.flush_after = 20ms;
        c.flush_poll = 10ms;
      },
      {});
  ASSERT_TRUE(e);
  EXPECT_TRUE(EngineProbe::slot_filled(*e, Slot::Flusher));
  EXPECT_TRUE(EngineProbe::slot_filled(*e, Slot::Streamer));
  EXPECT_TRUE(EngineProbe::slot_filled(*e, Slot::Reclaimer));
  EXPECT_TRUE(EngineProbe::slot_filled(*e, Slot::Checkpointer));
  const auto id = write_file(*e, "a", 3 << 20);
  ASSERT_TRUE(wait_for([&] { return EngineProbe::staging(*e).dirty().empty(); }));
  auto back = run(e->read(id, 0, 3 << 20));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->size(), 3u << 20);
  EXPECT_TRUE(e->restart_safe());

  // No cache, durable commits, no streaming threshold: those tasks never start.
  e.reset();
  auto bare = open_with(
      [](EngineConfig& c) {
        c.cache.reset();
        c.durable_commits = true;
        c.large_file_bytes = 0;
      },
      {});
  ASSERT_TRUE(bare);
  EXPECT_TRUE(EngineProbe::slot_filled(*bare, Slot::Flusher));
  EXPECT_FALSE(EngineProbe::slot_filled(*bare, Slot::Streamer));
  EXPECT_FALSE(EngineProbe::slot_filled(*bare, Slot::Reclaimer));
  EXPECT_FALSE(EngineProbe::slot_filled(*bare, Slot::Checkpointer));
}

TEST_F(TasksTest, RepairMarksAFullyStoredVersionReadable) {
    meta::NodeId id;
  {
    auto e = open_with([](EngineConfig& c) { c.paused = true; });
    ASSERT_TRUE(e);
    id = write_file(*e, "r", 1 << 20);
    ASSERT_TRUE(run(e->flush(id)));
    // As if the process had died between the upload and the state record.
    auto version = EngineProbe::with_meta(
        *e, [&](const meta::MetaStore& m) { return (*m.tree().get(id))->content()->version.id; });
    ASSERT_TRUE(EngineProbe::with_meta_mut(
        *e, [&](meta::MetaStore& m) { return m.set_content_state(id, version, model::WriteState::RecordDurable); }));
    ASSERT_FALSE(e->getattr(id)->readable);
  }
  auto e = open_with([](EngineConfig& c) { c.paused = true; });
  ASSERT_TRUE(e);
  ASSERT_TRUE(wait_for([&] { return e->getattr(id)->readable; }));
}

TEST_F(TasksTest, ShutdownFinalizesRunsALastCycleAndStopsTheClient) {
  auto sync = std::make_shared<SyncDouble>();
  auto e = open_with([](EngineConfig& c) { c.flush_after = 1h; }, sync);
  ASSERT_TRUE(e);
  write_file(*e, "one", 1000);
  write_file(*e, "two", 2000);
  ASSERT_TRUE(run(e->shutdown()));
  EXPECT_TRUE(EngineProbe::staging(*e).dirty().empty());
  EXPECT_EQ(durable(*e), 2u);
  // The client's own tasks end first; the last cycle then runs alone on shutdown's task.
  EXPECT_EQ(sync->calls(), (std::vector<std::string>{"stop", "last_cycle"}));
  for (std::size_t s = 0; s < slot_count; ++s) EXPECT_FALSE(EngineProbe::slot_filled(*e, static_cast<Slot>(s)));
}

TEST_F(TasksTest, AnUnreachableServerDoesNotFailShutdown) {
  auto sync = std::make_shared<SyncDouble>();
  sync->cycle_fails = true;
  auto e = open_with({}, sync);
  ASSERT_TRUE(e);
  EXPECT_TRUE(run(e->shutdown()));
  EXPECT_EQ(sync->calls(), (std::vector<std::string>{"stop", "last_cycle"}));
}

TEST_F(TasksTest, PausedShutdownSyncsToDiskAndStillStopsTheClient) {
    auto sync = std::make_shared<SyncDouble>();
  auto e = open_with([](EngineConfig& c) { c.paused = true; }, sync);
  ASSERT_TRUE(e);
  write_file(*e, "kept", 4096);
  ASSERT_TRUE(run(e->shutdown()));
  EXPECT_EQ(durable(*e), 0u);  // nothing is uploaded while paused
  EXPECT_EQ(EngineProbe::staging(*e).dirty().size(), 1u);
  EXPECT_EQ(sync->cycles.load(), 0);
  EXPECT_EQ(sync->stops.load(), 1);
}

TEST_F(TasksTest, OneFailedFinalizeFailsShutdownAfterTheOthersAndStillStopsTheClient) {
  auto sync = std::make_shared<SyncDouble>();
  auto e = open_with([](EngineConfig& c) { c.flush_after = 1h; }, sync);
  ASSERT_TRUE(e);
  const auto a = write_file(*e, "a", 10, 1), b = write_file(*e, "b", 10, 2), c = write_file(*e, "c", 10, 3);
  faults().refuse(filled_with(2));
  auto r = run(e->shutdown());
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::holds_alternative<EngineError::Upload>(r.error().v)) << r.error().text();
  EXPECT_NE(r.error().text().find("refused by the test"), std::string::npos) << r.error().text();
  const auto dirty = EngineProbe::staging(*e).dirty();
  EXPECT_EQ(dirty, std::vector<meta::NodeId>{b});
  (void)a;
  (void)c;
  EXPECT_EQ(sync->cycles.load(), 0);  // no last cycle after a failed flush
  EXPECT_EQ(sync->stops.load(), 1);   // but the client never outlives the engine's stores
}

TEST_F(TasksTest, AFileParkedForGoodDoesNotFailShutdown) {
  auto sync = std::make_shared<SyncDouble>();
  auto e = open_with([](EngineConfig& c) { c.flush_after = 1h; }, sync);
  ASSERT_TRUE(e);
  const auto stuck = write_file(*e, "stuck", 10, 1), fine = write_file(*e, "fine", 10, 2);
  faults().refuse(filled_with(1), true);
  {
    auto cell = EngineProbe::staging(*e).get(stuck);
    std::lock_guard lock(cell->mutex);
    cell->staged.parked = Parked{"refused for good", 1, true};
  }
  auto r = run(e->shutdown());
  EXPECT_TRUE(r) << r.error().text();
  EXPECT_EQ(EngineProbe::staging(*e).dirty(), std::vector<meta::NodeId>{stuck});  // it stays staged
  (void)fine;
  EXPECT_EQ(sync->cycles.load(), 1);  // the last cycle still runs
  EXPECT_EQ(sync->stops.load(), 1);
}

TEST_F(TasksTest, AnAbandonedShutdownStillStopsTheClient) {
  auto sync = std::make_shared<SyncDouble>();
  auto e = open_with([](EngineConfig& c) { c.flush_after = 1h; }, sync);
  ASSERT_TRUE(e);
  write_file(*e, "stuck", 10);
  faults().hold();  // an upload that hangs
  auto shutdown = runtime::spawn_task(
      rt.executor(), [](std::shared_ptr<Engine> eng) -> boost::asio::awaitable<void> { (void)co_await eng->shutdown(); }(e),
      "shutdown");
  ASSERT_TRUE(wait_for([&] { return faults().waiting().size() == 1; }, 60s));
  // The daemon stops waiting after its limit.
  shutdown.cancel();
  EXPECT_TRUE(wait_for([&] { return sync->stops.load() == 1; }, 60s));
  faults().release();
}

TEST_F(TasksTest, DroppingWithoutShutdownStopsEveryTask) {
  auto e = open_with({});
  ASSERT_TRUE(e);
  std::weak_ptr<Engine> weak = e;
  e.reset();
  // A task in the middle of a pass holds the engine until that pass ends, never longer.
  EXPECT_TRUE(wait_for([&] { return weak.expired(); }));
  // The tasks end at their next wait; the runtime is torn down after them without a fault.
}

// ---- Tasks on a driven clock ----------------------------------------------------------------

// Whether one line the log kept holds both `what` and `id`.
bool logged_with(const vorn::testing::CapturedLog& log, std::string_view what, std::string_view id) {
  for (const auto& l : log.lines())
    if (l.find(what) != std::string::npos && l.find(id) != std::string::npos) return true;
  return false;
}

// One runtime thread and a clock that moves only when the test moves it, so a test sees each pass
// of a task whole: what a flusher pass starts cannot begin before the pass ends. Only the tasks a
// test asks for run; the flusher always does.
class DrivenTasksTest : public TasksTest {
 protected:
  DrivenTasksTest() : TasksTest(1) { clock = manual; }

  // Paused (the test unpauses), no checkpointer, no cache (so no reclaimer, and every read of a
  // durable file goes to the store), no streamer, no sweeper.
  std::shared_ptr<Engine> open_driven(std::function<void(EngineConfig&)> more = {},
                                      std::shared_ptr<SyncDouble> sync = nullptr) {
    return open_with(
        [&](EngineConfig& c) {
          c.paused = true;
          c.durable_commits = true;
          c.cache.reset();
          c.large_file_bytes = 0;
          c.flush_after = 1s;
          c.flush_poll = 100ms;
          c.sweep_every = Duration::zero();  // the sweeper would be the clock's second sleeper
          if (more) more(c);
        },
        std::move(sync));
  }

  // Waits until `sleepers` tasks sleep on the clock (the flusher alone, by default) and stay so
  // while the runtime runs what is ready: every task has reached its wait and has seen its
  // signals, so nothing moves until the clock does. (A sleep cut short by a signal still counts
  // until the signal's wake-up has run.)
  bool settled(std::size_t sleepers = 1) {
    return wait_for([&] {
      if (manual->sleepers() != sleepers) return false;
      settle();
      return manual->sleepers() == sleepers;
    });
  }
  // Moves the clock on one flush poll at a time, each once the tasks have settled, as time passes
  // for them in a running daemon (one jump of a second would make the flusher catch up on the
  // ticks it missed, in passes right after one another).
  void tick_for(runtime::Clock::Duration d) {
    for (runtime::Clock::Duration gone{}; gone < d; gone += 100ms) {
      ASSERT_TRUE(settled());
      manual->advance(100ms);
    }
  }
  // The files whose puts wait in the fault store now, by their fill.
  std::set<std::uint8_t> begun() {
    std::set<std::uint8_t> fills;
    for (const auto& b : faults().waiting()) fills.insert((*b)[1]);
    return fills;
  }
  // Lets every held put go, so no finalize holds the engine when the test drops it.
  void drain(Engine& e) {
    faults().release();
    EXPECT_TRUE(wait_for([&] { return e.finalizing() == 0; }));
  }

  std::shared_ptr<runtime::ManualClock> manual = std::make_shared<runtime::ManualClock>();
};

TEST_F(DrivenTasksTest, ThirtyDueSmallFilesStartSixteenFinalizesAPassAndTheRestAtTheNextTick) {
  auto e = open_driven();
  ASSERT_TRUE(e);
  for (int i = 0; i < 30; ++i) write_file(*e, "small " + std::to_string(i), 1000, static_cast<std::uint8_t>(i + 1));
  faults().hold();
  e->set_paused(false);
  tick_for(1s);  // all due now
  ASSERT_TRUE(wait_for([&] { return begun().size() == 16; }, 60s)) << begun().size();
  ASSERT_TRUE(settled());
  settle();
  EXPECT_EQ(begun().size(), 16u) << "the pass went on starting finalizes";
  EXPECT_EQ(e->finalizing(), 16u);

  // Sixteen uploads in flight hold the flusher back, pass after pass.
  manual->advance(100ms);
  ASSERT_TRUE(settled());
  settle();
  EXPECT_EQ(begun().size(), 16u);

  // As they end, the others start.
  faults().release();
  EXPECT_TRUE(wait_for([&] {
    if (manual->sleepers() == 1) manual->advance(100ms);
    return durable(*e) == 30;
  }, 60s)) << durable(*e);
  EXPECT_LE(faults().most.load(), 16);
  drain(*e);
  EXPECT_TRUE(EngineProbe::staging(*e).dirty().empty());
}

TEST_F(DrivenTasksTest, AtMostTwoFilesLargerThanAChunkFinalizeAtOnce) {
  auto e = open_driven();
  ASSERT_TRUE(e);
  const std::size_t large = EngineProbe::config(*e).chunk_size + 4096;
  for (std::uint8_t i = 1; i <= 3; ++i) write_file(*e, "large " + std::to_string(i), large, i);
  write_file(*e, "small", 1000, 9);
  faults().hold();
  e->set_paused(false);
  tick_for(1s);
  ASSERT_TRUE(wait_for([&] { return begun().size() == 3; }, 60s)) << begun().size();
  std::set<std::uint8_t> started = begun();
  EXPECT_TRUE(started.contains(9)) << "a small file waited behind the large ones";
  started.erase(9);
  ASSERT_EQ(started.size(), 2u);

  // Ticks go by: the third stays unstarted while two are in flight.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(settled());
    manual->advance(100ms);
  }
  ASSERT_TRUE(settled());
  EXPECT_EQ(begun().size(), 3u);

  // One of them ends; the pass that reaps it starts the third.
  const std::uint8_t first = *started.begin();
  faults().release(filled_with(first));
  ASSERT_TRUE(wait_for([&] { return durable(*e) == 1 && e->finalizing() == 2; }));
  ASSERT_TRUE(settled());
  manual->advance(100ms);
  EXPECT_TRUE(wait_for([&] { return begun().size() == 3 && !begun().contains(first); }));
  drain(*e);
  EXPECT_TRUE(EngineProbe::staging(*e).dirty().empty());
}

TEST_F(DrivenTasksTest, TwentyCheckpointRequestsTenMillisecondsApartMakeOneCheckpoint) {
  auto e = open_driven([](EngineConfig& c) {
    c.durable_commits = false;
    c.remote_checkpoint_every = 0s;  // every pass with something unsynced checkpoints
    c.flush_poll = 1h;               // the flusher's backstop stays out of the way
  });
  ASSERT_TRUE(e);
  // Whatever open asked for is checkpointed first.
  for (int i = 0; i < 20 && manual->sleepers() != 1; ++i) {
    std::this_thread::sleep_for(20ms);
    manual->advance(25ms);
  }
  ASSERT_TRUE(settled());
  ASSERT_TRUE(
      EngineProbe::with_meta_mut(*e, [](meta::MetaStore& m) { return m.create_file(meta::NodeId::ROOT, "recorded"); }));
  const auto syncs = [&] { return EngineProbe::with_meta(*e, [](const meta::MetaStore& m) { return m.syncs(); }); };
  const std::uint64_t before = syncs();
  // The checkpointer waits 25 ms for another request after each one it sees.
  const auto coalescing = [&] {
    return wait_for([&] { return manual->next_deadline() == manual->now() + 25ms; });
  };
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(::testing::Message() << "request " << i);
    e->sync_soon();
    if (i == 10) {
      // 100 ms after the first request: the pass goes on.
      ASSERT_TRUE(wait_for([&] { return syncs() == before + 1; }));
      ASSERT_TRUE(settled());
    } else {
      ASSERT_TRUE(coalescing());
      EXPECT_EQ(syncs(), i < 10 ? before : before + 1);
    }
    manual->advance(10ms);
  }
  // The pass for the later requests finds nothing more to make durable.
  manual->advance(25ms);
  ASSERT_TRUE(settled());
  settle();
  EXPECT_EQ(syncs(), before + 1);

  // A change recorded after the burst is not lost in it: its request makes the next checkpoint.
  ASSERT_TRUE(
      EngineProbe::with_meta_mut(*e, [](meta::MetaStore& m) { return m.create_file(meta::NodeId::ROOT, "later"); }));
  e->sync_soon();
  for (int i = 0; i < 20 && syncs() != before + 2; ++i) {
    std::this_thread::sleep_for(20ms);
    manual->advance(25ms);
  }
  EXPECT_EQ(syncs(), before + 2);
}

TEST_F(DrivenTasksTest, WhilePausedNothingStartsAndTheBadgesStillTick) {
  auto e = open_driven();
  ASSERT_TRUE(e);
  const auto read_one = write_file(*e, "read", 5000);
  ASSERT_TRUE(run(e->flush(read_one)));
  write_file(*e, "waiting", 1000);
  for (int second = 0; second < 3; ++second) {
    SCOPED_TRACE(::testing::Message() << "second " << second);
    ASSERT_TRUE(settled());
    ASSERT_TRUE(run(e->read(read_one, 0, 100)));  // from the store: the item shows as fetching
    const std::uint64_t cursor = e->states()->cursor();
    manual->advance(1s);
    ASSERT_TRUE(wait_for([&] { return e->states()->cursor() > cursor; }));
    const auto told = e->states()->since(cursor);
    ASSERT_FALSE(told.entries.empty());
    EXPECT_EQ(told.entries.back().node, read_one);
  }
  ASSERT_TRUE(settled());
  EXPECT_EQ(durable(*e), 1u);  // only the test's own
  EXPECT_EQ(EngineProbe::staging(*e).dirty().size(), 1u);
}

TEST_F(DrivenTasksTest, AWriteThatCompletesAChunkWakesTheStreamerBeforeItsTick) {
  auto e = open_driven([](EngineConfig& c) {
    c.paused = false;
    c.large_file_bytes = 8ull << 20;
  });
  ASSERT_TRUE(e);
  const auto id =
      EngineProbe::with_meta_mut(*e, [](meta::MetaStore& m) { return m.create_file(meta::NodeId::ROOT, "growing"); });
  ASSERT_TRUE(id);
  // Written in 1 MiB pieces while the clock stands still: only the writes can wake the streamer.
  std::vector<std::uint8_t> piece(1 << 20);
  for (std::uint64_t i = 0; i < 9; ++i) {
    std::fill(piece.begin(), piece.end(), static_cast<std::uint8_t>(i));
    ASSERT_TRUE(run(e->write(*id, i << 20, piece)));
  }
  EXPECT_TRUE(wait_for([&] { return e->io_stats().early_chunks == 1; })) << e->io_stats().early_chunks;
}

TEST_F(DrivenTasksTest, RepairLogsLostBytesOnlyForAVersionRecordedHere) {
    auto sync = std::make_shared<SyncDouble>();  // a syncing drive: its store knows who recorded what
  meta::NodeId mine, theirs;
  {
    auto e = open_driven({}, sync);
    ASSERT_TRUE(e);
    // Another Mac's version, pulled before its chunks reached the store.
    const auto other = meta::DeviceId::make();
    theirs = meta::NodeId::make();
    auto encoder = model::StreamEncoder::make(model::FixedChunker::make(EngineProbe::config(*e).chunk_size));
    base::Bytes never(3000, 0x42);
    (void)encoder.push(never);
    auto pulled = std::move(encoder).finish();
    ASSERT_TRUE(pulled);
    const meta::FileVersion version{meta::VersionId::make(), pulled->first, model::TxnKey::make(), 5};
    ASSERT_TRUE(EngineProbe::with_meta_mut(*e, [&](meta::MetaStore& m) {
      auto a = m.commit_remote_alone(
          meta::GlobalRecord{1, other, 1, meta::WalRecord{meta::WalRecord::CreateFile{theirs, meta::NodeId::ROOT, "theirs", 5}}});
      if (!a) return false;
      auto b = m.commit_remote_alone(meta::GlobalRecord{
          2, other, 2,
          meta::WalRecord{meta::WalRecord::SetContent{theirs, version, model::WriteState::RecordDurable, 5,
                                                      meta::Base::empty()}}});
      return b.has_value();
    }));

    // This Mac's version, recorded before one of its chunks was lost.
    mine = write_file(*e, "mine", 3 << 20);
    ASSERT_TRUE(run(e->flush(mine)));
    const auto content =
        EngineProbe::with_meta(*e, [&](const meta::MetaStore& m) { return (*m.tree().get(mine))->content()->version; });
    ASSERT_TRUE(EngineProbe::with_meta_mut(*e, [&](meta::MetaStore& m) {
      return m.set_content_state(mine, content.id, model::WriteState::RecordDurable);
    }));
    const auto& chunk = content.manifest.chunk_list().back();
    ASSERT_TRUE(run(EngineProbe::store(*e)->delete_(model::ShardKey{content.manifest.algorithm, chunk.hash})));
    ASSERT_TRUE(run(e->shutdown()));
  }
  vorn::testing::CapturedLog log;
  auto e = open_driven({}, sync);
  ASSERT_TRUE(e);
  ASSERT_TRUE(wait_for([&] {
    return logged_with(log, "event=version_bytes_lost", mine.text()) &&
           logged_with(log, "a version another Mac recorded is not all in the store yet", theirs.text());
  }));
  EXPECT_FALSE(logged_with(log, "version_bytes_lost", theirs.text()));
  for (const auto& id : {mine, theirs}) {
    const auto state =
        EngineProbe::with_meta(*e, [&](const meta::MetaStore& m) { return (*m.tree().get(id))->content()->state; });
    EXPECT_EQ(state, model::WriteState::RecordDurable);
    EXPECT_FALSE(e->getattr(id)->readable);
  }
  e.reset();
}

TEST_F(TasksTest, ShutdownWaitsForAStreamPassStillSending) {
  auto held = std::make_shared<FirstPutHeld>(store());
  auto c = config();
  c.flush_after = 1h;
  c.large_file_quiet = 1h;
  c.longest_wait = 1h;
  c.flush_poll = 10ms;
  auto h = host();
  auto opened = rt.block_on(Engine::open(std::move(c), held, std::move(h)));
  ASSERT_TRUE(opened) << opened.error().text();
  auto e = *opened;
  write_file(*e, "large", 9 << 20);  // one complete chunk to stream
  ASSERT_TRUE(wait_for([&] { return held->held.load(); }));

  std::atomic<bool> done{false};
  boost::asio::co_spawn(
      boost::asio::make_strand(rt.executor()),
      [](Engine* en) -> boost::asio::awaitable<EngineResult<void>> { co_return co_await en->shutdown(); }(e.get()),
      [&](std::exception_ptr, EngineResult<void>) { done = true; });
  // Shutdown's own finalize puts the streamed chunk too, and one key goes up once at a time:
  // shutdown cannot end while the pass's put of it is held.
  settle();
  EXPECT_FALSE(done) << "shutdown ended while a stream pass still held the engine";
  EXPECT_GE(EngineProbe::passes_running(*e), 1u);  // the pass and its send
  held->release();
  ASSERT_TRUE(wait_for([&] { return done.load(); }));
  EXPECT_TRUE(EngineProbe::staging(*e).dirty().empty());
  EXPECT_EQ(EngineProbe::passes_running(*e), 0u) << "a pass outlived shutdown";
}

class StreamTest : public TasksTest {
 protected:
  std::shared_ptr<Engine> open_paused(std::shared_ptr<Keys> keys = nullptr) {
    return open_with(
        [&](EngineConfig& c) {
          c.paused = true;  // the tasks leave the file to the test
          if (keys) c.keys = keys;
        });
  }
};

TEST_F(StreamTest, OnlyCompleteChunksOfTheWrittenPrefixGoEarly) {
  auto e = open_paused();
  ASSERT_TRUE(e);
  const auto big = write_file(*e, "big", 20 << 20);
  const auto before = e->remote_stats().puts;
  run(e->stream_chunks(big));
  EXPECT_EQ(e->io_stats().early_chunks, 2u);
  EXPECT_EQ(e->remote_stats().puts - before, 2u);
  EXPECT_FALSE(e->next_chunk_to_stream(big, 0).second);  // the third chunk is not complete
  run(e->stream_chunks(big));
  EXPECT_EQ(e->io_stats().early_chunks, 2u);  // nothing new

  // A change inside chunk 0 sends it again.
  std::vector<std::uint8_t> patch(10, 9);
  ASSERT_TRUE(run(e->write(big, 100, patch)));
  ASSERT_TRUE(e->next_chunk_to_stream(big, 0).second);
  run(e->stream_chunks(big));
  EXPECT_EQ(e->io_stats().early_chunks, 4u);  // chunks 0 and 1 again: the prefix restarts at the change

  const auto small = write_file(*e, "small", 7 << 20);
  EXPECT_FALSE(e->next_chunk_to_stream(small, 0).second);
}

TEST_F(StreamTest, ASealedDriveWithoutItsKeyStreamsNothing) {
  auto e = open_paused(std::make_shared<Keys>(Keys::Unknown{}));
  ASSERT_TRUE(e);
  auto id = EngineProbe::with_meta_mut(*e, [&](meta::MetaStore& m) { return m.create_file(meta::NodeId::ROOT, "s"); });
  ASSERT_TRUE(id);
  std::vector<std::uint8_t> data(17 << 20, 1);
  ASSERT_TRUE(run(e->write(*id, 0, data)));
  run(e->stream_chunks(*id));
  EXPECT_EQ(e->io_stats().early_chunks, 0u);
}

TEST_F(StreamTest, ChunksUnchangedFromADurableBaseAreCheckedByTheirSizeNotReadBack) {
  auto e = open_paused();
  ASSERT_TRUE(e);
  const auto id = write_file(*e, "big", 24 << 20);  // three chunks
  ASSERT_TRUE(run(e->flush(id)));
  ASSERT_TRUE(EngineProbe::staging(*e).dirty().empty());
  // Reopened, the engine no longer remembers having sent the base's chunks: it must ask the store.
  ASSERT_TRUE(run(e->shutdown()));
  e.reset();
  e = open_paused();
  ASSERT_TRUE(e);

  std::vector<std::uint8_t> patch(1, 0xee);
  ASSERT_TRUE(run(e->write(id, 10, patch)));  // chunk 0 changes; chunks 1 and 2 are the base's
  const auto before = e->remote_stats();
  run(e->stream_chunks(id));
  const auto after = e->remote_stats();
  EXPECT_EQ(e->io_stats().early_chunks, 3u);
  EXPECT_EQ(after.puts - before.puts, 1u);
  EXPECT_EQ(after.gets - before.gets, 0u) << "an unchanged chunk was downloaded to confirm it";
}

}  // namespace
}  // namespace vorn::engine
