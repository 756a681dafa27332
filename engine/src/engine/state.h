// `Engine::State`: everything one open drive holds, behind the engine's public face. The engine
// owns exactly one, made with it and dropped with it; the engine's operations, its open steps and
// its tasks reach it through the engine, and tests through `EngineProbe` only.
//
// Locks, in the order they may be taken: a node's staging or finalize gate (asynchronous), then
// "meta" (`MetaCell::mutex`, held only in synchronous stretches), then the staging table, then a
// staged file's mutex. No staged file's mutex is held across a store request, a space check or a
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
#include <unordered_set>
#include <utility>
#include <vector>

#include "vorn/engine/engine.h"
#include "vorn/runtime/gate.h"

namespace vorn::engine {

// The name bytes whose origin is unknown go by: "recovered-" and the id's first 8 hex digits.
std::string recovered_name(const meta::NodeId& id);

// Read-ahead that a durable read earned, for its caller to start.
struct ReadAhead {
  model::Manifest manifest;
  std::uint64_t end = 0;
  std::uint64_t run = 0;
  // Started already, beside the read's own fetches (nothing left for the caller to start)...
  bool started = false;
  // ...when every chunk the read needed was in the cache as it began, so that the store
  // requests counted meanwhile were the read-ahead's and not the read's.
  bool own_held = false;
};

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
  static StagedOutcome done(bool was_clean, bool streamable = false) { return {Kind::Done, was_clean, {}, streamable}; }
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

using ChunkKeys = std::unordered_set<model::ShardKey>;

// One sequential reader of an item: the range its reads have covered so far.
struct ReadStream {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// One item of a subtree on its way to or from the local Trash, parents before children.
struct TrashItem {
  meta::NodeId id;
  meta::NodeId parent;
  std::string name;
  std::string rel;  // below the moved item's own path ("" for it)
  bool folder = false;
  std::optional<std::string> link;
  std::optional<meta::VersionId> version;
  std::uint64_t size = 0;
  std::uint32_t mode = 0;
  std::uint64_t modified_ms = 0;
  // Its staged copy holds bytes the store never took: the Trash keeps a copy of those bytes, as a
  // file of its own, in place of a placeholder of a version.
  bool unsent = false;
};
struct TrashJournal;

struct TaskSlot {
  mutable std::mutex mutex;  // the slot's name
  std::optional<runtime::TaskHandle> handle;
};

struct Engine::State {
  State(Engine& self, EngineConfig config, EngineHost host);
  State(const State&) = delete;
  State& operator=(const State&) = delete;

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
  std::uint64_t now_ms() const { return now_ms_(); }

  // Fills a task slot (a handle already there is cancelled); empties one, waiting for its end.
  void set_slot(Slot slot, runtime::TaskHandle handle);
  [[nodiscard]] boost::asio::awaitable<void> stop_slot(Slot slot);
  bool slot_filled(Slot slot) const;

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

  // -- reading --
  void note_failed_read(const EngineError& e, const meta::NodeId& id);
  // The staged-or-durable read, without the counting around it. With `defer`, the read-ahead it
  // earns is handed back there instead of started, so the caller can count its own fetches first.
  [[nodiscard]] boost::asio::awaitable<EngineResult<Bytes>> read_uncounted(meta::NodeId id, std::uint64_t offset,
                                                                           std::uint64_t len,
                                                                           std::optional<ReadAhead>* defer = nullptr);
  [[nodiscard]] boost::asio::awaitable<EngineResult<Bytes>> read_staged(SharedStaged staged, std::uint64_t offset,
                                                                        std::uint64_t len);
  // Notes a durable read of [start, end) in the item's read streams: (sequential, run length).
  // Without `note`, only the answer such a read would get, the table left as it is.
  std::pair<bool, std::uint64_t> reads_on(const meta::NodeId& id, std::uint64_t start, std::uint64_t end,
                                          bool note = true);
  // Prefetches the chunks after `end` into the cache when a sequential run has earned it; true
  // when it started. With `beside`, the read-ahead runs beside a read that has that many fetches
  // of its own in flight, and takes what they leave of the reader's window.
  bool readahead(const model::Manifest& manifest, std::uint64_t end, std::uint64_t run,
                 std::optional<std::size_t> beside = std::nullopt);
  // Whether the cache holds every chunk of [start, end) of the manifest.
  bool cache_holds(const model::Manifest& manifest, std::uint64_t start, std::uint64_t end) const;

  // -- writing --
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

  // -- checkpoints and space --
  // Where an item kept only on this Mac lives on its disk: the local Trash first; none when the
  // item is the tree's.
  std::optional<std::filesystem::path> kept_here_path(const meta::NodeId& id) const;
  // Moves the unsent bytes of a node leaving the tree into a free place in the local Trash (or
  // removes its staging when there is nothing worth keeping); the kept file's path, if any.
  EngineResult<std::optional<std::filesystem::path>> keep_unsent(const meta::NodeId& node, std::string_view name,
                                                                 std::uint32_t mode);
  // Refreshes the pins under "meta" and hands the delta to the disk cache, with `drop` for the
  // keys released.
  void refresh_pins_with(bool drop);
  // The root whose walk reached the node (a file's own, else the first root among its
  // ancestors); none when nothing covers it.
  std::optional<meta::NodeId> covering_root(const meta::NodeId& node) const;
  PinStatus pin_status_of(const meta::NodeId& root, std::uint64_t at_ms) const;
  bool on_disk(const model::ShardKey& key) const { return cache_ && cache_->is_on_disk(key); }
  // The staged-file rule for one node; none without a staged file.
  std::optional<ItemState> staged_state_of(const meta::NodeId& node) const;
  // A fresh outbox view: the pending records split by what the sync client holds or parked.
  std::shared_ptr<const Unsent> build_unsent() const;

  // -- the local Trash's moves --
  TrashJournal& trash_journal();
  // Placeholders with their references for `items` at `trash_rel`, flushed with their folders.
  EngineResult<void> build_in_trash(const std::string& trash_rel, const std::vector<TrashItem>& items,
                                    std::uint64_t at_ms);
  // Children first; what the tree no longer holds is passed over.
  EngineResult<void> unlink_planned(const std::vector<TrashItem>& items);
  // Makes the Trash item (and what is below it) in the tree under (dest, name); the top's new id.
  boost::asio::awaitable<EngineResult<meta::NodeId>> make_from_trash(meta::NodeId top, meta::NodeId dest,
                                                                     std::string dest_name);
  boost::asio::awaitable<EngineResult<void>> import_file(meta::NodeId trash_id, meta::NodeId file, meta::NodeId parent,
                                                         std::string name);
  boost::asio::awaitable<EngineResult<void>> copy_into(std::filesystem::path source, meta::NodeId file);
  // After a failed flush during a move into the Trash: true when the file's staged copy holds bytes
  // the store never took (a sparse copy gets the rest of its bytes first), so they may go into the
  // Trash with it; false when there is no such copy or the store holds its bytes.
  boost::asio::awaitable<EngineResult<bool>> keep_untaken_bytes(meta::NodeId id);
  // Removes from the tree whatever a put back made at (dest, name).
  void undo_put_back(const meta::NodeId& dest, const std::string& name);
  // Redoes or drops each import a crash left recorded.
  static boost::asio::awaitable<void> resume_imports(std::weak_ptr<Engine> weak);

  // -- open, tasks, shutdown --
  void start_tasks();
  // Fills what Keep Downloaded roots lack at start and at every wake.
  static boost::asio::awaitable<void> pinner_task(std::weak_ptr<Engine> weak, std::shared_ptr<runtime::Notify> wake);
  // The engine's clock, which a task takes once as it starts; none when the engine is gone.
  static std::shared_ptr<runtime::Clock> clock_of(const std::weak_ptr<Engine>& weak);
  // Sweeps once a period, the first one period after the start; ends for good when the metadata
  // store stalls.
  static boost::asio::awaitable<void> sweeper_task(std::weak_ptr<Engine> weak, Duration period);
  // Whether the node's staged file is parked with a failure that will not pass by itself.
  bool parked_for_good(const meta::NodeId& id) const;
  // The chunk keys of the staged file's base version when it is the node's current, content-durable
  // version (its chunks are in the store); none otherwise.
  std::shared_ptr<const ChunkKeys> durable_base_keys(const meta::NodeId& id) const;
  // Encodes one chunk, then sends it once `sends` gives it a turn (a pass keeps 2 in flight and
  // encodes the next meanwhile); a chunk among `base_keys` is checked by its size alone.
  boost::asio::awaitable<std::expected<void, storage::StorageError>> send_early(
      meta::NodeId id, std::uint64_t index, base::Bytes plain, model::SharedCipher sealer,
      std::shared_ptr<runtime::Semaphore> sends, std::shared_ptr<const ChunkKeys> base_keys);

  // ---- Fields --------------------------------------------------------------------------------
  Engine& self_;  // the engine this is the state of; it outlives its state
  const EngineConfig config_;
  std::shared_ptr<runtime::Clock> clock_;
  boost::asio::any_io_executor executor_;
  boost::asio::thread_pool* blocking_ = nullptr;
  platform::SharedFs disk_;  // what the engine's own files are changed through
  std::string meta_vfs_;
  std::function<std::uint64_t()> now_ms_;

  std::shared_ptr<MetaCell> meta_;
  std::optional<LocalTrash> trash_;
  std::unique_ptr<LocalOnly> local_only_;
  mutable std::mutex mirror_written_mutex_;  // "mirror written"
  std::set<meta::NodeId> mirror_written_;
  std::shared_ptr<ImportJournal> imports_;
  std::once_flag trash_journal_once_;
  std::shared_ptr<TrashJournal> trash_journal_;
  std::shared_ptr<sync::Syncer> sync_;
  std::shared_ptr<std::function<bool(const meta::NodeId&)>> uploading_predicate_;
  storage::SharedStore store_;
  std::shared_ptr<storage::Cache> cache_;
  std::shared_ptr<storage::metered::Counters> counters_;
  std::shared_ptr<storage::Limits> limits_;
  std::optional<LocalState> local_;
  mutable std::mutex local_mutex_;        // "local": the settings database is one connection
  mutable std::mutex failed_read_mutex_;  // "failed read"
  std::optional<FailedRead> failed_read_;
  std::shared_ptr<runtime::AsyncMutex> upkeep_lock_ = std::make_shared<runtime::AsyncMutex>();
  // The conflict count and the store's record sequence it was taken at; taken under "meta".
  std::mutex conflicted_mutex_;  // "conflicted"
  std::optional<std::pair<std::uint64_t, std::uint64_t>> conflicted_;
  mutable std::mutex presence_mutex_;  // "presence"
  std::map<meta::NodeId, runtime::Clock::Instant> presence_;
  mutable std::mutex pins_told_mutex_;  // "pins told"
  std::map<meta::NodeId, ItemView> pins_told_;
  mutable std::mutex readers_mutex_;  // "readers"
  std::map<meta::NodeId, std::vector<ReadStream>> readers_;
  // Held across a refresh and its cache calls, so that two refreshes reach the cache in the order
  // they computed their deltas; the cache never calls back into the engine.
  std::mutex pins_refresh_mutex_;  // "pins refresh"
  // The last outbox view built (with when and from how many pending records), and the one the
  // outbox watcher last published.
  struct KeptUnsent {
    std::shared_ptr<const Unsent> unsent;
    runtime::Clock::Instant at{};
    std::size_t pending = 0;
  };
  mutable std::mutex unsent_mutex_;  // "unsent"
  std::optional<KeptUnsent> unsent_;
  mutable std::mutex published_mutex_;  // "unsent"
  std::shared_ptr<const Unsent> published_unsent_ = std::make_shared<const Unsent>();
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
  std::array<TaskSlot, slot_count> slots_;
  std::atomic<std::uint64_t> flusher_version_{0};
  runtime::Broadcast<std::uint64_t> flusher_signal_{1};  // wakes the flusher and the streamer
  // A write completed the next chunk of a large file to stream: wakes a streamer waiting for its
  // tick. Its own signal, so the first writes of many small files do not run streamer passes.
  std::shared_ptr<runtime::Notify> stream_signal_ = std::make_shared<runtime::Notify>();
  // What the streamer saw at the end of its last pass: its passes so far and the stream tasks it
  // had running then (for tests, which wait on them instead of sleeping).
  std::atomic<std::uint64_t> streamer_passes_{0};
  std::atomic<std::uint64_t> stream_tasks_{0};
  // The passes the engine starts outside its slots (a file's stream pass, the local-rules
  // refresh) each hold the engine while they run: shutdown closes this gate and waits them out.
  runtime::Gate passes_;
  std::shared_ptr<runtime::Notify> checkpoint_signal_ = std::make_shared<runtime::Notify>();
  runtime::Broadcast<std::uint64_t> checkpointed_{1};  // every checkpointer pass
  mutable std::mutex remote_checkpoint_mutex_;         // "remote checkpoint"
  runtime::Clock::Instant remote_checkpoint_{};
  std::shared_ptr<SentKeys> sent_;
  MetaHealth health_;

  model::FixedChunker chunker_;
  // Shared by every upload of the engine; never closed.
  std::shared_ptr<runtime::Semaphore> upload_slots_ = std::make_shared<runtime::Semaphore>(upload_slot_count);
  std::atomic<std::uint64_t> finalizing_{0};
  // Finalizes waiting in the shared checkpoint; the flusher does not count them against its cap.
  std::atomic<std::uint64_t> checkpoint_waiters_{0};
  // Runs in each hashing task before it reads the frozen copy; none in a product engine. Tests set
  // it (through the probe, before any finalize starts) to make a hashing task end abnormally.
  std::function<void()> before_hash_;
  // Runs in the staging loop of a write or truncate between getting the staged copy and changing
  // it; none in a product engine. Tests set it (through the probe, before any write starts) to
  // retire the copy there, as the flusher may.
  std::function<void(const meta::NodeId&)> after_staged_;
  Metrics metrics_;
  std::atomic<std::uint64_t> swept_chunks_{0};  // chunks sweeps deleted
  std::atomic<bool> offline_{false};
  std::atomic<bool> network_down_{false};
  std::atomic<bool> paused_{false};
  std::atomic<bool> local_space_low_{false};
};

}  // namespace vorn::engine
