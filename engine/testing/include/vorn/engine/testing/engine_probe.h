// `EngineProbe`: the one way tests and benchmarks look inside an open engine, past its operations.
// Every accessor hands out a part the engine owns (valid while the engine lives) and takes the
// engine's own locks where the part is guarded by one; nothing here is for product code.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "vorn/engine/engine.h"
#include "vorn/engine/local_trash.h"
#include "vorn/engine/meta_cell.h"
#include "vorn/engine/metrics.h"
#include "vorn/engine/pins.h"
#include "vorn/engine/sent_keys.h"
#include "vorn/sync/syncer.h"
#include "vorn/runtime/clock.h"
#include "vorn/runtime/sync.h"

namespace vorn::engine {

struct EngineProbe {
  // The parts the engine is made of.
  static const EngineConfig& config(const Engine& e);
  static const std::shared_ptr<MetaCell>& meta(const Engine& e);
  static Staging& staging(Engine& e);
  static const storage::SharedStore& store(const Engine& e);
  static const std::shared_ptr<storage::Cache>& cache(const Engine& e);
  static const std::shared_ptr<Keys>& keys(const Engine& e);
  static const std::shared_ptr<Allowance>& allowance(const Engine& e);
  static const std::shared_ptr<sync::Syncer>& syncer(const Engine& e);
  static const std::shared_ptr<Pins>& pins(const Engine& e);
  static Metrics& metrics(Engine& e);
  static MetaHealth& health(Engine& e);
  static SentKeys& sent(Engine& e);
  static runtime::Semaphore& upload_slots(Engine& e);
  static const std::shared_ptr<runtime::Clock>& clock(const Engine& e);
  static std::uint64_t now_ms(const Engine& e);
  // None for a drive without local-only rules; the local Trash always exists once open.
  static LocalOnly* local_only(Engine& e);
  static LocalTrash& trash(Engine& e);

  // Runs `f` on the current tree (or the store) under the "meta" read or write lock.
  template <class F>
  static decltype(auto) with_meta(const Engine& e, F&& f) {
    const auto& cell = meta(e);
    std::shared_lock lock(cell->mutex);
    return std::forward<F>(f)(std::as_const(cell->store));
  }
  template <class F>
  static decltype(auto) with_meta_mut(Engine& e, F&& f) {
    const auto& cell = meta(e);
    std::unique_lock lock(cell->mutex);
    return std::forward<F>(f)(cell->store);
  }

  // Finalizing: a hook each hashing task runs before it reads (set it before any finalize starts;
  // one that throws makes the task end abnormally), the finalizes waiting in the shared checkpoint,
  // and a checkpointer's pass as its waiters see it (the notification alone, no checkpoint).
  static void set_before_hash(Engine& e, std::function<void()> hook);
  // Writes and truncates: a hook their staging loop runs with the item's node after each staged
  // copy is got and before it is changed (set it before any write starts), where the flusher may
  // retire the copy.
  static void set_after_staged(Engine& e, std::function<void(const meta::NodeId&)> hook);
  static std::uint64_t checkpoint_waiters(const Engine& e);
  // Whether the import journal holds no entry still to finish.
  static bool imports_done(const Engine& e);
  static void checkpointer_pass(Engine& e);

  // The task slots.
  static void set_slot(Engine& e, Slot slot, runtime::TaskHandle handle);
  [[nodiscard]] static boost::asio::awaitable<void> stop_slot(Engine& e, Slot slot);
  static bool slot_filled(const Engine& e, Slot slot);
  // Whether the slot holds a task that has ended by itself.
  static bool slot_finished(const Engine& e, Slot slot);

  // The read path: a durable read of [start, end) noted in the item's read streams, the streams
  // of one item, the items with streams, and whether an item was seen present lately.
  static std::pair<bool, std::uint64_t> reads_on(Engine& e, const meta::NodeId& id, std::uint64_t start,
                                                 std::uint64_t end);
  static std::size_t streams_of(const Engine& e, const meta::NodeId& id);
  static std::size_t readers(const Engine& e);
  static bool present(const Engine& e, const meta::NodeId& id);

  // Early streaming: the streamer's completed passes, and the stream tasks it had running at the
  // end of its last pass.
  static std::uint64_t streamer_passes(const Engine& e);
  static std::uint64_t stream_tasks(const Engine& e);
  // The passes started outside the slots (stream passes, rules refreshes): whether shutdown has
  // closed their gate, and how many run now.
  static bool passes_closed(const Engine& e);
  static std::size_t passes_running(const Engine& e);
};

}  // namespace vorn::engine
