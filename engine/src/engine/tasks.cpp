// The engine's background tasks: the flusher, the streamer, the checkpointer, the repair of
// recorded versions and the reclaimer. Each holds only a weak reference to the engine, locks it
// at the start of a pass and lets go of it before every wait, so a task never keeps a closed
// engine alive; every wait is a cancellation point, which is how a slot is stopped.
#include <spdlog/spdlog.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <set>
#include <unordered_set>

#include "engine/state.h"
#include "vorn/engine/engine.h"

namespace vorn::engine {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Finished child tasks report their node here; the parent reaps them at its next pass.
struct Reaped {
  std::mutex mutex;
  std::vector<meta::NodeId> done;
  std::vector<meta::NodeId> take() {
    std::lock_guard lock(mutex);
    return std::exchange(done, {});
  }
  void add(const meta::NodeId& id) {
    std::lock_guard lock(mutex);
    done.push_back(id);
  }
};

// Held by a task its starter reaps: reports the node when the task ends, however it ends, so the
// starter never loses count of what it started.
struct ReapOnExit {
  std::shared_ptr<Reaped> reaped;
  meta::NodeId node;
  ~ReapOnExit() { reaped->add(node); }
};

struct Tasks {
  static asio::awaitable<void> flusher(std::weak_ptr<Engine> weak, Duration poll);
  static asio::awaitable<void> streamer(std::weak_ptr<Engine> weak, Duration poll);
  static asio::awaitable<void> checkpointer(std::weak_ptr<Engine> weak, std::shared_ptr<runtime::Notify> signal);
  static asio::awaitable<void> repair(std::weak_ptr<Engine> weak);
  static asio::awaitable<void> reclaimer(std::weak_ptr<Engine> weak, Duration period);
};

namespace {

// Finalizes the flusher keeps in flight at most, and of them for files longer than a chunk.
constexpr std::uint64_t flusher_cap = 16;
constexpr std::size_t flusher_large_cap = 2;

// Waits until `deadline` or the next value of the flusher signal, whichever comes first.
asio::awaitable<void> sleep_or_signal(runtime::Clock& clock, runtime::Clock::Instant deadline,
                                      runtime::BroadcastReceiver<std::uint64_t>& signal) {
  auto woke = co_await (clock.sleep_until(deadline) || signal.recv());
  (void)woke;
}

// Starts `task` after the caller's current pass has let go of its thread. Spawning runs a task's
// first steps at once, on the spawner's thread: a flusher pass would then run the start of every
// finalize it hands out itself, and its limit on finalizes started but not yet begun would never
// see one.
void start_after_pass(const asio::any_io_executor& ex, asio::awaitable<void> task, const char* name) {
  asio::post(ex, [ex, task = std::move(task), name]() mutable { runtime::spawn(ex, std::move(task), name); });
}

}  // namespace

asio::awaitable<void> Tasks::flusher(std::weak_ptr<Engine> weak, Duration poll) {
  runtime::BroadcastReceiver<std::uint64_t> signal;
  std::shared_ptr<runtime::Clock> clock;
  {
    auto e = weak.lock();
    if (!e) co_return;
    signal = e->s_->flusher_signal_.subscribe();
    clock = e->s_->clock_;
  }
  auto reaped = std::make_shared<Reaped>();
  std::set<meta::NodeId> in_flight, large;
  auto last_tick = clock->now();
  auto last_probe = last_tick;
  auto next_tick = last_tick;  // the first tick is at once
  for (;;) {
    for (const auto& id : reaped->take()) {
      in_flight.erase(id);
      large.erase(id);
    }
    bool idle = false;
    {
      auto e = weak.lock();
      if (!e) co_return;
      const auto now = clock->now();
      if (now - last_tick >= seconds(1)) {
        last_tick = now;
        e->tick_states();
        e->tick_local_rules();
      }
      if (!e->paused()) {
        if (in_flight.empty() && now - last_probe >= e->s_->config_.retry_parked_every) {
          last_probe = now;
          if (auto id = e->s_->staging_->probe_transient(e->s_->config_.park_after)) {
            spdlog::info("uploads parked on failures that may pass: trying one again id={}", id->text());
          }
        }
        for (const auto& id : e->s_->staging_->due(e->flush_timing())) {
          // Fewer than 16 in flight, not counting those waiting in the shared checkpoint: they
          // hold no upload slot and no disk, only a turn at the checkpointer.
          const std::uint64_t settling = e->s_->checkpoint_waiters_.load(std::memory_order_acquire);
          const std::uint64_t busy = in_flight.size() > settling ? in_flight.size() - settling : 0;
          if (busy >= flusher_cap) break;
          if (in_flight.contains(id)) continue;
          if (SharedStaged cell = e->s_->staging_->get(id)) {
            std::uint64_t size = 0;
            {
              std::lock_guard lock(cell->mutex);
              size = cell->staged.size;
            }
            if (size > e->s_->config_.chunk_size) {
              if (large.size() >= flusher_large_cap) continue;
              large.insert(id);
            }
          }
          in_flight.insert(id);
          start_after_pass(
              e->s_->executor_,
              [](std::weak_ptr<Engine> w, meta::NodeId node, std::shared_ptr<Reaped> r) -> asio::awaitable<void> {
                const ReapOnExit report{std::move(r), node};
                auto strong = w.lock();
                if (!strong) co_return;
                auto done = co_await strong->finalize(node, true);
                if (!done) spdlog::debug("flush failed; will retry id={} error={}", node.text(), done.error().text());
              }(weak, id, reaped),
              "finalize");
        }
      }
      e->checkpoint_backstop();
      e->note_outbox();
      if (e->s_->sync_) e->prune_orphans();
      idle = poll < seconds(1) && in_flight.empty() && (e->paused() || e->quiet());
    }
    if (idle) {
      co_await sleep_or_signal(*clock, last_tick + seconds(1), signal);
      // The ticker starts again from here: the pass after this one is one poll away.
      next_tick = clock->now();
      continue;
    }
    next_tick += poll;
    if (next_tick < clock->now()) next_tick = clock->now();
    co_await clock->sleep_until(next_tick);
  }
}

asio::awaitable<void> Tasks::streamer(std::weak_ptr<Engine> weak, Duration poll) {
  runtime::BroadcastReceiver<std::uint64_t> signal;
  std::shared_ptr<runtime::Clock> clock;
  std::shared_ptr<runtime::Notify> chunk_ready;
  {
    auto e = weak.lock();
    if (!e) co_return;
    signal = e->s_->flusher_signal_.subscribe();
    clock = e->s_->clock_;
    chunk_ready = e->s_->stream_signal_;
  }
  auto reaped = std::make_shared<Reaped>();
  std::set<meta::NodeId> streaming;
  auto next_tick = clock->now();
  for (;;) {
    for (const auto& id : reaped->take()) streaming.erase(id);
    bool idle = false;
    {
      auto e = weak.lock();
      if (!e) co_return;
      bool any_dirty = false;
      if (!e->paused()) {
        const auto dirty = e->s_->staging_->dirty();
        any_dirty = !dirty.empty();
        for (const auto& id : dirty) {
          if (streaming.size() >= 2) break;
          if (streaming.contains(id)) continue;
          if (!e->next_chunk_to_stream(id, 0).second) continue;
          auto pass = e->s_->passes_.enter();
          if (!pass) break;  // shutting down
          streaming.insert(id);
          runtime::spawn(
              e->s_->executor_,
              [](std::weak_ptr<Engine> w, meta::NodeId node, std::shared_ptr<Reaped> r,
                 runtime::Gate::Holder held) -> asio::awaitable<void> {
                const ReapOnExit report{std::move(r), node};
                const runtime::Gate::Holder inside = std::move(held);
                auto strong = w.lock();
                if (!strong) co_return;
                co_await strong->stream_chunks(node);
              }(weak, id, reaped, std::move(*pass)),
              "stream");
        }
      }
      e->s_->stream_tasks_.store(streaming.size(), std::memory_order_release);
      e->s_->streamer_passes_.fetch_add(1, std::memory_order_acq_rel);
      idle = poll < seconds(1) && streaming.empty() && (e->paused() || !any_dirty);
    }
    if (idle) {
      co_await sleep_or_signal(*clock, clock->now() + seconds(1), signal);
      next_tick = clock->now();
      continue;
    }
    // A pass the signal began leaves the ticker as it was.
    if (next_tick <= clock->now()) next_tick += poll;
    if (next_tick < clock->now()) next_tick = clock->now();
    // A write that completes a chunk to stream wakes the streamer at once, or a file written
    // flat out would wait up to a poll before its first chunk goes.
    auto woke = co_await (clock->sleep_until(next_tick) || chunk_ready->wait());
    (void)woke;
  }
}

asio::awaitable<void> Tasks::checkpointer(std::weak_ptr<Engine> weak, std::shared_ptr<runtime::Notify> signal) {
  std::shared_ptr<runtime::Clock> clock;
  {
    auto e = weak.lock();
    if (!e) co_return;
    clock = e->s_->clock_;
  }
  std::optional<runtime::Clock::Duration> plan;
  for (;;) {
    if (plan) {
      (void)co_await runtime::with_timeout(*clock, *plan, signal->wait());
    } else {
      co_await signal->wait();
    }
    // Bursts of requests make one checkpoint: quiet for 25 ms, or 100 ms after the first.
    const auto t = clock->now();
    for (;;) {
      const bool again = co_await runtime::with_timeout(*clock, milliseconds(25), signal->wait());
      if (!again || clock->now() - t >= milliseconds(100)) break;
    }
    auto e = weak.lock();
    if (!e) co_return;
    if (e->s_->health_.is_stalled()) co_return;
    e->checkpoint_due();
    (void)e->s_->checkpointed_.send(1);  // wakes whoever waits for a pass
    plan = e->next_checkpoint_in();
  }
}

asio::awaitable<void> Tasks::repair(std::weak_ptr<Engine> weak) {
  struct Recorded {
    meta::NodeId node;
    meta::VersionId version;
    model::Manifest manifest;
  };
  std::vector<Recorded> todo;
  storage::SharedStore store;
  {
    auto e = weak.lock();
    if (!e) co_return;
    e->s_->with_meta([&](const meta::MetaStore& s) {
      for (const meta::Node& n : s.tree().nodes()) {
        const meta::Content* c = n.content();
        if (c == nullptr || c->state == model::WriteState::ContentDurable) continue;
        if (e->s_->staging_->get(n.id)) continue;
        todo.push_back({n.id, c->version.id, c->version.manifest});
      }
    });
    store = e->s_->store_;
  }
  for (const auto& r : todo) {
    const bool sealed = r.manifest.sealing.has_value();
    std::unordered_set<model::ShardKey> asked;
    bool missing = false, unanswered = false;
    for (const auto& chunk : r.manifest.chunk_list()) {
      const model::ShardKey key{r.manifest.algorithm, chunk.hash};
      if (!asked.insert(key).second) continue;
      const std::uint64_t stored_len = std::uint64_t{chunk.len} + (sealed ? 60 : 0);
      auto whole = co_await storage::stored_whole(store, key, stored_len);
      if (!whole) {
        spdlog::warn("could not ask the store about a recorded version; left as is id={} error={}", r.node.text(),
                     whole.error().text());
        unanswered = true;
        break;
      }
      if (!*whole) {
        missing = true;
        break;
      }
    }
    if (unanswered) continue;
    auto e = weak.lock();
    if (!e) co_return;
    if (!missing) {
      auto done = e->s_->with_meta_mut([&](meta::MetaStore& s) {
        return s.set_content_state(r.node, r.version, model::WriteState::ContentDurable);
      });
      if (done) {
        spdlog::info("a recorded version is all in the store: readable again id={}", r.node.text());
        e->nudge();
      } else {
        spdlog::warn("could not mark a recorded version readable id={} error={}", r.node.text(), done.error().text());
      }
      continue;
    }
    auto here = e->s_->with_meta([&](const meta::MetaStore& s) { return s.recorded_here(r.node, r.version); });
    if (here && *here) {
      spdlog::error(
          "this Mac recorded a version and lost its bytes before they reached the store: earlier versions are in "
          "its history event=version_bytes_lost id={}",
          r.node.text());
    } else {
      spdlog::info("a version another Mac recorded is not all in the store yet id={}", r.node.text());
    }
  }
}

asio::awaitable<void> Tasks::reclaimer(std::weak_ptr<Engine> weak, Duration period) {
  const std::shared_ptr<runtime::Clock> clock = Engine::State::clock_of(weak);
  if (!clock) co_return;
  auto next = clock->now();
  for (;;) {
    std::shared_ptr<storage::Cache> cache;
    {
      auto e = weak.lock();
      if (!e || !e->s_->cache_) co_return;
      cache = e->s_->cache_;
    }
    const std::uint64_t removed = co_await cache->reclaim();
    if (removed > 0) {
      spdlog::info(
          "over the cache's limit or under the disk's free-space reserve; gave back downloads Vorn can fetch again "
          "removed={}",
          removed);
    }
    std::shared_ptr<runtime::AsyncMutex> upkeep;
    asio::thread_pool* pool = nullptr;
    {
      auto e = weak.lock();
      if (!e) co_return;
      upkeep = e->s_->upkeep_lock_;
      pool = e->s_->blocking_;
    }
    {
      auto guard = co_await upkeep->lock();
      // Borrows the task's own reference (the pool runs this to its end before the task resumes)
      // rather than capturing a copy: g++ 12 destroys an owning lambda made inside a co_await
      // expression twice.
      const std::weak_ptr<Engine>* engine_ref = &weak;
      co_await runtime::run_blocking(*pool, [engine_ref] {  // lint: co_await-ok captures one pointer
        if (auto e = engine_ref->lock()) (void)e->drop_unused_downloads();
      });
    }
    next += period;
    co_await clock->sleep_until(next);
  }
}

std::shared_ptr<runtime::Clock> Engine::State::clock_of(const std::weak_ptr<Engine>& weak) {
  auto e = weak.lock();
  return e ? e->s_->clock_ : nullptr;
}

void Engine::State::start_tasks() {
  std::weak_ptr<Engine> weak = self_.weak_from_this();
  set_slot(Slot::Flusher, runtime::spawn_task(executor_, Tasks::flusher(weak, config_.flush_poll), "flusher"));
  if (config_.large_file_bytes != 0) {
    set_slot(Slot::Streamer, runtime::spawn_task(executor_, Tasks::streamer(weak, config_.flush_poll), "streamer"));
  }
  if (cache_) {
    self_.refresh_pins();
    set_slot(Slot::Pinner, runtime::spawn_task(executor_, pinner_task(weak, pins_changed_), "pinner"));
    set_slot(Slot::Reclaimer, runtime::spawn_task(executor_, Tasks::reclaimer(weak, seconds(60)), "reclaimer"));
  }
  if (!config_.durable_commits) {
    set_slot(Slot::Checkpointer,
             runtime::spawn_task(executor_, Tasks::checkpointer(weak, checkpoint_signal_), "checkpointer"));
  }
  set_slot(Slot::Repairer, runtime::spawn_task(executor_, Tasks::repair(weak), "repairer"));
  // Another device may still need a chunk this one no longer does: a synced drive is never swept.
  if (!sync_ && config_.sweep_every > Duration::zero()) {
    set_slot(Slot::Sweeper, runtime::spawn_task(executor_, sweeper_task(weak, config_.sweep_every), "sweeper"));
  }
}

// ---- What the tasks call --------------------------------------------------------------------

void Engine::tick_states() {
  std::map<meta::NodeId, runtime::Clock::Instant> present;
  {
    std::lock_guard lock(s_->presence_mutex_);
    present.swap(s_->presence_);
  }
  for (const auto& [id, at] : present) note_state(id);
}

std::uint64_t Engine::drop_unused_downloads() {
  if (!s_->cache_) return 0;
  std::set<std::string, std::less<>> keep;
  s_->with_meta([&](const meta::MetaStore& s) {
    for (const meta::Node& n : s.tree().nodes()) {
      if (const meta::Content* c = n.content()) {
        for (const auto& chunk : c->version.manifest.chunk_list()) {
          keep.insert(model::ShardKey{c->version.manifest.algorithm, chunk.hash}.path());
        }
      }
    }
  });
  for (const auto& id : s_->staging_->ids()) {
    SharedStaged cell = s_->staging_->get(id);
    if (!cell) continue;
    std::lock_guard lock(cell->mutex);
    const auto& sparse = cell->staged.sparse;
    if (sparse && sparse->source_manifest) {
      for (const auto& chunk : sparse->source_manifest->chunk_list()) {
        keep.insert(model::ShardKey{sparse->source_manifest->algorithm, chunk.hash}.path());
      }
    }
  }
  const std::uint64_t dropped = s_->cache_->evict_unused(keep);
  if (dropped > 0) spdlog::info("dropped downloads no file uses any more bytes={}", dropped);
  return dropped;
}

}  // namespace vorn::engine
