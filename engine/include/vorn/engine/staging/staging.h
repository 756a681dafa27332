// `Staging`: one drive's staging folder ("staging" under the drive root) and the table of staged
// files in it, one `Staged` record per node whose content is being changed on this Mac and is not
// yet durable. It creates, fills and registers staging files, rebuilds the table at open, answers
// which files are dirty and due, hands out the per-node gates, parks and releases files whose
// finalize failed, and at the end of a staged file's life freezes, moves and removes it.
//
// Folder layout (every name starts with the node id's text):
//   <node>                         the node's staged file, carrying its staging notes
//   <node>.fill                    being created or filled; becomes <node> by `promote`
//   <node>.<serial>.<generation>   a frozen copy handed to finalize
//   <node>.rehome                  being written back after the folder was deleted
// Any name holding "." is a leftover, removed at open.
//
// Locks: `table_mutex_` ("staging") guards the table; each gate map has its own mutex; each record
// has its own (`StagedCell::mutex`). The table lock is taken before a record's mutex, never the
// reverse, and no two map locks are held at once. Gates are asynchronous mutexes that guard
// nothing but themselves; their users hold them across waits, and `Staging` never waits on one.
// Every call here may block on the disk.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorn/engine/config.h"
#include "vorn/engine/error.h"
#include "vorn/engine/staging/staged.h"
#include "vorn/platform/fs.h"
#include "vorn/runtime/clock.h"
#include "vorn/runtime/sync.h"

namespace vorn::engine {

// When a staged file is due for finalizing.
struct FlushTiming {
  std::uint64_t large_bytes = 0;  // 0: no file counts as large
  Duration quiet{};
  Duration large_quiet{};
  Duration longest{};

  static FlushTiming from(const EngineConfig& c) {
    return {c.large_file_bytes, c.flush_after, std::max(c.flush_after, c.large_file_quiet), c.longest_wait};
  }
};

enum class Removal : std::uint8_t {
  Removed,   // the record, and the file when it was the record's own, are gone
  Retained,  // the staging still holds changes, or another record took the node
  Absent,    // there was neither a record nor a file
};

using Gate = std::shared_ptr<runtime::AsyncMutex>;

namespace files {
// Moves a file, by a hard link or, across file systems, by a copy. The target and its folder are
// flushed before the source is removed, so a crash between the steps never loses both copies.
// EEXIST when the target exists; nothing is moved then.
[[nodiscard]] platform::IoResult<void> move_file(platform::Fs& disk, const std::string& source,
                                                 const std::string& target);
}  // namespace files

class Staging {
 public:
  struct Opened {
    std::unique_ptr<Staging> staging;
    std::vector<meta::NodeId> found;  // nodes whose staged files were found
  };
  // Makes the folder (0o700), removes leftovers and rebuilds the table from the staged files.
  // Every change to the folder and its files goes through `disk`.
  [[nodiscard]] static EngineResult<Opened> open(std::filesystem::path dir, std::shared_ptr<runtime::Clock> clock,
                                                 platform::SharedFs disk = platform::posix_fs());

  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  platform::Fs& disk() const { return *disk_; }
  // Flushes the folder's entries.
  [[nodiscard]] EngineResult<void> sync_dir() const;
  std::string path_of(const meta::NodeId& node) const;
  // Whether the folder had to be made again during this run.
  bool recreated() const { return recreated_.load(); }
  // The free space a frozen copy must leave on the staging disk (0 until set).
  void set_reserve(std::uint64_t bytes) { reserve_.store(bytes, std::memory_order_relaxed); }

  [[nodiscard]] EngineResult<void> ensure_dir();
  // New records for <node>.fill, not yet in the table.
  [[nodiscard]] EngineResult<SharedStaged> create(const meta::NodeId& node, std::optional<Origin> origin);
  [[nodiscard]] EngineResult<SharedStaged> create_from(const meta::NodeId& node, std::optional<Origin> origin,
                                                       const std::string& source);
  [[nodiscard]] EngineResult<SharedStaged> create_sparse(const meta::NodeId& node, std::optional<Origin> origin,
                                                         Sparse sparse);
  // Makes the fill file the node's staged file and enters the record, retiring any it displaces.
  [[nodiscard]] EngineResult<SharedStaged> promote(const meta::NodeId& node, SharedStaged record);
  void abandon(const meta::NodeId& node);

  SharedStaged get(const meta::NodeId& node) const;  // null when none
  std::vector<meta::NodeId> ids() const;
  std::vector<meta::NodeId> dirty() const;
  std::pair<std::uint64_t, std::uint64_t> dirty_summary() const;  // (count, bytes)
  std::vector<meta::NodeId> due(const FlushTiming& timing) const;
  std::vector<meta::VersionId> sparse_sources() const;

  Gate gate(const meta::NodeId& node);
  Gate finalize_gate(const meta::NodeId& node);
  void drop_unheld_gates();

  // Puts `base` first in <node>'s base note, at most 8 kept; the record in memory is untouched.
  void remember_base(const meta::NodeId& node, const meta::Base& base);

  // ---- Parking and retries: none of these fails; they log nothing -----------------------------
  // Writes (a record) or removes (none) <node>'s parked note; takes no lock.
  void persist_parked(const meta::NodeId& node, const std::optional<Parked>& parked);
  std::vector<std::pair<meta::NodeId, Parked>> parked() const;
  // Full release of the node's parked record (or of every parked record); the notes go too.
  std::uint64_t unpark(const std::optional<meta::NodeId>& node);
  std::uint64_t unpark_transient();
  // One attempt for the transient park with the oldest time; its note stays.
  std::optional<meta::NodeId> probe_transient(std::uint32_t park_after);
  // One attempt for every parked record, permanent ones too; the notes stay.
  std::uint64_t grant_one_attempt(std::uint32_t park_after);
  // Makes every dirty, unparked record that is backing off due now.
  std::uint64_t retry_now();

  // ---- The end of a staged file's life ----------------------------------------------------------
  // With the record's mutex held: the frozen copy <node>.<serial>.<generation> and its generation.
  // Writes the staged file back first when its folder was deleted under it. Where the file system
  // cannot clone, the copy keeps the staging's holes, and fails with ENOSPC (nothing written)
  // when its data would not leave the reserve free.
  [[nodiscard]] EngineResult<std::pair<std::string, std::uint64_t>> freeze(const meta::NodeId& node, Staged& record);
  [[nodiscard]] EngineResult<void> remove(const meta::NodeId& node);
  [[nodiscard]] EngineResult<Removal> remove_if_clean(const meta::NodeId& node);
  [[nodiscard]] EngineResult<Removal> remove_if_settled(const meta::NodeId& node, const SharedStaged& record,
                                                        std::uint64_t generation);
  // Moves the bytes the store never took to `destination` (their modification time returned), or
  // removes the staging when nothing is worth keeping.
  [[nodiscard]] EngineResult<std::optional<std::uint64_t>> remove_keeping(const meta::NodeId& node,
                                                                          const std::string& destination);
  // Moves a staged file to another node id, with its gates; false when `to` is staged or `from` is not.
  [[nodiscard]] EngineResult<bool> remap(const meta::NodeId& from, const meta::NodeId& to, const Origin& origin);

 private:
  Staging(std::filesystem::path dir, std::shared_ptr<runtime::Clock> clock, platform::SharedFs disk);

  Staged fresh() const;
  EngineResult<SharedStaged> open_fill(const meta::NodeId& node, bool truncate);
  EngineResult<void> rehome(const meta::NodeId& node, Staged& record);
  // The record steps of a removal, under the table lock and the record's mutex.
  EngineResult<void> drop_record_locked(const meta::NodeId& node, Staged& record);
  EngineResult<void> remove_path(const std::string& path);
  // Removes an entry whose record is gone: what a removal then reports.
  EngineResult<Removal> remove_unrecorded(const std::string& path);
  void release(Staged& s, std::uint32_t failures);
  std::uint64_t now_ms() const;
  Gate gate_in(std::mutex& m, std::map<meta::NodeId, Gate>& gates, const meta::NodeId& node);

  std::filesystem::path dir_;
  std::shared_ptr<runtime::Clock> clock_;
  platform::SharedFs disk_;
  mutable std::mutex table_mutex_;  // "staging": guards table_
  std::map<meta::NodeId, SharedStaged> table_;
  std::mutex gates_mutex_;
  std::map<meta::NodeId, Gate> gates_;
  std::mutex finalize_gates_mutex_;
  std::map<meta::NodeId, Gate> finalize_gates_;
  std::atomic<std::uint64_t> next_serial_{0};
  std::atomic<bool> recreated_{false};
  std::atomic<std::uint64_t> reserve_{0};
};

}  // namespace vorn::engine
