// The metadata store of one drive: the database `meta.db` with its log, snapshot, version ledger,
// chunk references, name history, counters and identity, and the trees, pending records and
// counters derived from it.
//
// Ownership and locking. The engine owns one `MetaStore` per drive and keeps it behind its own
// reader-writer lock: every operation that changes the trees, the pending list or `last_seq`
// (opening, local changes, reservations, compaction, rebasing) needs it exclusively (a non-const
// member); readers of the trees and the durability operations need only a shared reference
// (const members). The database admits one write transaction at a time and waits for the one
// that is open; the durability marks are atomics (acquire loads, atomic add and maximum), and
// `sync_through` serialises its durable commits under the store's own mutex.
//
// Writing. Every change reaches the database through `write_entries`, one write transaction
// that carries the log rows, the meta counters and the ledger effects together; everything is
// encoded before the transaction begins. The trees and the pending list change only after that
// transaction committed, so a failed write leaves the store exactly as it was.
//
// Durability. With `relaxed` set, writes commit without durability and the marks say how far
// the log is durable; `sync_through`, `sync` and `sync_outbox` make it durable. Dropping the store
// makes every commit durable first (a failure is logged as "metadata_commit_failed") and then
// closes the database.
//
// Failures. Every operation returns a `StoreError` (store_error.h) and changes nothing in memory
// when it fails; the only fatal paths are the internal faults named where they can happen (a
// record that was checked and then does not apply).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn/meta/ids.h"
#include "vorn/meta/ledger.h"
#include "vorn/meta/rebase.h"
#include "vorn/meta/rebase_names.h"
#include "vorn/meta/record.h"
#include "vorn/meta/rows.h"
#include "vorn/meta/store_error.h"
#include "vorn/meta/store_past.h"
#include "vorn/meta/store_restore.h"
#include "vorn/meta/store_versions.h"
#include "vorn/meta/tree.h"
#include "vorn/meta/wal.h"
#include "vorn/model/manifest.h"
#include "vorn/model/token.h"

namespace vorn::meta {

namespace detail {
class StoreDb;
}

// What a compaction did.
struct Compacted {
  std::uint64_t dropped = 0;       // log rows removed
  std::uint64_t snapshot_seq = 0;  // the sequence number the snapshot now covers
  std::uint64_t remaining = 0;     // log rows left
  friend bool operator==(const Compacted&, const Compacted&) = default;
};

// What `set_content_based` logged.
struct Recorded {
  bool settled = false;   // the base was stale and the settled record was logged instead
  bool branched = false;  // the logged record keeps the version as a branch of the file
  NodeId node;            // the node that now holds the version
  VersionId version;      // the version minted for the write
  friend bool operator==(const Recorded&, const Recorded&) = default;
};

// Counts over the ledger and the chunk references.
struct LedgerStats {
  std::uint64_t current_versions = 0;
  std::uint64_t retired_versions = 0;  // superseded, dropped or branched
  std::uint64_t deleted_versions = 0;  // unlinked
  std::uint64_t referenced_chunks = 0;
  std::uint64_t unreferenced_chunks = 0;
  friend bool operator==(const LedgerStats&, const LedgerStats&) = default;
};

// What a sweep did.
struct Swept {
  std::vector<model::ShardKey> deletable;  // chunks unreferenced for at least the holding time
  std::uint64_t versions_forgotten = 0;
  std::uint64_t names_pruned = 0;
  std::uint64_t chunks_released = 0;  // reference rows this sweep found at zero
};

// The settings a store is opened with. Tests give a clock; the daemon keeps the defaults.
struct OpenSettings {
  // Wall-clock ms since the Unix epoch, read once per record built and at creation.
  std::function<std::uint64_t()> now_ms;
  // A registered SQLite VFS to reach the file through (tests that simulate power loss); empty
  // for the default.
  std::string vfs;
  // How many ledger rows a sweep holds in memory at once while it forgets them (at least 1): a
  // first sweep after a mass deletion works through them in batches of this size.
  std::size_t sweep_batch_rows = 10'000;
};

// What became of one pulled record.
struct Applied {
  struct Skipped {  // at or below the cursor: nothing done
    friend bool operator==(const Skipped&, const Skipped&) = default;
  };
  struct Pulled {  // another device's record (or an unmatched one of ours) applied
    friend bool operator==(const Pulled&, const Pulled&) = default;
  };
  struct Echo {  // one of this device's pending records came back and was retired
    std::uint64_t local_seq = 0;
    friend bool operator==(const Echo&, const Echo&) = default;
  };
  std::variant<Skipped, Pulled, Echo> v;
  friend bool operator==(const Applied&, const Applied&) = default;
};

// What a pulled page did: one `Applied` per record looked at, and the rebase it made, if any.
struct PageResult {
  std::vector<Applied> applied;
  std::optional<rebase::RebaseReport> rebased;
};

// Called for every pulled record looked at, before anything else is done with it, with the tree
// it is about to be applied to.
using PageCallback = std::function<void(const Tree&, const GlobalRecord&)>;

using Pending = std::vector<std::pair<std::uint64_t, WalRecord>>;
using LogEntries = std::vector<std::pair<std::uint64_t, wal::Entry>>;
using MetaPairs = std::vector<std::pair<std::string_view, std::uint64_t>>;

class MetaStore {
 public:
  // ---- Opening ----

  // Opens or creates the store at `path` without minting a device id.
  [[nodiscard]] static StoreResult<MetaStore> open(const std::filesystem::path& path);
  // Opens or creates the store; with `mint`, a store without a device id gets a fresh one.
  [[nodiscard]] static StoreResult<MetaStore> open_inner(const std::filesystem::path& path, bool mint,
                                                         const OpenSettings& settings = {});

  MetaStore(MetaStore&&) noexcept;
  // Not assignable: the store being replaced would have to be closed (synced) mid-assignment.
  MetaStore& operator=(MetaStore&&) = delete;
  MetaStore(const MetaStore&) = delete;
  MetaStore& operator=(const MetaStore&) = delete;
  // Makes every commit durable, then closes the database.
  ~MetaStore();

  // Runs the database's full integrity check: true when the file was intact, false when it was
  // damaged and repaired, `Db` when it cannot be.
  [[nodiscard]] StoreResult<bool> check_integrity();

  // ---- The trees and counters ----

  // The tree callers read: the view when there is one, else the mirror.
  const Tree& tree() const { return view_ ? *view_ : mirror_; }
  const Tree& mirror() const { return mirror_; }
  const std::optional<Tree>& view() const { return view_; }
  const Pending& pending() const { return pending_; }
  const std::optional<DeviceId>& device() const { return device_; }
  const std::optional<std::string>& device_label() const { return device_label_; }
  std::uint64_t last_seq() const { return last_seq_; }
  std::uint64_t snapshot_seq() const { return snapshot_seq_; }
  std::uint64_t remote_cursor() const { return remote_cursor_; }
  std::uint64_t echoed_through() const { return echoed_through_; }
  std::optional<bool> branches() const { return branches_; }

  // When true, log writes commit without durability and the marks count them.
  bool relaxed() const { return relaxed_; }
  void set_relaxed(bool relaxed) { relaxed_ = relaxed; }
  // The offset from UTC that conflict names show local dates with (UTC after opening).
  void set_utc_offset(rebase::UtcOffset offset) { utc_offset_ = std::move(offset); }

  // The identity that conflict names and branches carry, from the store's fields.
  rebase::Author author() const;

  // A `meta` counter as stored (0 when absent), in a read transaction of its own.
  [[nodiscard]] StoreResult<std::uint64_t> meta_value(std::string_view key) const;

  // ---- Identity (each write its own durable transaction; none writes a log row) ----

  // Keeps the device's display name; the same name again writes nothing.
  [[nodiscard]] StoreResult<void> name_device(std::string_view label);
  // Takes the id the sync server assigns; `NotSynced` without a device, `IdentityFixed` once
  // the store has applied records pulled under its present id.
  [[nodiscard]] StoreResult<void> adopt_device(const DeviceId& id);
  // Whether this device may keep branch records. Switching it off re-settles pending branch
  // records once; true when that changed a pending record.
  [[nodiscard]] StoreResult<bool> set_branches(bool on);
  [[nodiscard]] StoreResult<void> follow_incarnation(std::string_view incarnation);
  [[nodiscard]] StoreResult<std::optional<std::string>> followed_incarnation() const;

  // ---- Writing the log and durability ----

  // The only writer of the log: one write transaction with `entries` (sequence numbers in
  // increasing order above `last_seq`; an existing row under a key is replaced), the meta pairs
  // in order, any raise of "store_format" that a branch record needs, and the ledger effects
  // (numbered with the last entry's sequence number, or `last_seq` without entries). Every entry
  // is encoded first: `Wal` and nothing written when one does not encode. Trees, pending list
  // and `last_seq` are the caller's to update afterwards.
  [[nodiscard]] StoreResult<void> write_entries(const LogEntries& entries, const MetaPairs& meta,
                                                const versions::Effects& effects) const;

  // Returns once every commit numbered at or below `mark` is durable.
  [[nodiscard]] StoreResult<void> sync_through(std::uint64_t mark) const;
  // Every commit so far.
  [[nodiscard]] StoreResult<void> sync() const;
  // Every commit so far, when one that the sync outbox needs is not yet durable.
  [[nodiscard]] StoreResult<void> sync_outbox() const;
  std::uint64_t committed_mark() const;
  bool synced_through(std::uint64_t mark) const;
  bool outbox_unsynced() const;
  bool unsynced() const;
  // Durable syncs made by `sync_through`.
  std::uint64_t syncs() const;

  // Rows in the log.
  [[nodiscard]] StoreResult<std::uint64_t> log_len() const;
  // Compacts when the log holds at least the larger of `min` and twice the mirror's node count.
  [[nodiscard]] StoreResult<std::optional<Compacted>> compact_if_long(std::uint64_t min);
  // Writes the mirror's snapshot and removes the rows it covers, keeping pending rows.
  [[nodiscard]] StoreResult<Compacted> compact();

  // ---- Local changes ----

  // Checks the record against the current tree, logs it with its ledger effects under the next
  // sequence number, applies it and, with a view, keeps it pending. A record that would change
  // nothing is not logged. A refusal is `Tree`; a store whose counter already stands at
  // `max_seq` (a damaged file) refuses with `SeqExhausted` rather than wrap its numbers.
  [[nodiscard]] StoreResult<void> commit(const WalRecord& record);

  [[nodiscard]] StoreResult<NodeId> mkdir(const NodeId& parent, std::string_view name);
  [[nodiscard]] StoreResult<NodeId> create_file(const NodeId& parent, std::string_view name);
  [[nodiscard]] StoreResult<NodeId> create_symlink(const NodeId& parent, std::string_view name,
                                                   std::string_view target);
  [[nodiscard]] StoreResult<void> rename(const NodeId& id, const NodeId& new_parent, std::string_view new_name);
  [[nodiscard]] StoreResult<void> unlink(const NodeId& id);
  [[nodiscard]] StoreResult<void> set_mode(const NodeId& id, std::uint32_t mode);
  [[nodiscard]] StoreResult<void> set_times(const NodeId& id, std::optional<std::uint64_t> modified_ms,
                                            std::optional<std::uint64_t> created_ms);
  [[nodiscard]] StoreResult<void> set_xattr(const NodeId& id, std::string_view name,
                                            std::optional<std::vector<std::uint8_t>> value);
  // New content without a base; returns the new version's id.
  [[nodiscard]] StoreResult<VersionId> set_content(const NodeId& file, model::Manifest manifest,
                                                   model::WriteState state);
  // New content written against `base` at `at_ms`; a stale base is settled by the rebase rules
  // (a branch or a conflicted copy) and the settled record is logged instead.
  [[nodiscard]] StoreResult<Recorded> set_content_based(const NodeId& file, model::Manifest manifest,
                                                        model::WriteState state, std::uint64_t at_ms, Base base);
  [[nodiscard]] StoreResult<void> set_content_state(const NodeId& file, const VersionId& version,
                                                    model::WriteState state);
  // Makes a branch's version the file's content.
  [[nodiscard]] StoreResult<void> keep_branch(const NodeId& file, const VersionId& version);
  [[nodiscard]] StoreResult<void> drop_branch(const NodeId& file, const VersionId& version);
  // Sets a branch aside as a file of its own beside the file (a restore record), then drops it
  // from the file (a second commit); returns the new node and its name.
  [[nodiscard]] StoreResult<std::pair<NodeId, std::string>> branch_beside(const NodeId& file,
                                                                          const VersionId& version);
  // A name no other node uses in `parent` of the current tree: `wanted` when free (or held by
  // `except`), else a numbered or conflict-noted variant of it.
  std::string free_name(const NodeId& parent, std::string_view wanted,
                        const std::optional<NodeId>& except = std::nullopt) const;
  // No local record from now on, and no pending record, is numbered at or below `n`: pending
  // records at or below it are logged again under fresh numbers. Refuses a number above 2^63 - 1
  // (`SeqExhausted`, nothing written): the number comes from the sync server, and sequence
  // arithmetic beyond it would wrap onto existing rows, which `write_entries` replaces.
  [[nodiscard]] StoreResult<void> reserve_local_seq_through(std::uint64_t n);

  // The highest local sequence number the store accepts from outside.
  static constexpr std::uint64_t max_seq = (std::uint64_t{1} << 63) - 1;

  // ---- The ledger and past views (read only; each call is one read transaction) ----

  // Every ledger row of the file, newest first: by `installed_ms`, then `seq`, descending.
  [[nodiscard]] StoreResult<std::vector<VersionEntry>> history(const NodeId& file) const;
  // One ledger row; `NoSuchVersion` when there is none.
  [[nodiscard]] StoreResult<VersionEntry> version(const NodeId& file, const VersionId& version) const;
  // Deleted files the ledger remembers: rows retired as unlinked whose version is not held
  // (current or superseded) by another row, newest deletion first, each version once.
  [[nodiscard]] StoreResult<std::vector<VersionEntry>> trash() const;
  // Whether this device recorded the version (always true for a store without a device).
  [[nodiscard]] StoreResult<bool> recorded_here(const NodeId& file, const VersionId& version) const;
  // The folder a deleted entry would go back into: its old folder while that is a live folder
  // outside the local Trash, else none.
  std::optional<NodeId> put_back_folder(const VersionEntry& entry) const;
  // The restore record that puts a deleted entry back (a new node, a free name); logs nothing.
  // `NoSuchVersion` for an entry that was not deleted; `Unsent` for one whose content failed,
  // which would otherwise come back marked content-durable.
  [[nodiscard]] StoreResult<WalRecord> undelete_record(const VersionEntry& entry) const;
  // Commits `undelete_record`; the new node and the version.
  [[nodiscard]] StoreResult<std::pair<NodeId, VersionId>> undelete(const VersionEntry& entry);
  // Puts a deleted entry back exactly at `parent` under `name` with these attributes; refused as
  // `undelete_record` refuses.
  [[nodiscard]] StoreResult<NodeId> undelete_into(const VersionEntry& entry, const NodeId& parent, std::string_view name,
                                                  Xattrs xattrs);
  // How many chunk references recorded versions hold to the chunk (0 when it has no row).
  [[nodiscard]] StoreResult<std::uint64_t> chunk_refs(const model::ShardKey& key) const;
  // Counts of versions by state and of chunks with and without references, from one state.
  [[nodiscard]] StoreResult<LedgerStats> ledger_stats() const;
  // In one durable transaction: forgets versions retired at least `keep_ms` ago that neither
  // `held` nor a branch of the current tree keeps, lowers their chunks' counts, lists the chunks
  // unreferenced for at least `hold_ms`, and prunes name history older than `keep_ms`. The rows
  // to forget are chosen and forgotten in batches of the open settings' `sweep_batch_rows`.
  [[nodiscard]] StoreResult<Swept> sweep_holding(std::uint64_t now_ms, std::uint64_t keep_ms, std::uint64_t hold_ms,
                                                 const std::set<VersionId>& held);
  // Removes the reference rows of these chunks that are still unreferenced; how many it removed.
  [[nodiscard]] StoreResult<std::uint64_t> forget(std::span<const model::ShardKey> keys);
  // The time from which the name history is complete (0 when unknown).
  [[nodiscard]] StoreResult<std::uint64_t> names_since_ms() const;
  // Where every node stood at `at` (removed and not yet made nodes left out). A store whose name
  // history was never written (no table yet) answers an empty map.
  [[nodiscard]] StoreResult<std::map<NodeId, Position>> positions_at(std::uint64_t at) const;
  // The file's ledger row that was current at `at`.
  [[nodiscard]] StoreResult<VersionAt> version_at(const NodeId& file, std::uint64_t at) const;
  // Everything below `root` as it stood at `at`.
  [[nodiscard]] StoreResult<SubtreeAt> subtree_at(const NodeId& root, std::uint64_t at) const;

  // ---- Restores (store_restore.h) ----

  // Makes `root`'s contents match how they stood at `at`: the plan over the current tree, with
  // the versions in `without` (whose bytes are gone) reported instead of restored. With
  // `dry_run` nothing is logged; otherwise each step is committed as one record, a step whose
  // record the tree refuses is skipped, and a commit failure ends the call with the steps before
  // it kept. A root the tree does not hold, or that is not a folder, is `Tree`.
  [[nodiscard]] StoreResult<RestorePlan> restore_at_without(const NodeId& root, std::uint64_t at, bool dry_run,
                                                            const std::set<VersionId>& without);
  // Brings a manifest back as a new file (one restore record): under `parent` when that is a
  // folder, else under the root; the name unchanged with `keep_name`, else marked recovered; a
  // taken name gets a free form. The new file and its version.
  [[nodiscard]] StoreResult<std::pair<NodeId, VersionId>> restore_as(const NodeId& parent, std::string_view name,
                                                                     model::Manifest manifest, model::WriteState state,
                                                                     bool keep_name);
  // `restore_as` with the name marked recovered.
  [[nodiscard]] StoreResult<std::pair<NodeId, VersionId>> restore(const NodeId& parent, std::string_view name,
                                                                  model::Manifest manifest, model::WriteState state);

  // ---- Rebuild ----

  // Writes everything this store shows, as local records, into a new store at `path` (minting
  // a device there when it has none), numbered after this store's `last_seq`, and syncs it.
  [[nodiscard]] StoreResult<MetaStore> rebuild_from_view(const std::filesystem::path& path) const;

  // ---- Pulled pages ----

  // Applies a page of the server's records in order to the mirror, retires the echoes of this
  // device's pending records, rebases the rest and logs it all in one transaction (one per record
  // when nothing is pending). A record that does not apply ends the page with `Diverged` after
  // the records before it were committed. `NotSynced` without a device.
  [[nodiscard]] StoreResult<PageResult> commit_remote_page(std::span<const GlobalRecord> page,
                                                           const PageCallback& callback);
  // One record while nothing is pending: `Pulled` or `Skipped`.
  [[nodiscard]] StoreResult<Applied> commit_remote_alone(const GlobalRecord& record);
  // The retire effects among a record's ledger effects against `tree`.
  static versions::Effects echo_retires(const Tree& tree, const WalRecord& record);

  // ---- Rebase of pending records ----

  // Settles the pending records over the mirror (`base` is a copy of it, read for earlier
  // states), logs the rewrites and drops with their ledger effects, sets the view and the
  // settled pending list. `NotSynced` without a device.
  [[nodiscard]] StoreResult<rebase::RebaseReport> rebase_pending(const Tree& base);
  // Replaces the pending list by the settled one (same order, same length as `outcomes`).
  void settle_pending(std::span<const std::pair<std::uint64_t, rebase::Outcome>> outcomes);
  // The ledger effects of settling `pending` into `outcomes` over the rebuilt tree, at `at_ms`.
  static versions::Effects rebase_effects(std::span<const std::pair<std::uint64_t, WalRecord>> pending,
                                          std::span<const std::pair<std::uint64_t, rebase::Outcome>> outcomes,
                                          const Tree& rebuilt, std::uint64_t at_ms);

  // The clock the store reads for new records.
  std::uint64_t now() const;

 private:
  struct Shared;
  MetaStore(std::unique_ptr<Shared> shared, Tree mirror);

  static StoreResult<MetaStore> open_database(const std::filesystem::path& path, bool mint,
                                              const OpenSettings& settings);
  StoreResult<void> backfill_ledger();
  StoreResult<NodeId> create(WalRecord record, const NodeId& id);
  struct BranchFound {
    Branch branch;
    Base current;
  };
  StoreResult<BranchFound> branch(const NodeId& file, const VersionId& version) const;
  Tree& current() { return view_ ? *view_ : mirror_; }
  // The undo of each outcome that stays pending (all but the drops), in order, moved out: what
  // `view_undo_` holds beside the list `settle_pending` makes of the same outcomes.
  static std::vector<Tree::Undo> settled_undo(rebase::Settled& settled);

  std::unique_ptr<Shared> shared_;
  Tree mirror_;
  std::optional<Tree> view_;
  Pending pending_;
  // What each pending record changed in the view, in pending order: undone newest first, they
  // turn the view into the mirror. A pulled page rebuilds the view from them in place instead of
  // copying the mirror, which costs a pass over the whole tree.
  std::vector<Tree::Undo> view_undo_;
  std::optional<DeviceId> device_;
  std::optional<std::string> device_label_;
  std::uint64_t last_seq_ = 0;
  std::uint64_t snapshot_seq_ = 0;
  std::uint64_t remote_cursor_ = 0;
  std::uint64_t echoed_through_ = 0;
  bool relaxed_ = false;
  std::optional<bool> branches_;
  rebase::UtcOffset utc_offset_ = rebase::names::utc;
  std::function<std::uint64_t()> now_ms_;
  std::size_t sweep_batch_rows_ = OpenSettings{}.sweep_batch_rows;
};

}  // namespace vorn::meta
