// `Pins`: the Keep Downloaded state of one drive in memory: the pin roots the person chose, every
// node and every file with content under them (as of the last `refresh`), the chunk keys each such
// file's current content needs, the roots' pause reasons, and each root's download progress. It
// does no I/O and starts no task; the engine keeps the roots durable in the local database, owns
// one `Pins` shared with the pinner and its change subscriber, and hands each refresh's `Delta` to
// the disk cache.
//
// Locks: `covered`, `files`, `paused` and `roots` each have their own ("pins"), and an operation
// holds one at a time, never two. The metadata store's read lock is taken before any of them: the
// caller of `refresh` holds it for the whole walk. `progress` calls its predicate under the
// `files` lock, so the predicate must not call back into `Pins`. No operation fails.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vorn/meta/ids.h"
#include "vorn/meta/tree.h"
#include "vorn/model/hash.h"

namespace vorn::engine {

// What one file under a root needs: each chunk of its current manifest in order (a chunk that
// occurs twice occurs twice here) with its length, and the root whose walk reached it.
struct FileKeys {
  std::vector<std::pair<model::ShardKey, std::uint64_t>> keys;
  meta::NodeId root;
  friend bool operator==(const FileKeys&, const FileKeys&) = default;
};

// Keys newly needed by some pinned file, and keys no pinned file needs any more; each key once.
struct PinDelta {
  std::vector<model::ShardKey> added;
  std::vector<model::ShardKey> removed;
};

// One root's progress: its files, their bytes, and the bytes of those already on this Mac's disk.
struct PinProgress {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t on_disk = 0;
  friend bool operator==(const PinProgress&, const PinProgress&) = default;
};

class Pins {
 public:
  using Delta = PinDelta;
  // The pause reason the pinner gives when the disk reached its free-space reserve.
  static constexpr std::string_view reserve_reason = "the disk's free-space reserve";

  // Holds exactly these roots; nothing covered until the first `refresh`.
  explicit Pins(std::vector<std::pair<meta::NodeId, std::uint64_t>> roots);

  // The roots with their pin times, by id.
  std::vector<std::pair<meta::NodeId, std::uint64_t>> roots() const;
  bool any() const;
  bool is_root(const meta::NodeId& id) const;
  // Reached by the last refresh (the roots themselves included).
  bool is_covered(const meta::NodeId& id) const;
  // False (and the first pin time kept) when the id is a root already.
  bool add_root(const meta::NodeId& id, std::uint64_t at_ms);
  // Clears the id's pause reason, then removes the root; whether it was one.
  bool remove_root(const meta::NodeId& id);
  void set_paused(const meta::NodeId& id, std::optional<std::string> reason);
  std::optional<std::string> paused(const meta::NodeId& id) const;

  // Rebuilds what is covered and which files need which keys, walking the roots in id order (a
  // node reachable from several roots belongs to the first); the keys added and removed against
  // the files it replaced. The caller holds the metadata store's read lock throughout.
  Delta refresh(const meta::Tree& tree);
  std::optional<FileKeys> file(const meta::NodeId& id) const;
  std::vector<std::pair<meta::NodeId, FileKeys>> files() const;
  PinProgress progress(const meta::NodeId& root, const std::function<bool(const model::ShardKey&)>& on_disk) const;

 private:
  mutable std::mutex covered_mutex_;  // "pins"
  std::unordered_set<meta::NodeId> covered_;
  mutable std::mutex files_mutex_;  // "pins"
  std::unordered_map<meta::NodeId, FileKeys> files_;
  mutable std::mutex paused_mutex_;  // "pins"
  std::unordered_map<meta::NodeId, std::string> paused_;
  mutable std::mutex roots_mutex_;  // "pins"
  std::map<meta::NodeId, std::uint64_t> roots_;
};

}  // namespace vorn::engine

namespace vorn::engine {

// One Keep Downloaded root as the status operations show it.
struct PinStatus {
  meta::NodeId node;
  std::optional<std::string> path;  // inside the drive; none when the node is gone
  std::uint64_t files = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t on_disk_bytes = 0;
  bool hydrating = false;  // bytes on disk still fewer than its bytes
  std::optional<std::string> paused;
  friend bool operator==(const PinStatus&, const PinStatus&) = default;
};

// Over all roots; `hydrating` counts the roots still downloading.
struct PinTotals {
  std::uint64_t roots = 0;
  std::uint64_t files = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t on_disk_bytes = 0;
  std::uint64_t hydrating = 0;
  friend bool operator==(const PinTotals&, const PinTotals&) = default;
};

}  // namespace vorn::engine
