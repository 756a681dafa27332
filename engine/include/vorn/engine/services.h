// What the engine core takes from the services beside it, in the narrow shape the core calls:
// the volume's local Trash, Keep Downloaded roots, the import journal, the record of sent chunk
// keys, the sync client and finalizing. Each is small here; the rooms that own them grow them in
// place without changing these calls.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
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
#include <unordered_map>
#include <vector>

#include "vorn/base/bytes.h"
#include "vorn/engine/attr.h"
#include "vorn/engine/error.h"
#include "vorn/engine/seams.h"
#include "vorn/meta/ids.h"
#include "vorn/meta/store.h"
#include "vorn/model/hash.h"
#include "vorn/runtime/clock.h"

namespace vorn::engine {

class Engine;

// The metadata store behind its reader-writer lock "meta", shared with the sync client. The lock
// is held only in synchronous stretches: a coroutine may resume on another thread.
struct MetaCell {
  explicit MetaCell(meta::MetaStore s) : store(std::move(s)) {}
  mutable std::shared_mutex mutex;  // "meta"
  meta::MetaStore store;
};

// ---- The local Trash ------------------------------------------------------------------------

// The fixed id of the virtual `.Trashes` folder: a name-based id over ".Trashes".
meta::NodeId trashes_id();

namespace trash {
// This process's user id in decimal: the name of this user's Trash inside `.Trashes`.
std::string uid_name();
// The fixed id of `.Trashes/<uid>`: a name-based id over ".Trashes/" and the user id.
meta::NodeId uid_dir_id();
}  // namespace trash

// Where a trashed item came from; kept in its "com.vorn.trash-reference" attribute.
struct TrashReference {
  std::optional<meta::VersionId> version;
  std::optional<std::string> link_target;
  friend bool operator==(const TrashReference&, const TrashReference&) = default;
};

// This user's Trash, kept in a folder on this Mac and never synced: `dir` is the Trash folder
// itself (`.Trashes/<uid>` of the volume). Every entry below it carries its id in the
// "com.vorn.local-id" attribute, so an item keeps its id across restarts and renames; the ids are
// indexed by path when the Trash opens and as entries are made, found or moved.
//
// Names are plain names (the tree's name rule); a path handed back is relative to the folder, ""
// for the folder itself. The index lock "trash" guards only the two maps and is never held while
// the disk is touched. Every operation may block on the disk. The ids and Vorn's own attributes
// ("com.vorn.local-id", "com.vorn.trash-reference", "com.apple.provenance") are never listed, read
// as absent, and cannot be set or removed from outside.
class LocalTrash {
 public:
  // `dir` need not exist yet; when it does, its entries are indexed (missing ids are given).
  [[nodiscard]] static EngineResult<LocalTrash> open(std::filesystem::path dir);
  LocalTrash(LocalTrash&&) noexcept;
  LocalTrash& operator=(LocalTrash&&) noexcept;
  ~LocalTrash();

  const std::filesystem::path& dir() const { return dir_; }
  bool exists() const;

  // The Trash folder (while it exists) or an item held in it.
  bool is_local(const meta::NodeId& id) const;
  // The Trash folder or a folder inside it, existing on disk.
  bool is_local_dir(const meta::NodeId& id) const;
  std::optional<std::filesystem::path> path_of(const meta::NodeId& id) const;
  // The item's path below the Trash folder ("" for the folder itself); none when not held.
  std::optional<std::string> rel_of(const meta::NodeId& id) const;
  std::optional<TrashReference> reference(const meta::NodeId& id) const;

  // The namespace operations inside the Trash, answering as the engine's own do: `NoEntry`,
  // `Exists`, `NotEmpty`, `IsADirectory`, `NotADirectory`, `Invalid` for a bad name, `NotFound` for
  // an id the Trash does not hold, `Io` for the disk's own failures.
  [[nodiscard]] EngineResult<std::optional<meta::NodeId>> lookup(const meta::NodeId& folder, std::string_view name) const;
  [[nodiscard]] EngineResult<Attr> attr(const meta::NodeId& id) const;
  // Sorted by name bytes; an entry that cannot be read is left out.
  [[nodiscard]] EngineResult<std::vector<std::pair<std::string, Attr>>> readdir(const meta::NodeId& folder) const;
  // Makes the Trash folder (mode 0700); `Exists` (`.Trashes`, the uid name) when it is there.
  [[nodiscard]] EngineResult<meta::NodeId> make_uid_dir();
  [[nodiscard]] EngineResult<meta::NodeId> mkdir(const meta::NodeId& folder, std::string_view name, std::uint32_t mode);
  [[nodiscard]] EngineResult<meta::NodeId> create(const meta::NodeId& folder, std::string_view name);
  [[nodiscard]] EngineResult<void> unlink(const meta::NodeId& folder, std::string_view name);
  // Replaces a file, or an empty folder with a folder, as the engine's rename does.
  [[nodiscard]] EngineResult<void> rename_within(const meta::NodeId& old_folder, std::string_view old_name,
                                                 const meta::NodeId& new_folder, std::string_view new_name);
  [[nodiscard]] EngineResult<base::Bytes> read_local(const meta::NodeId& id, std::uint64_t offset,
                                                     std::uint64_t len) const;
  [[nodiscard]] EngineResult<void> write_local(const meta::NodeId& id, std::uint64_t offset,
                                               std::span<const std::uint8_t> data);
  [[nodiscard]] EngineResult<void> truncate_local(const meta::NodeId& id, std::uint64_t size);
  // Mode, times and attributes of Trash items, on their local files. A mode that cannot be set
  // and a modification time of anything but a regular file are left as they are.
  [[nodiscard]] EngineResult<void> set_mode(const meta::NodeId& id, std::uint32_t mode);
  [[nodiscard]] EngineResult<void> set_times(const meta::NodeId& id, std::optional<std::uint64_t> modified_ms);
  [[nodiscard]] EngineResult<base::Bytes> xattr(const meta::NodeId& id, std::string_view name) const;
  [[nodiscard]] EngineResult<std::vector<std::string>> xattr_names(const meta::NodeId& id) const;
  [[nodiscard]] EngineResult<void> set_xattr(const meta::NodeId& id, std::string_view name,
                                             std::span<const std::uint8_t> value);
  [[nodiscard]] EngineResult<void> remove_xattr(const meta::NodeId& id, std::string_view name);

 private:
  struct Index;
  explicit LocalTrash(std::filesystem::path dir);
  // The id of an existing entry at `rel`: indexed, else read from its attribute, else given one.
  meta::NodeId id_at(const std::string& rel) const;
  // The path of a folder held by the Trash, or `NotFound`.
  EngineResult<std::string> folder_rel(const meta::NodeId& folder) const;
  EngineResult<std::string> item_rel(const meta::NodeId& id) const;
  std::filesystem::path full(const std::string& rel) const { return rel.empty() ? dir_ : dir_ / rel; }

  std::filesystem::path dir_;
  std::unique_ptr<Index> index_;
};

// ---- Keep Downloaded ------------------------------------------------------------------------

class Pins {
 public:
  explicit Pins(std::vector<std::pair<meta::NodeId, std::uint64_t>> roots);

  bool any() const;
  bool is_root(const meta::NodeId& id) const;
  // A root, or a node the last refresh found under one.
  bool is_covered(const meta::NodeId& id) const;
  void add_root(const meta::NodeId& id, std::uint64_t at_ms);
  void remove_root(const meta::NodeId& id);
  void set_covered(std::set<meta::NodeId> covered);
  std::vector<meta::NodeId> roots() const;

 private:
  mutable std::mutex mutex_;  // "pins"
  std::map<meta::NodeId, std::uint64_t> roots_;
  std::set<meta::NodeId> covered_;
};

// ---- Imports --------------------------------------------------------------------------------

class ImportJournal {
 public:
  // Makes the folder when missing.
  [[nodiscard]] static EngineResult<ImportJournal> open(std::filesystem::path dir);
  bool is_empty() const;
  const std::filesystem::path& dir() const { return dir_; }

 private:
  explicit ImportJournal(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
};

// ---- Chunk keys sent recently -----------------------------------------------------------------

class SentKeys {
 public:
  static constexpr std::chrono::seconds keep{600};
  explicit SentKeys(std::shared_ptr<runtime::Clock> clock) : clock_(std::move(clock)) {}
  bool contains(const model::ShardKey& key) const;
  void note(const model::ShardKey& key);

 private:
  std::shared_ptr<runtime::Clock> clock_;
  mutable std::mutex mutex_;  // "sent"
  std::unordered_map<model::ShardKey, runtime::Clock::Instant> sent_;
};

// ---- The sync client ------------------------------------------------------------------------

class Syncer {
 public:
  virtual ~Syncer() = default;
  virtual void observe(std::shared_ptr<ChangeObserver> observer) = 0;
  virtual void nudge() = 0;
  virtual bool server_supports(std::string_view feature) const = 0;
  virtual void set_paused(bool paused) = 0;
  // One cycle now (push the outbox, pull).
  virtual boost::asio::awaitable<std::expected<void, SyncError>> cycle() = 0;
  // Raises the stop flag and waits for the cycle task to end.
  virtual boost::asio::awaitable<void> stop() = 0;
  // Ms since the server was last reachable; 0 while it is.
  virtual std::uint64_t unreachable_since_ms() const = 0;
  // Releases the client's parked records; how many.
  virtual std::uint64_t unpark() = 0;
};

// Starts the sync client over the shared store (its cycle task included).
using SyncStarter =
    std::function<boost::asio::awaitable<std::expected<std::shared_ptr<Syncer>, SyncError>>(std::shared_ptr<MetaCell>,
                                                                                            SyncConfig)>;

// ---- Finalizing -----------------------------------------------------------------------------

// Makes one staged file durable: freeze, hash, seal, record the version, upload, mark the content
// durable, retire the staging. `Engine::finalize` holds the node's finalize gate and counts the
// call around it.
class Finalizer {
 public:
  virtual ~Finalizer() = default;
  virtual boost::asio::awaitable<EngineResult<void>> finalize(std::shared_ptr<Engine> engine, meta::NodeId node) = 0;
};

}  // namespace vorn::engine
