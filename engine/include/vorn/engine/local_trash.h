// `LocalTrash`: the volume's local Trash, a folder on this Mac that is never synced, and the fixed
// ids of `.Trashes` and this user's Trash inside it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn/base/bytes.h"
#include "vorn/engine/attr.h"
#include "vorn/engine/error.h"
#include "vorn/engine/mirror.h"
#include "vorn/meta/ids.h"
#include "vorn/platform/fd.h"
#include "vorn/platform/fs.h"

namespace vorn::engine {

// The fixed id of the virtual `.Trashes` folder: a name-based id over ".Trashes".
meta::NodeId trashes_id();

namespace trash {
// This process's user id in decimal: the name of this user's Trash inside `.Trashes`.
std::string uid_name();
// The fixed id of `.Trashes/<uid>`: a name-based id over ".Trashes/" and the user id.
meta::NodeId uid_dir_id();
}  // namespace trash

// What a trashed item was in the drive before it was moved into the Trash; kept as a small CBOR
// map in its "com.vorn.trash-reference" attribute. A file's bytes stay in the store: its Trash
// entry is a placeholder of its size that reads the version named here.
struct TrashReference {
  meta::NodeId id;                         // the node it was
  meta::NodeId parent;                     // where it was, and under which name
  std::string name;
  std::optional<meta::VersionId> version;  // a file's content; none for a folder or a link
  std::uint32_t mode = 0;
  std::uint64_t moved_ms = 0;
  std::optional<std::string> link_target;
  friend bool operator==(const TrashReference&, const TrashReference&) = default;

  std::vector<std::uint8_t> encode() const;
  static std::optional<TrashReference> decode(std::span<const std::uint8_t> bytes);
};

// This user's Trash, kept in a folder on this Mac and never synced: `dir` is the Trash folder
// itself (`.Trashes/<uid>` of the volume). Its entries live in a `Mirror` over that folder, which
// holds the one index of their ids (each in the entry's "com.vorn.local-id" attribute, so an item
// keeps its id across restarts and renames); the folder itself is entered under its fixed id.
//
// Names are plain names (the tree's name rule); a path handed back is relative to the folder, ""
// for the folder itself. The mirror's lock guards only its maps and is never held while the disk
// is touched. Every operation may block on the disk. The ids and Vorn's own attributes
// ("com.vorn.local-id", "com.vorn.trash-reference", "com.apple.provenance") are never listed, read
// as absent, and cannot be set or removed from outside.
class LocalTrash {
 public:
  // `dir` need not exist yet; when it does, its entries are indexed (missing ids are given).
  // Every change to the folder goes through `disk` (the system's own when null).
  [[nodiscard]] static EngineResult<LocalTrash> open(std::filesystem::path dir, platform::SharedFs disk = nullptr);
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
  // Writes the item's reference (at a path below the Trash folder).
  [[nodiscard]] EngineResult<void> set_reference(const std::string& rel, const TrashReference& ref);
  // The versions that items held here still stand for.
  std::set<meta::VersionId> held_versions() const;
  // Enters an entry made on disk at `rel` (its id read or given); forgets everything at or
  // below `rel` after its removal.
  meta::NodeId adopt(const std::string& rel) const { return id_at(rel); }
  static constexpr std::string_view reference_attr = "com.vorn.trash-reference";
  void forget(const std::string& rel);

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
  explicit LocalTrash(std::filesystem::path dir);
  // The id of an existing entry at `rel`: indexed, else read from its attribute, else given one.
  meta::NodeId id_at(const std::string& rel) const;
  // The path of a folder held by the Trash, or `NotFound`.
  EngineResult<std::string> folder_rel(const meta::NodeId& folder) const;
  EngineResult<std::string> item_rel(const meta::NodeId& id) const;
  std::filesystem::path full(const std::string& rel) const { return rel.empty() ? dir_ : dir_ / rel; }

  std::filesystem::path dir_;
  platform::SharedFs disk_ = platform::posix_fs();
  // Owned through a pointer: a mirror does not move, and the Trash does.
  std::unique_ptr<Mirror> mirror_;
};

}  // namespace vorn::engine
