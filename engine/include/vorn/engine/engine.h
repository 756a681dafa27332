// `Engine`: one open drive. It owns the drive's metadata store, staging, local databases,
// chunk-store stack, feeds, keys, allowance and background task slots, and every front end reaches
// the drive through it.
//
// Ownership: the engine lives behind a `std::shared_ptr`; the daemon and the front ends hold
// strong references, every background task only a `weak_ptr` that it locks once per pass and
// lets go of before every wait. `shutdown` stops the tasks; the destructor only signals the slots
// still filled (it may run on a task's own thread, after that task's last `lock()`), never joins.
//
// Locks, in the order they may be taken: a node's staging or finalize gate (asynchronous), then
// "meta" (`MetaCell::mutex`, held only in synchronous stretches), then the staging table, then a
// staged file's mutex. No staged file's mutex is held across a store request, a room check or a
// checkpoint. The small mutexes below guard their one field and are never held across a call out.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn/engine/attr.h"
#include "vorn/engine/config.h"
#include "vorn/engine/error.h"
#include "vorn/engine/feeds.h"
#include "vorn/engine/finalizer.h"
#include "vorn/engine/import_journal.h"
#include "vorn/engine/keys.h"
#include "vorn/engine/local_only.h"
#include "vorn/engine/local_state.h"
#include "vorn/engine/local_trash.h"
#include "vorn/engine/meta_cell.h"
#include "vorn/engine/metrics.h"
#include "vorn/engine/pins.h"
#include "vorn/engine/sent_keys.h"
#include "vorn/engine/space.h"
#include "vorn/engine/staging/staging.h"
#include "vorn/engine/syncer.h"
#include "vorn/model/chunking.h"
#include "vorn/model/manifest.h"
#include "vorn/runtime/channel.h"
#include "vorn/runtime/clock.h"
#include "vorn/runtime/runtime.h"
#include "vorn/runtime/sync.h"
#include "vorn/storage/blob_store.h"
#include "vorn/storage/cache/cache.h"
#include "vorn/storage/limits.h"
#include "vorn/storage/metered.h"
#include "vorn/storage/reader.h"
#include "vorn/storage/upload.h"

namespace vorn::engine {

using Bytes = storage::ByteSlice;

// What the engine runs on, given by whoever opens it (the daemon: its runtime; tests: theirs).
struct EngineHost {
  boost::asio::any_io_executor executor;        // the engine's tasks run here
  boost::asio::thread_pool* blocking = nullptr;  // disk and hashing work; must outlive the engine
  std::shared_ptr<runtime::Clock> clock = runtime::real_clock();
  // Wall-clock ms since the Unix epoch for records (tests fix it); empty: the system clock.
  std::function<std::uint64_t()> now_ms;
  // Starts the sync client for a configuration with `sync`; without it such a configuration
  // fails open with `Sync`.
  SyncStarter start_sync;
  // Finalizing; without it `Engine::finalize` refuses with `Unsupported`.
  std::shared_ptr<Finalizer> finalizer;
};

// The engine's eight task slots, in the order shutdown and the drop step empty them.
enum class Slot : std::uint8_t { Flusher, Streamer, Pinner, Checkpointer, Repairer, Reclaimer, Importer, Sweeper };
inline constexpr std::size_t slot_count = 8;
std::string_view slot_name(Slot s);

// The last failed read: the item and whether its bytes were damaged.
struct FailedRead {
  meta::NodeId id;
  bool damaged = false;
  friend bool operator==(const FailedRead&, const FailedRead&) = default;
};

class Engine : public std::enable_shared_from_this<Engine> {
  struct Private {};

 public:
  // Builds the engine in a fixed order and starts its background tasks; a failure drops what
  // was built (the sync client stopped first) and leaves the files on disk for the next attempt.
  [[nodiscard]] static boost::asio::awaitable<EngineResult<std::shared_ptr<Engine>>> open(EngineConfig config,
                                                                                          storage::SharedStore store,
                                                                                          EngineHost host);

  Engine(Private, EngineConfig config, EngineHost host);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  // ---- Names (namespace operations) ----------------------------------------------------------
  [[nodiscard]] EngineResult<std::optional<meta::NodeId>> lookup(const meta::NodeId& folder, std::string_view name);
  [[nodiscard]] EngineResult<Attr> getattr(const meta::NodeId& id);
  [[nodiscard]] EngineResult<std::vector<std::pair<std::string, Attr>>> readdir(const meta::NodeId& folder);
  [[nodiscard]] EngineResult<std::string> path_of(const meta::NodeId& id);
  [[nodiscard]] EngineResult<meta::NodeId> mkdir(const meta::NodeId& folder, std::string_view name);
  [[nodiscard]] EngineResult<meta::NodeId> create(const meta::NodeId& folder, std::string_view name);
  [[nodiscard]] EngineResult<meta::NodeId> symlink(const meta::NodeId& folder, std::string_view name,
                                                   std::string_view target);
  [[nodiscard]] EngineResult<std::string> readlink(const meta::NodeId& id);
  [[nodiscard]] EngineResult<void> rename(const meta::NodeId& old_folder, std::string_view old_name,
                                          const meta::NodeId& new_folder, std::string_view new_name);
  [[nodiscard]] EngineResult<void> unlink(const meta::NodeId& folder, std::string_view name);
  bool may_hold_ignoring_case(const meta::NodeId& folder, std::string_view name);
  bool is_local_only(const meta::NodeId& id);
  std::pair<std::string, std::uint32_t> name_and_mode(const meta::NodeId& id);
  Attr trashes_attr() const;
  // (namespace helpers)

  // ---- Attributes ----------------------------------------------------------------------------
  [[nodiscard]] EngineResult<Attr> set_mode(const meta::NodeId& id, std::uint32_t mode);
  [[nodiscard]] EngineResult<Attr> set_times(const meta::NodeId& id, std::optional<std::uint64_t> modified_ms,
                                             std::optional<std::uint64_t> created_ms);
  [[nodiscard]] EngineResult<Attr> apply_mode(const meta::NodeId& id, std::uint32_t mode);
  [[nodiscard]] EngineResult<Attr> apply_times(const meta::NodeId& id, std::optional<std::uint64_t> modified_ms,
                                               std::optional<std::uint64_t> created_ms);
  [[nodiscard]] EngineResult<base::Bytes> xattr(const meta::NodeId& id, std::string_view name);
  [[nodiscard]] EngineResult<std::vector<std::string>> xattr_names(const meta::NodeId& id);
  [[nodiscard]] EngineResult<void> set_xattr(const meta::NodeId& id, std::string_view name,
                                             std::span<const std::uint8_t> value, XattrPolicy policy);
  [[nodiscard]] EngineResult<void> remove_xattr(const meta::NodeId& id, std::string_view name);
  // (attribute helpers)

  // ---- Reading -------------------------------------------------------------------------------
  [[nodiscard]] boost::asio::awaitable<EngineResult<Bytes>> read(meta::NodeId id, std::uint64_t offset,
                                                                 std::uint64_t len);
  [[nodiscard]] boost::asio::awaitable<std::expected<Bytes, ReadError>> read_manifest(model::Manifest manifest,
                                                                                       std::uint64_t start,
                                                                                       std::uint64_t end);
  [[nodiscard]] EngineResult<std::optional<model::Manifest>> durable_manifest(const meta::NodeId& id);
  [[nodiscard]] EngineResult<void> refuse_symlink(const meta::NodeId& id);
  std::optional<FailedRead> last_failed_read() const;
  std::uint64_t remote_gets() const;
  // (read path helpers)

  // ---- Writing -------------------------------------------------------------------------------
  [[nodiscard]] boost::asio::awaitable<EngineResult<Attr>> write(meta::NodeId id, std::uint64_t offset,
                                                                 std::span<const std::uint8_t> data);
  [[nodiscard]] boost::asio::awaitable<EngineResult<Attr>> truncate(meta::NodeId id, std::uint64_t size);
  [[nodiscard]] boost::asio::awaitable<EngineResult<SharedStaged>> ensure_staged_with(meta::NodeId id,
                                                                                     bool with_content);
  [[nodiscard]] boost::asio::awaitable<EngineResult<void>> copy_in(SharedStaged staged,
                                                                   std::vector<std::uint64_t> chunks);
  [[nodiscard]] EngineResult<meta::Base> base_of(const meta::NodeId& id);
  void find_sparse_sources(const std::vector<meta::NodeId>& ids);
  // (write path helpers)

  // ---- Checkpoints and syncing to disk -------------------------------------------------------
  void checkpoint_due();
  std::optional<runtime::Clock::Duration> next_checkpoint_in();
  void checkpoint_backstop();
  [[nodiscard]] EngineResult<void> try_checkpoint();
  [[nodiscard]] EngineResult<void> checkpoint_through(std::uint64_t mark);
  void sync_soon();
  [[nodiscard]] EngineResult<void> sync_all();
  [[nodiscard]] EngineResult<void> fsync(const meta::NodeId& id);
  void mirror_wrote(const meta::NodeId& id);
  bool restart_safe() const;
  std::optional<std::string> meta_stalled() const;
  // (checkpoint helpers)

  // ---- Room, space, bandwidth, statistics ----------------------------------------------------
  [[nodiscard]] EngineResult<void> ensure_local_space(std::uint64_t extra);
  bool local_space_low() const { return local_space_low_.load(std::memory_order_relaxed); }
  std::uint64_t used_bytes() const;
  [[nodiscard]] EngineResult<void> ensure_writable() { return ensure_writable_for(WriteKind::Data); }
  [[nodiscard]] EngineResult<void> ensure_writable_for(WriteKind kind);
  Space space() const;
  [[nodiscard]] EngineResult<void> set_bandwidth(std::uint64_t up_bps, std::uint64_t down_bps);
  storage::LimitsSample bandwidth() const { return limits_->sample(); }
  void clear_cache_with(bool include_pinned);
  std::optional<storage::CacheStats> cache_stats() const;
  storage::metered::Sample remote_stats() const;
  MetricsSample io_stats() const { return metrics_.sample(); }
  std::optional<std::filesystem::path> cache_dir() const;
  bool staging_recreated() const { return staging_->recreated(); }
  std::shared_ptr<storage::Cache> cache_on_staging_disk() const;
  void apply_allowance(std::uint64_t capacity, std::uint64_t pool, std::uint64_t used_elsewhere, bool view_only);
  // (room helpers)

  // ---- Durability hooks (finalizing, flushing, sync) ------------------------------------------
  [[nodiscard]] boost::asio::awaitable<EngineResult<void>> finalize(meta::NodeId node);
  FlushTiming flush_timing() const;
  void flush_soon(const meta::NodeId& node);
  void wake_flusher();
  void nudge();
  bool paused() const { return paused_.load(std::memory_order_relaxed); }
  void set_paused(bool paused);
  void set_network(bool up);
  void note_left_here(const meta::NodeId& node);
  std::vector<std::pair<meta::NodeId, Parked>> parked() const { return staging_->parked(); }
  std::uint64_t unpark(const std::optional<meta::NodeId>& node);
  bool apply_keys(Keys::State state);
  bool quiet() const;
  [[nodiscard]] boost::asio::awaitable<EngineResult<Bytes>> read_version(meta::NodeId file, meta::VersionId version,
                                                                         std::uint64_t offset, std::uint64_t len);
  std::uint64_t finalizing() const { return finalizing_.load(std::memory_order_acquire); }

  // ---- Local services the core calls -------------------------------------------------------
  void discard_staging(const meta::NodeId& node, std::string_view name, std::uint32_t mode);
  [[nodiscard]] EngineResult<void> pin(const meta::NodeId& node);
  [[nodiscard]] EngineResult<void> unpin(const meta::NodeId& node, bool drop);
  bool under_pin(const meta::NodeId& node) const;
  void refresh_pins();
  void note_state(const meta::NodeId& node);
  [[nodiscard]] EngineResult<ItemView> item_view(const meta::NodeId& node);

  // ---- Local-only files ----------------------------------------------------------------------
  const LocalOnly* local_only() const { return local_only_.get(); }
  std::optional<LocalOnlyStats> local_only_stats() const;
  std::optional<GitignoreId> root_gitignore();
  void tick_local_rules();
  [[nodiscard]] boost::asio::awaitable<void> refresh_local_rules();

  // ---- Early streaming -----------------------------------------------------------------------
  // A chunk of the staged file that may be sent now, at or after `from`; (from, none) otherwise.
  std::pair<std::uint64_t, SharedStaged> next_chunk_to_stream(const meta::NodeId& id, std::uint64_t from);
  [[nodiscard]] boost::asio::awaitable<void> stream_chunks(meta::NodeId id);
  storage::Knows knows_early(const model::ShardKey& key) const;
  [[nodiscard]] boost::asio::awaitable<std::expected<void, storage::StorageError>> put_early(meta::NodeId id,
                                                                                            model::EncodedChunk chunk);

  // ---- Background upkeep the tasks call ------------------------------------------------------
  void tick_states();
  void note_outbox();
  void prune_orphans();
  // Drops cached downloads that no current file or staged file uses; the bytes given back.
  std::uint64_t drop_unused_downloads();

  // ---- Shutdown ------------------------------------------------------------------------------
  // Stops every task slot in order, then waits out the reclaimer's upkeep pass.
  [[nodiscard]] boost::asio::awaitable<void> stop_flusher();
  // Stops the tasks, makes what is staged durable (or, paused, synced to disk), runs a last sync
  // cycle and stops the sync client; the first error of the flush step.
  [[nodiscard]] boost::asio::awaitable<EngineResult<void>> shutdown();

  // ---- Parts the front ends and tasks reach --------------------------------------------------
  const std::shared_ptr<ChangeLog>& changes() const { return changes_; }
  const std::shared_ptr<StateLog>& states() const { return states_; }
  const std::shared_ptr<MetaCell>& meta() const { return meta_; }
  Staging& staging() { return *staging_; }
  const storage::SharedStore& store() const { return store_; }
  const std::shared_ptr<storage::Cache>& cache() const { return cache_; }
  const std::shared_ptr<Keys>& keys() const { return keys_; }
  const std::shared_ptr<Allowance>& allowance() const { return allowance_; }
  const std::shared_ptr<Syncer>& syncer() const { return sync_; }
  const std::shared_ptr<Pins>& pins() const { return pins_; }
  Metrics& metrics() { return metrics_; }
  MetaHealth& health() { return health_; }
  const EngineConfig& config() const { return config_; }
  const std::shared_ptr<runtime::Clock>& clock() const { return clock_; }
  const boost::asio::any_io_executor& executor() const { return executor_; }
  boost::asio::thread_pool& blocking() const { return *blocking_; }
  runtime::Semaphore& upload_slots() { return upload_slots_; }
  SentKeys& sent() { return *sent_; }
  std::uint64_t now_ms() const { return now_ms_(); }

  // Fills a task slot (a handle already there is cancelled); empties one, waiting for its end.
  void set_slot(Slot slot, runtime::TaskHandle handle);
  [[nodiscard]] boost::asio::awaitable<void> stop_slot(Slot slot);
  bool slot_filled(Slot slot) const;

  // Runs `f` on the current tree (or the store) under the "meta" read or write lock.
  template <class F>
  decltype(auto) with_meta(F&& f) const {
    std::shared_lock lock(meta_->mutex);
    return std::forward<F>(f)(std::as_const(meta_->store));
  }
  template <class F>
  decltype(auto) with_meta_mut(F&& f) {
    std::unique_lock lock(meta_->mutex);
    return std::forward<F>(f)(meta_->store);
  }

 private:
  // (private helpers of each kind of operation follow; they are grouped as the public ones are)

  // -- names --
  EngineResult<void> refuse_trash_name(const meta::NodeId& folder, std::string_view name) const;
  EngineResult<void> refuse_if_synced(const meta::NodeId& folder, std::string_view name) const;
  // Local-only routing (none or false without rules). An item's path in the local-only mirror
  // when it is one of the mirror's; a tree folder's path on the drive (empty for the root), which
  // is where its local-only twin lies in the mirror.
  std::optional<std::string> mirror_path(const meta::NodeId& id) const;
  EngineResult<std::string> drive_path(const meta::NodeId& folder);
  // The folder's path when an item of that name made there would be local-only.
  std::optional<std::string> would_be_local(const meta::NodeId& folder, std::string_view name, bool is_folder);
  bool is_dir_name(const meta::NodeId& folder, std::string_view name);
  // The id a mirror item reports as its parent: the tree folder at its parent path, else the
  // mirror folder there; none when neither holds it.
  std::optional<meta::NodeId> local_item_parent(const meta::NodeId& id) const;
  // A move inside the mirror from `from` to (`to_dir`, `new_name`); never replaces.
  EngineResult<void> move_local(const std::string& from, const meta::NodeId& new_folder, const std::string& to_dir,
                                std::string_view new_name);
  std::optional<StagedView> staged_view(const meta::NodeId& id) const;
  Attr node_attr(const meta::Tree& tree, const meta::Node& node) const;
  void after_unlink(const meta::NodeId& id, std::string_view name, std::uint32_t mode);
  // (end of names)

  // -- reading --
  void note_failed_read(const EngineError& e, const meta::NodeId& id);
  // Read-ahead that a durable read earned, for its caller to start.
  struct ReadAhead {
    model::Manifest manifest;
    std::uint64_t end = 0;
    std::uint64_t run = 0;
  };
  // The staged-or-durable read, without the counting around it. With `defer`, the read-ahead it
  // earns is handed back there instead of started, so the caller can count its own fetches first.
  [[nodiscard]] boost::asio::awaitable<EngineResult<Bytes>> read_uncounted(meta::NodeId id, std::uint64_t offset,
                                                                           std::uint64_t len,
                                                                           std::optional<ReadAhead>* defer = nullptr);
  [[nodiscard]] boost::asio::awaitable<EngineResult<Bytes>> read_staged(SharedStaged staged, std::uint64_t offset,
                                                                        std::uint64_t len);
  // Notes a durable read of [start, end) in the item's read streams: (sequential, run length).
  std::pair<bool, std::uint64_t> reads_on(const meta::NodeId& id, std::uint64_t start, std::uint64_t end);
  // Prefetches the chunks after `end` into the cache when a sequential run has earned it.
  void readahead(const model::Manifest& manifest, std::uint64_t end, std::uint64_t run);
  friend struct ReadPathProbe;  // tests look at the read streams
  // (end of reading)

  // -- writing --
  // What a new staging starts from: the content to copy (none: it starts empty), where the file
  // sits, and the base its next version is written against.
  struct StagingSource {
    std::optional<model::Manifest> content;
    meta::NodeId parent;
    std::string name;
    meta::Base base;
  };
  // What one change to a staged file came to; an I/O failure is the result's error.
  struct StagedOutcome {
    enum class Kind : std::uint8_t { Done, Retired, NeedsChunks };
    Kind kind = Kind::Done;
    bool was_clean = false;             // Done: the file was clean before this change
    std::vector<std::uint64_t> chunks;  // NeedsChunks: the source chunks to copy in first
    bool streamable = false;            // Done: this change completed the next chunk to stream
    static StagedOutcome done(bool was_clean, bool streamable = false) {
      return {Kind::Done, was_clean, {}, streamable};
    }
    static StagedOutcome retired() { return {Kind::Retired, false, {}, false}; }
    static StagedOutcome needs(std::vector<std::uint64_t> chunks) {
      return {Kind::NeedsChunks, false, std::move(chunks), false};
    }
  };
  using ApplyChange = std::function<EngineResult<StagedOutcome>(const SharedStaged&)>;
  struct StagingTexts {
    std::string_view retired;    // logged at debug when the staging was retired under the change
    std::string_view exhausted;  // the failure after the last attempt
  };
  // `apply` must outlive the loop (the caller's named local).
  [[nodiscard]] boost::asio::awaitable<EngineResult<void>> staging_loop(meta::NodeId id, bool with_content,
                                                                        const ApplyChange& apply, StagingTexts texts);
  [[nodiscard]] EngineResult<StagingSource> staging_source(const meta::NodeId& id, bool with_content) const;
  [[nodiscard]] EngineResult<StagedOutcome> write_staged(const SharedStaged& staged, std::uint64_t offset,
                                                         std::span<const std::uint8_t> data);
  [[nodiscard]] EngineResult<StagedOutcome> truncate_staged(const SharedStaged& staged, std::uint64_t size);
  [[nodiscard]] EngineResult<void> fill_staged(const SharedStaged& staged, std::uint64_t offset,
                                               std::span<const std::uint8_t> data);
  [[nodiscard]] boost::asio::awaitable<EngineResult<void>> materialize(SharedStaged staged, model::Manifest content);
  bool staging_needs_proof(bool base_is_version) const;
  // Whether the staged file is large enough to stream and the chunk after its streamed prefix is
  // complete in its written prefix (the caller holds the staged mutex).
  bool streamable(const Staged& s) const;
  // (end of writing)

  // -- checkpoints and room --
  // Where an item kept only on this Mac lives on its disk: the local Trash first; none when the
  // item is the tree's.
  std::optional<std::filesystem::path> kept_here_path(const meta::NodeId& id) const;
  // Moves the unsent bytes of a node leaving the tree into a free place in the local Trash (or
  // removes its staging when there is nothing worth keeping); the kept file's path, if any.
  EngineResult<std::optional<std::filesystem::path>> keep_unsent(const meta::NodeId& node, std::string_view name,
                                                                 std::uint32_t mode);
  // The chunk keys (by object path) of the files under Keep Downloaded roots, and in `covered`
  // every node under one; walks the tree under "meta". `refresh_pins_with` pins what is new and
  // releases what is no longer covered, with `drop` for the released keys.
  std::map<std::string, model::ShardKey> pinned_chunks(std::set<meta::NodeId>& covered) const;
  void refresh_pins_with(bool drop);
  ItemState state_of(const meta::NodeId& node) const;
  std::mutex pinned_keys_mutex_;  // "pinned keys": guards pinned_keys_ (by object path)
  std::map<std::string, model::ShardKey> pinned_keys_;
  // (end of checkpoints and room)

  // -- open, tasks, shutdown --
  friend struct Opening;
  friend struct Tasks;
  void start_tasks();
  // Encodes one chunk, then sends it once `sends` gives it a turn (a pass keeps 2 in flight and
  // encodes the next meanwhile).
  boost::asio::awaitable<std::expected<void, storage::StorageError>> send_early(meta::NodeId id, std::uint64_t index,
                                                                                base::Bytes plain,
                                                                                model::SharedCipher sealer,
                                                                                std::shared_ptr<runtime::Semaphore> sends);
  // (end of open)

  // ---- Fields --------------------------------------------------------------------------------
  const EngineConfig config_;
  std::shared_ptr<runtime::Clock> clock_;
  boost::asio::any_io_executor executor_;
  boost::asio::thread_pool* blocking_ = nullptr;
  std::function<std::uint64_t()> now_ms_;
  std::shared_ptr<Finalizer> finalizer_;

  std::shared_ptr<MetaCell> meta_;
  std::optional<LocalTrash> trash_;
  std::unique_ptr<LocalOnly> local_only_;
  mutable std::mutex mirror_written_mutex_;  // "mirror written"
  std::set<meta::NodeId> mirror_written_;
  std::optional<ImportJournal> imports_;
  std::shared_ptr<Syncer> sync_;
  std::shared_ptr<std::function<bool(const meta::NodeId&)>> staged_predicate_;
  storage::SharedStore store_;
  std::shared_ptr<storage::Cache> cache_;
  std::shared_ptr<storage::metered::Counters> counters_;
  std::shared_ptr<storage::Limits> limits_;
  std::optional<LocalState> local_;
  mutable std::mutex local_mutex_;  // "local": the settings database is one connection
  mutable std::mutex failed_read_mutex_;  // "failed read"
  std::optional<FailedRead> failed_read_;
  std::shared_ptr<runtime::AsyncMutex> upkeep_lock_ = std::make_shared<runtime::AsyncMutex>();
  mutable std::mutex presence_mutex_;  // "presence"
  std::map<meta::NodeId, runtime::Clock::Instant> presence_;
  mutable std::mutex pins_told_mutex_;  // "pins told"
  std::map<meta::NodeId, ItemView> pins_told_;
  struct ReadStream {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
  };
  mutable std::mutex readers_mutex_;  // "readers"
  std::map<meta::NodeId, std::vector<ReadStream>> readers_;
  std::unique_ptr<Staging> staging_;
  mutable std::mutex space_mutex_;  // "local space"
  std::optional<std::pair<runtime::Clock::Instant, std::uint64_t>> space_sample_;
  mutable std::mutex used_mutex_;  // "used"
  std::optional<std::pair<runtime::Clock::Instant, std::uint64_t>> used_sample_;
  std::shared_ptr<Allowance> allowance_;
  std::shared_ptr<Keys> keys_;
  std::shared_ptr<ChangeLog> changes_;
  std::shared_ptr<StateLog> states_;
  std::shared_ptr<Pins> pins_;
  std::shared_ptr<runtime::Notify> pins_changed_ = std::make_shared<runtime::Notify>();
  struct TaskSlot {
    mutable std::mutex mutex;  // the slot's name
    std::optional<runtime::TaskHandle> handle;
  };
  std::array<TaskSlot, slot_count> slots_;
  std::atomic<std::uint64_t> flusher_version_{0};
  runtime::Broadcast<std::uint64_t> flusher_signal_{1};  // wakes the flusher and the streamer
  // A write completed the next chunk of a large file to stream: wakes a streamer waiting for its
  // tick. Its own signal, so the first writes of many small files do not run streamer passes.
  std::shared_ptr<runtime::Notify> stream_signal_ = std::make_shared<runtime::Notify>();
  std::shared_ptr<runtime::Notify> checkpoint_signal_ = std::make_shared<runtime::Notify>();
  runtime::Broadcast<std::uint64_t> checkpointed_{1};  // every checkpointer pass
  mutable std::mutex remote_checkpoint_mutex_;  // "remote checkpoint"
  runtime::Clock::Instant remote_checkpoint_{};
  std::shared_ptr<SentKeys> sent_;
  MetaHealth health_;

  model::FixedChunker chunker_;
  runtime::Semaphore upload_slots_{16};
  std::atomic<std::uint64_t> finalizing_{0};
  Metrics metrics_;
  std::atomic<std::uint64_t> swept_chunks_{0};
  std::atomic<bool> offline_{false};
  std::atomic<bool> network_down_{false};
  std::atomic<bool> paused_{false};
  std::atomic<bool> local_space_low_{false};
};

}  // namespace vorn::engine
