// `Mirror`: items of the volume kept as a real folder tree on this Mac (the local Trash, the
// local-only area) instead of in the drive's store. Every entry below the root carries its
// `NodeId` in the attribute "com.vorn.local-id", so it keeps its id across restarts and renames;
// in memory an index maps relative paths to ids and back. The disk is the only durable state:
// the index is rebuilt by a walk at open, and every change goes to the disk first.
//
// Paths: relative to the root, plain names joined with "/"; the empty path is the root. A path
// that is absolute or names "." or ".." is refused before the disk is touched. Every entry is
// reached one component at a time below the root with O_NOFOLLOW, so a symbolic link inside the
// tree, in a folder's place or the entry's own, never leads an operation outside it; the root
// itself is reached through its own path. Links met by the walk are entered, never descended.
//
// Every change to the disk goes through the `Fs` it is given (the system's by default), one name
// inside an open folder at a time, so a file system that drops what was not synced sees each of
// them; `sync` makes an entry and the folders that hold it durable.
//
// Concurrency: the index has one mutex, held only for map work, never while the disk is touched.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vorn/base/bytes.h"
#include "vorn/engine/attr.h"
#include "vorn/engine/error.h"
#include "vorn/meta/ids.h"
#include "vorn/platform/fd.h"
#include "vorn/platform/fs.h"
#include "vorn/platform/io.h"

namespace vorn::engine {

class Mirror {
 public:
  static constexpr std::string_view id_attr = "com.vorn.local-id";

  // Records the root, the further attribute names to hide and the file system changes go
  // through; touches nothing on disk.
  Mirror(std::filesystem::path root, std::vector<std::string> hidden = {},
         platform::SharedFs disk = platform::posix_fs());
  Mirror(Mirror&&) = delete;

  const std::filesystem::path& root() const { return root_; }

  // ---- The index ---------------------------------------------------------------------------
  [[nodiscard]] EngineResult<void> index(std::string_view rel);
  void remember(const meta::NodeId& id, std::string_view rel);
  // Drops every indexed path at or below `rel` (by whole components) with its id.
  void forget(std::string_view rel) { forget_below(rel); }
  // Every id the index holds.
  std::vector<meta::NodeId> ids() const;
  std::optional<meta::NodeId> known_id(std::string_view rel) const;
  std::optional<std::string> rel_of(const meta::NodeId& id) const;
  // The index's id, else the entry's attribute, else a fresh id written to it; entered.
  meta::NodeId id_of(std::string_view rel);
  bool exists(std::string_view rel) const;
  // The entry's own kind (a link is a link), read without following it; none when it is missing.
  std::optional<Kind> kind_at(std::string_view rel) const;
  std::optional<meta::NodeId> lookup(std::string_view dir, std::string_view name);
  [[nodiscard]] EngineResult<std::vector<std::string>> names_in(std::string_view rel) const;
  [[nodiscard]] EngineResult<Attr> attr_at(std::string_view rel, const meta::NodeId& id,
                                           const std::optional<meta::NodeId>& parent) const;
  [[nodiscard]] EngineResult<void> refuse_existing(std::string_view rel) const;

  // ---- Contents, mode, times, links (by id) ------------------------------------------------
  [[nodiscard]] EngineResult<base::Bytes> read(const meta::NodeId& id, std::uint64_t offset, std::uint64_t len) const;
  [[nodiscard]] EngineResult<void> write(const meta::NodeId& id, std::uint64_t offset,
                                         std::span<const std::uint8_t> data);
  [[nodiscard]] EngineResult<void> truncate(const meta::NodeId& id, std::uint64_t size);
  [[nodiscard]] EngineResult<void> set_mode(const meta::NodeId& id, std::uint32_t mode);
  [[nodiscard]] EngineResult<void> set_times(const meta::NodeId& id, std::optional<std::uint64_t> modified_ms);
  [[nodiscard]] EngineResult<std::string> readlink(const meta::NodeId& id) const;
  // Flushes the item to the disk (a regular file's data and attributes) and then each folder from
  // the one holding it up to the root, so a new entry survives a power loss with its contents.
  // A file this user may write but not read is opened for writing to be flushed.
  [[nodiscard]] platform::IoResult<void> sync(const meta::NodeId& id) const;

  // ---- Extended attributes (by id) ---------------------------------------------------------
  [[nodiscard]] EngineResult<base::Bytes> xattr(const meta::NodeId& id, std::string_view name) const;
  [[nodiscard]] EngineResult<std::vector<std::string>> xattr_names(const meta::NodeId& id) const;
  std::map<std::string, std::vector<std::uint8_t>, std::less<>> xattrs_of(const meta::NodeId& id) const;
  [[nodiscard]] EngineResult<void> set_xattr(const meta::NodeId& id, std::string_view name,
                                             std::span<const std::uint8_t> value);
  [[nodiscard]] EngineResult<void> remove_xattr(const meta::NodeId& id, std::string_view name);
  bool is_hidden(std::string_view name) const;
  // The owner's own attributes (its hidden names), reached by path as every entry is; reading
  // answers none for an attribute that is absent or cannot be read.
  std::optional<std::vector<std::uint8_t>> owner_xattr(std::string_view rel, std::string_view name) const;
  [[nodiscard]] EngineResult<void> set_owner_xattr(std::string_view rel, std::string_view name,
                                                   std::span<const std::uint8_t> value);

  // ---- Creation, removal, rename (by path) -------------------------------------------------
  [[nodiscard]] EngineResult<meta::NodeId> make_file(std::string_view rel, std::uint32_t mode);
  [[nodiscard]] EngineResult<meta::NodeId> make_dir(std::string_view rel, std::optional<meta::NodeId> id,
                                                    std::uint32_t mode);
  [[nodiscard]] EngineResult<meta::NodeId> make_symlink(std::string_view rel, std::string_view target);
  [[nodiscard]] EngineResult<void> remove(std::string_view rel);
  [[nodiscard]] EngineResult<void> remove_tree(std::string_view rel);
  [[nodiscard]] EngineResult<void> rename(std::string_view from, std::string_view to);

 private:
  struct Place;  // the entry's folder, opened safely, and its name in it
  EngineResult<Place> place(std::string_view rel, bool make_parents) const;
  // The item's file opened with `flags` (never following a link at its last step).
  EngineResult<platform::UniqueFd> open_item(const meta::NodeId& id, int flags) const;
  std::optional<std::string> rel_or_fail(const meta::NodeId& id) const;
  std::vector<std::string> visible(const std::string& path) const;
  EngineError exists_error(std::string_view rel) const;
  EngineError no_entry_error(std::string_view rel) const;
  void forget_below(std::string_view rel);

  std::filesystem::path root_;
  std::vector<std::string> hidden_;
  platform::SharedFs disk_;
  mutable std::mutex mutex_;  // "mirror": guards the two maps
  std::unordered_map<std::string, meta::NodeId> by_path_;
  std::unordered_map<meta::NodeId, std::string> by_id_;
};

namespace mirror {

// A relative path in its one form (components joined by "/", empty ones dropped), or none when it
// is absolute or names "." or "..".
std::optional<std::string> clean_rel(std::string_view rel);

std::optional<meta::NodeId> id_from_xattr(const std::string& path);
[[nodiscard]] platform::IoResult<void> write_id(const std::string& path, const meta::NodeId& id,
                                                platform::Fs& disk = *platform::posix_fs());
// Permission bits of the path (resolved as usual); failures are ignored.
void set_mode(const std::string& path, std::uint32_t mode);
// The modification time of a regular file, opened for writing without following a link; every
// failure is ignored (a folder or a link keeps its time).
void set_times(const std::string& path, std::uint64_t modified_ms);

}  // namespace mirror

}  // namespace vorn::engine
