// `Engine`: one open drive. It owns the drive's metadata store, staging, local databases,
// chunk-store stack, feeds, keys, allowance and background task slots, and every front end reaches
// the drive through it. This header lists its operations; what it holds, and the order its locks
// are taken in, live with its sources (`Engine::State`), and tests look inside through
// `EngineProbe` alone.
//
// Ownership: the engine lives behind a `std::shared_ptr`; the daemon and the front ends hold
// strong references, every background task only a `weak_ptr` that it locks once per pass and
// lets go of before every wait. `shutdown` stops the tasks; the destructor only signals the slots
// still filled (it may run on a task's own thread, after that task's last `lock()`), never joins.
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
#include "vorn/engine/badges.h"
#include "vorn/engine/config.h"
#include "vorn/engine/conflicts.h"
#include "vorn/engine/error.h"
#include "vorn/engine/feeds.h"
#include "vorn/engine/freezing.h"
#include "vorn/engine/history.h"
#include "vorn/engine/import_journal.h"
#include "vorn/engine/keys.h"
#include "vorn/engine/local_only.h"
#include "vorn/engine/local_state.h"
#include "vorn/engine/local_trash.h"
#include "vorn/engine/meta_cell.h"
#include "vorn/engine/metrics.h"
#include "vorn/engine/pins.h"
#include "vorn/engine/reseal.h"
#include "vorn/engine/sent_keys.h"
#include "vorn/engine/space.h"
#include "vorn/engine/staging/staging.h"
#include "vorn/engine/uploads.h"
#include "vorn/engine/verify.h"
#include "vorn/model/chunking.h"
#include "vorn/model/manifest.h"
#include "vorn/platform/fs.h"
#include "vorn/runtime/channel.h"
#include "vorn/runtime/clock.h"
#include "vorn/runtime/runtime.h"
#include "vorn/runtime/sync.h"
#include "vorn/storage/blob_store.h"
#include "vorn/storage/cache/cache.h"
#include "vorn/storage/limits.h"
#include "vorn/sync/syncer.h"
#include "vorn/storage/metered.h"
#include "vorn/storage/reader.h"
#include "vorn/storage/upload.h"

namespace vorn::engine {

using Bytes = storage::ByteSlice;

// Starts the sync client over the shared store with the engine's configuration and change signal:
// the daemon passes `sync::Syncer::with_signal`, tests a double.
using SyncStarter = std::function<boost::asio::awaitable<std::expected<std::shared_ptr<sync::Syncer>, sync::SyncError>>(
    std::shared_ptr<MetaCell>, sync::SyncConfig, std::shared_ptr<sync::ChangeSignal>)>;

// What the engine runs on, given by whoever opens it (the daemon: its runtime; tests: theirs).
struct EngineHost {
  boost::asio::any_io_executor executor;        // the engine's tasks run here
  boost::asio::thread_pool* blocking = nullptr;  // disk and hashing work; must outlive the engine
  // What staging changes its files through (tests hand in one that can lose power); the
  // system's own when null.
  platform::SharedFs fs;
  // A registered SQLite VFS for the metadata store (tests that cut the power); empty: the default.
  std::string meta_vfs;
  std::shared_ptr<runtime::Clock> clock = runtime::real_clock();
  // Wall-clock ms since the Unix epoch for records (tests fix it); empty: the system clock.
  std::function<std::uint64_t()> now_ms;
  // Starts the sync client for a configuration with `sync`; without it such a configuration
  // fails open with `Sync`.
  SyncStarter start_sync;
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

  // ---- Checkpoints and syncing to disk -------------------------------------------------------
  void checkpoint_due();
  std::optional<runtime::Clock::Duration> next_checkpoint_in();
  void checkpoint_backstop();
  [[nodiscard]] EngineResult<void> try_checkpoint();
  [[nodiscard]] EngineResult<void> checkpoint_through(std::uint64_t mark);
  void sync_soon();
  [[nodiscard]] EngineResult<void> sync_all();
  // The pool for work that holds its thread on the disk (`sync_all`, hashing, copies).
  boost::asio::thread_pool& blocking_pool() const;
  [[nodiscard]] EngineResult<void> fsync(const meta::NodeId& id);
  void mirror_wrote(const meta::NodeId& id);
  bool restart_safe() const;
  std::optional<std::string> meta_stalled() const;

  // ---- Space, bandwidth, statistics ---------------------------------------------------------
  [[nodiscard]] EngineResult<void> ensure_local_space(std::uint64_t extra);
  bool local_space_low() const;
  std::uint64_t used_bytes() const;
  [[nodiscard]] EngineResult<void> ensure_writable();
  [[nodiscard]] EngineResult<void> ensure_writable_for(WriteKind kind);
  Space space() const;
  [[nodiscard]] EngineResult<void> set_bandwidth(std::uint64_t up_bps, std::uint64_t down_bps);
  storage::LimitsSample bandwidth() const;
  void clear_cache_with(bool include_pinned);
  std::optional<storage::CacheStats> cache_stats() const;
  storage::metered::Sample remote_stats() const;
  MetricsSample io_stats() const;
  std::optional<std::filesystem::path> cache_dir() const;
  bool staging_recreated() const;
  std::shared_ptr<storage::Cache> cache_on_staging_disk() const;
  void apply_allowance(std::uint64_t capacity, std::uint64_t pool, std::uint64_t used_elsewhere, bool view_only);
  // The allowance as the statistics show it: the pooled capacity, this drive's use plus what the
  // pool's other drives use, and the view-only flag.
  StorageSample storage_sample() const;
  // How long a version retired from the current view is kept before the sweeper may take it.
  Duration version_retention() const;
  std::uint32_t chunk_size() const;
  // The folder of the files kept only on this Mac; none without local-only rules.
  std::optional<std::filesystem::path> local_only_dir() const;

  // ---- Durability: finalizing ------------------------------------------------------------------
  // Makes what the node's staged file holds now a durable version (freeze, hash, record, upload,
  // mark, settle) under the node's finalize gate. `shared`: the flusher's finalizes settle through
  // the shared checkpoint. A failure is noted on the staged file (back-off, parking) and answered.
  [[nodiscard]] boost::asio::awaitable<EngineResult<void>> finalize(meta::NodeId id, bool shared);
  // Finalizes the node now and leaves the metadata log checkpointed; items kept only on this Mac
  // have no staging and answer at once.
  [[nodiscard]] boost::asio::awaitable<EngineResult<void>> flush(meta::NodeId id);
  std::uint64_t finalizing() const;

  // The pipeline's steps, in the order finalize runs them.
  // Copies in the chunks a sparse staged file lacks whose base version cannot lend them.
  [[nodiscard]] boost::asio::awaitable<EngineResult<void>> copy_in_unreusable(meta::NodeId id,
                                                                              model::SharedCipher cipher);
  // The frozen copy of a dirty staged file; none for a clean or missing one.
  [[nodiscard]] EngineResult<std::optional<Frozen>> freeze_if_dirty(const meta::NodeId& id);
  // Records the version, uploads what the store may lack, marks it durable; the node that now
  // holds the content.
  [[nodiscard]] boost::asio::awaitable<EngineResult<meta::NodeId>> finalize_frozen(meta::NodeId file,
                                                                                   const Frozen& frozen,
                                                                                   model::Manifest manifest,
                                                                                   CancelToken token,
                                                                                   std::uint64_t at_ms);
  // The node and version to upload and mark, none when nothing is left to do. Takes "meta" for
  // writing; the change log, staging moves, events and the nudge come after it is released.
  [[nodiscard]] EngineResult<std::optional<std::pair<meta::NodeId, meta::VersionId>>> record_version(
      const meta::NodeId& file, const model::Manifest& manifest, std::uint64_t at_ms);
  // Where recovered bytes of the file go back to: its staged origin, else the root under its
  // recovered name.
  std::pair<meta::NodeId, std::string> recovery_origin(const meta::NodeId& file) const;
  [[nodiscard]] EngineResult<void> mark_content_durable(const meta::NodeId& file, const meta::NodeId& node,
                                                        const meta::VersionId& version,
                                                        const model::Manifest& manifest);
  // Counts a failed finalize on the staged file: backs off, or parks, and shows it. Never fails.
  void note_finalise_failure(const meta::NodeId& file, const SharedStaged& staged, const EngineError& error);
  // Makes the log durable, marks the staged file clean through `generation` and retires it when
  // nothing was written since (and the finalized file's own staging when another node took it).
  [[nodiscard]] boost::asio::awaitable<EngineResult<void>> settle(meta::NodeId file, meta::NodeId node,
                                                                  SharedStaged staged, std::uint64_t generation,
                                                                  bool shared);
  // One checkpoint for finalizes that end together: at most 500 ms and two checkpointer passes,
  // none at all when the records are durable already.
  [[nodiscard]] boost::asio::awaitable<EngineResult<void>> checkpoint_shared();

  // ---- Durability: flush timing and staged-file upkeep -------------------------------------------
  FlushTiming flush_timing() const;
  // Due in the flusher's next pass, unless parked or backing off.
  void flush_soon(const meta::NodeId& node);
  void wake_flusher();
  // No dirty staged file, and (with a sync client) no pending record.
  bool quiet() const;
  // Removes the clean staging of nodes another device deleted.
  void prune_orphans();
  // True without a staged file, else whether the file was unlinked on this Mac.
  bool unlinked_here(const meta::NodeId& id) const;
  void note_left_here(const meta::NodeId& node);
  std::vector<std::pair<meta::NodeId, Parked>> parked() const;
  std::uint64_t unpark(const std::optional<meta::NodeId>& node);
  bool apply_keys(Keys::State state);
  [[nodiscard]] boost::asio::awaitable<EngineResult<Bytes>> read_version(meta::NodeId file, meta::VersionId version,
                                                                         std::uint64_t offset, std::uint64_t len);

  // ---- Durability: store verification and repair -----------------------------------------------
  // Checkpoints (its error is the only failure), checks the metadata database, then asks the
  // origin about every chunk of every content-durable file, 8 at a time; with `repair`, chunks
  // the origin lost are sent again from this Mac's caches.
  [[nodiscard]] boost::asio::awaitable<EngineResult<Verified>> verify(bool repair);
  // One chunk at its expected stored size; never fails (troubles are answers).
  [[nodiscard]] boost::asio::awaitable<ChunkCheck> ensure_stored(model::ShardKey key, std::uint64_t size, bool repair);
  // The versions that can no longer be read: a chunk is gone from the origin and from this Mac.
  [[nodiscard]] boost::asio::awaitable<std::set<meta::VersionId>> not_stored(
      std::vector<std::pair<meta::VersionId, model::Manifest>> versions);
  // Whether the origin holds every chunk of the manifest whole (checked one after another).
  [[nodiscard]] boost::asio::awaitable<bool> held_at_origin(model::Manifest manifest);
  // The report text of an integrity check (none when intact); a damaged database stalls the store.
  std::optional<std::string> note_integrity(const meta::StoreResult<bool>& integrity);

  // ---- Durability: resealing ------------------------------------------------------------------
  // Lists the files due (unsealed, or sealed with an older key version, and not empty) and, with
  // `apply`, rewrites them one after another under the current key. Fails only for the sealer:
  // `KeysPending` while the keys are unknown, `Invalid` when there is no key to seal with.
  [[nodiscard]] boost::asio::awaitable<EngineResult<ResealReport>> reseal(bool apply);
  // Stages the candidate's durable content again as a reseal, finalizes it and reads the new
  // version back: true when it holds the same bytes, false when another change came first.
  [[nodiscard]] boost::asio::awaitable<EngineResult<bool>> reseal_one(ResealCandidate candidate);
  // The SHA-256 of each chunk's plain bytes, in manifest order, read through the read path.
  [[nodiscard]] boost::asio::awaitable<EngineResult<std::vector<model::ContentHash>>> chunk_digests(
      model::Manifest manifest);

  // ---- Durability: the upload queue ----------------------------------------------------------------
  // The dirty staged files; their count and the sum of their whole lengths; that sum alone.
  std::vector<meta::NodeId> pending() const;
  std::pair<std::uint64_t, std::uint64_t> dirty_summary() const;
  std::uint64_t pending_bytes() const;
  // One row per dirty staged file (in the staging table's order), then one per file without a
  // staged copy whose current content is recorded but not content-durable (in the tree's order).
  // Holds one staged file's lock at a time, never with "meta". Never fails.
  std::vector<UploadEntry> upload_entries() const;
  // The same rows, each with its path in the drive when one can be made.
  std::vector<UploadEntry> uploads();
  // Drops the node's staged copy and takes the file back to its last version the origin holds
  // whole (an empty file when it never had one; its current version, marked content-failed, when
  // none of its earlier ones is held). False, and nothing changed, without a staged copy. Holds
  // the node's finalize gate throughout, so a finalize under way ends first and none starts.
  [[nodiscard]] boost::asio::awaitable<EngineResult<bool>> cancel_upload(meta::NodeId id);
  // `cancel_upload` for every dirty staged file, one after another; how many were cancelled, or
  // the first failure (those cancelled before it stay cancelled).
  [[nodiscard]] boost::asio::awaitable<EngineResult<std::uint64_t>> cancel_all_uploads();
  // Copies what each dirty staged file holds now to its drive path below `destination` (which
  // the caller checked); folders and files are made below the one opened destination without
  // following links. (files, bytes) copied, or the first failure (what was copied before stays).
  [[nodiscard]] boost::asio::awaitable<EngineResult<std::pair<std::uint64_t, std::uint64_t>>> export_unsent(
      std::filesystem::path destination);

  // ---- Durability: conflicts and branches ---------------------------------------------------------
  // Every conflicted copy and branch of the drive, sorted by path (copies before branches of the
  // same path).
  std::vector<Conflict> conflicts();
  // Conflicted copies and branches, counted again only once the store has committed something.
  std::uint64_t conflicted_copies();
  [[nodiscard]] EngineResult<void> branch_readable(const meta::NodeId& file, const meta::VersionId& version);
  // The branch becomes the file's content (pending writes become a version first); the file's name.
  [[nodiscard]] boost::asio::awaitable<EngineResult<std::string>> keep_branch(meta::NodeId file,
                                                                              meta::VersionId version);
  // The branch leaves the file, its current content stays; the file's name.
  [[nodiscard]] EngineResult<std::string> drop_branch(const meta::NodeId& file, const meta::VersionId& version);
  // The branch becomes a new file beside the original; the new file's name.
  [[nodiscard]] EngineResult<std::string> branch_beside(const meta::NodeId& file, const meta::VersionId& version);

  // ---- Durability: versions, history and restores ---------------------------------------------------
  // Every version of the file, newest first; empty for a folder or an unknown id.
  [[nodiscard]] EngineResult<std::vector<meta::VersionEntry>> history(const meta::NodeId& file);
  // The versions of deleted files the ledger remembers, newest deletion first.
  [[nodiscard]] EngineResult<std::vector<meta::VersionEntry>> trash();
  // For each row, the path of the folder its file would be put back into, when the store names
  // one and its path can be made; all under one hold of "meta" for reading.
  std::vector<std::optional<std::string>> put_back_paths(const std::vector<meta::VersionEntry>& rows);
  // One ledger row; a pair the ledger does not hold is the store's `NoSuchVersion`.
  [[nodiscard]] EngineResult<meta::VersionEntry> version_entry(const meta::NodeId& file,
                                                               const meta::VersionId& version);
  // Puts a deleted file back into the namespace with the row's version as its content, tells the
  // change log of its name and nudges; the node. The caller has checked that the drive may be
  // written and that the version's bytes are stored.
  [[nodiscard]] EngineResult<meta::NodeId> undelete(const meta::VersionEntry& row);
  // Makes a past version (or a branch) the file's content again; the file's attributes after.
  [[nodiscard]] boost::asio::awaitable<EngineResult<Attr>> restore_version(meta::NodeId file,
                                                                           meta::VersionId version);
  // Brings a file, or a folder with everything under it, back to how it stood at `at_ms`; with
  // `dry_run` only says what it would do (pending writes under it are still made versions).
  [[nodiscard]] boost::asio::awaitable<EngineResult<RestoreReport>> restore_at(meta::NodeId node, std::uint64_t at_ms,
                                                                               bool dry_run);
  // One line per step of the plan, as a person reads it, with paths in the current tree.
  static std::vector<std::string> render_plan(const meta::Tree& tree, const meta::RestorePlan& plan);
  // Finalizes the node now when its staged copy has writes not yet made durable.
  [[nodiscard]] boost::asio::awaitable<EngineResult<void>> flush_if_dirty(meta::NodeId id);

  // ---- Durability: the chunk sweeper ---------------------------------------------------------------
  // Forgets the retired versions whose hold has passed (but those an item of the local Trash or a
  // sparse staged file still reads), then, on a drive swept here (no sync client, the sweep
  // switch on), deletes from the store the chunks no version has referenced for the chunk hold.
  // A chunk whose delete fails is left for the next sweep; the metadata store's failures end it.
  [[nodiscard]] boost::asio::awaitable<EngineResult<void>> sweep();
  // The version ledger's counts and the chunks with and without references.
  [[nodiscard]] EngineResult<meta::LedgerStats> ledger_stats() const;
  // How many chunks sweeps deleted since the engine opened.
  std::uint64_t chunks_deleted() const;

  // ---- Durability: sync hooks (neutral answers without a sync client) ----------------------------
  // Wakes the checkpointer, the flusher and the sync client.
  void nudge();
  bool paused() const;
  void set_paused(bool paused);
  void set_network(bool up);
  // Recomputes whether this Mac is offline and, when that changed, tells every badge.
  void note_connection();
  std::uint64_t retry_held();
  std::uint64_t metadata_in_flight() const;
  std::optional<sync::SyncerStats> sync_stats() const;

  // ---- Local services the core calls -------------------------------------------------------
  void discard_staging(const meta::NodeId& node, std::string_view name, std::uint32_t mode);
  // Keep Downloaded. `pin` makes the node a root (kept in the local database) and answers its
  // status ("pin vanished" when it is gone again at once); `unpin` of a node that is no root
  // succeeds and changes nothing. Both refresh the pins and re-emit the node's badge.
  [[nodiscard]] EngineResult<PinStatus> pin(const meta::NodeId& node);
  [[nodiscard]] EngineResult<void> unpin(const meta::NodeId& node, bool drop);
  std::optional<PinStatus> pin_status(const meta::NodeId& node) const;
  PinTotals pin_totals() const;
  // Every root's status, in the order of the roots' ids.
  std::vector<PinStatus> pins() const;
  bool under_pin(const meta::NodeId& node) const;
  // Recomputes the keys of pinned files under "meta" and hands what changed to the disk cache.
  void refresh_pins();
  // Downloads, root by root, the pinned chunks not on disk yet; records why a root cannot go on.
  [[nodiscard]] boost::asio::awaitable<void> hydrate_pins();
  // Gives back the disk-cache space of the downloads at or under the node (no longer keeping it
  // first when it is a root); the bytes given back. `NotFound` for an unknown node.
  [[nodiscard]] EngineResult<std::uint64_t> free_up_space(const meta::NodeId& node);

  // ---- The local Trash's moves ------------------------------------------------------------------
  // This user's Trash folder of the volume, or a folder held in the local Trash.
  bool is_trash_dir(const meta::NodeId& node) const;
  // The named item (its whole subtree for a folder) leaves the synced tree into the Trash folder
  // under `trash_name`, each item with its Trash reference; staged files are made durable first.
  // Journaled: a move cut short is completed or undone at the next start.
  [[nodiscard]] boost::asio::awaitable<EngineResult<void>> move_to_trash(meta::NodeId folder, std::string name,
                                                                         meta::NodeId trash_folder,
                                                                         std::string trash_name);
  // The Trash item returns under (dest, dest_name) with the attributes its reference kept;
  // `Exists` when that name is taken (nothing is replaced).
  [[nodiscard]] boost::asio::awaitable<EngineResult<void>> put_back(meta::NodeId trash_folder, std::string name,
                                                                    meta::NodeId dest, std::string dest_name);
  // Completes or undoes the Trash moves a crash cut short; logs, never fails.
  void recover_trash();

  // ---- Badges ----------------------------------------------------------------------------------
  void note_state(const meta::NodeId& node);
  [[nodiscard]] EngineResult<ItemView> item_view(const meta::NodeId& node);
  // The nodes with records waiting in the outbox, by why they wait; rebuilt when the pending
  // count changed or the kept one is a second old. Empty without a sync client.
  std::shared_ptr<const Unsent> unsent();

  // ---- Local-only files ----------------------------------------------------------------------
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
  // Drops cached downloads that no current file or staged file uses; the bytes given back.
  std::uint64_t drop_unused_downloads();

  // ---- Shutdown ------------------------------------------------------------------------------
  // Stops every task slot in order, then waits out the reclaimer's upkeep pass; no stream pass or
  // rules refresh starts after it.
  [[nodiscard]] boost::asio::awaitable<void> stop_flusher();
  // Stops the tasks, makes what is staged durable (or, paused, synced to disk), waits out the
  // stream passes and rules refresh still running, runs a last sync cycle and stops the sync
  // client; the first error of the flush step.
  [[nodiscard]] boost::asio::awaitable<EngineResult<void>> shutdown();

  // ---- Feeds the front ends follow ----------------------------------------------------------
  const std::shared_ptr<ChangeLog>& changes() const;
  const std::shared_ptr<StateLog>& states() const;

 private:
  struct State;
  friend struct Opening;
  friend struct Tasks;
  friend struct EngineProbe;  // tests look inside through this one probe

  // Made with the engine and dropped with it: every operation reaches its state through this one
  // pointer, which never changes.
  std::unique_ptr<State> s_;
};

}  // namespace vorn::engine
