/*
 * Serves file I/O, attributes and directory listings for one open node. File operations refuse
 * folders first, then wait for the engine and map its error. A successful write or truncate sets a
 * flag that close_self reads to ask for an early flush. Listings take one of two routes: a pattern
 * without wildcards is answered by lookups where possible, anything else reads the whole folder
 * and filters it.
 */
#include "node_handle.h"

#include <cstring>

#include "../appledouble/double_handle.h"
#include "../log.h"
#include "../streams/streams.h"
#include "vorn/base/try.h"
#include "vorn/smb/appledouble.h"
#include "vorn/smb/error.h"

namespace vorn::smb {

namespace {

SmbError is_a_directory() { return SmbError{SmbError::IsADirectory{}}; }

constexpr std::string_view trashes = ".Trashes";

bool wildcard(const std::string& pattern) { return pattern.find_first_of("*?") != std::string::npos; }

}  // namespace

SmbTask<SharedBytes> NodeHandle::read(std::uint64_t offset, std::uint32_t length) {
  handle_log().debug("read id={} name={} offset={} len={}", id_.text(), name_, offset, length);
  if (is_dir_) co_return wire::refuse(is_a_directory());
  auto got = co_await drive_.engine->read(id_, offset, length);
  if (!got) co_return wire::refuse(got.error());
  // A read that is its buffer's whole is handed on as it is.
  if (got->owner() && got->size() == got->owner()->size()) co_return SharedBytes(got->owner());
  // Anything else, such as 100 bytes viewed inside a 4096-byte buffer, is copied, because the
  // reply sends the whole of the vector it is given.
  co_return std::make_shared<const base::Bytes>(got->span().begin(), got->span().end());
}

SmbTask<std::uint32_t> NodeHandle::read_into(std::uint64_t offset, std::span<std::uint8_t> into) {
  handle_log().debug("read id={} name={} offset={} len={}", id_.text(), name_, offset, into.size());
  if (is_dir_) co_return wire::refuse(is_a_directory());
  auto got = co_await drive_.engine->read(id_, offset, into.size());
  if (!got) co_return wire::refuse(got.error());
  // The engine may return fewer bytes than asked for, as at the end of the file; the count
  // returned tells the caller how much of the buffer is filled.
  const std::size_t n = std::min(got->size(), into.size());
  // An empty result may come with a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (n != 0) std::memcpy(into.data(), got->data(), n);
  co_return static_cast<std::uint32_t>(n);
}

SmbTask<std::uint32_t> NodeHandle::write(std::uint64_t offset, ByteView data) {
  handle_log().debug("write id={} name={} offset={} len={}", id_.text(), name_, offset, data.size());
  if (is_dir_) co_return wire::refuse(is_a_directory());
  auto wrote = co_await drive_.engine->write(id_, offset, data);
  if (!wrote) co_return wire::refuse(wrote.error());
  // Set after success, so a failed write asks for no flush at close. Relaxed order is enough
  // because no other data is published through the flag.
  wrote_.store(true, std::memory_order_relaxed);
  co_return static_cast<std::uint32_t>(data.size());
}

SmbTask<void> NodeHandle::truncate(std::uint64_t end_of_file) {
  handle_log().debug("truncate id={} name={} len={}", id_.text(), name_, end_of_file);
  if (is_dir_) co_return wire::refuse(is_a_directory());
  auto cut = co_await drive_.engine->truncate(id_, end_of_file);
  if (!cut) co_return wire::refuse(cut.error());
  wrote_.store(true, std::memory_order_relaxed);
  co_return SmbResult<void>{};
}

SmbTask<void> NodeHandle::flush() {
  // A folder has no contents to sync, so this succeeds where read and write refuse.
  if (is_dir_) co_return SmbResult<void>{};
  auto synced = drive_.engine->fsync(id_);
  if (!synced) co_return wire::refuse(synced.error());
  co_return SmbResult<void>{};
}

SmbTask<FileInfo> NodeHandle::stat() {
  VORN_CO_TRY(auto attr, drive_.getattr(id_));
  co_return wire::file_info(name_, attr);
}

// Handles the creation and last-write times; a request with neither succeeds without calling the
// engine. A time left out is passed as none. The conversion drops fractions of a millisecond and
// turns times before 1970 into 0.
SmbTask<void> NodeHandle::set_times(FileTimes times) {
  if (!times.creation && !times.last_write) co_return SmbResult<void>{};
  std::optional<std::uint64_t> modified, created;
  if (times.last_write) modified = wire::unix_ms(*times.last_write);
  if (times.creation) created = wire::unix_ms(*times.creation);
  auto set = drive_.engine->set_times(id_, modified, created);
  if (!set) co_return wire::refuse(set.error());
  co_return SmbResult<void>{};
}

SmbTask<std::vector<std::pair<std::string, std::uint64_t>>> NodeHandle::streams() {
  co_return streams::list(drive_, id_);
}

SmbTask<void> NodeHandle::close_self() {
  // The flush is requested, not awaited, and a handle that changed nothing skips it.
  if (wrote_.load(std::memory_order_relaxed)) drive_.engine->flush_soon(id_);
  co_return SmbResult<void>{};
}

SmbTask<std::vector<DirEntry>> NodeHandle::list_dir(std::optional<std::string> pattern) {
  co_return list(pattern);
}

// Chooses the route. An exact name goes from the direct lookup to the sidecar entry for "._"
// names, and from there or directly to the case-insensitive fallback. A name that matches nothing
// gives an empty list, not an error.
SmbResult<std::vector<DirEntry>> NodeHandle::list(const std::optional<std::string>& pattern) const {
  if (!is_dir_) return wire::refuse(SmbError{SmbError::NotADirectory{}});
  const bool at_root = id_.is_root();
  if (!pattern || wildcard(*pattern)) return full_listing(pattern, at_root);

  // One exact wire name: one or two lookups and a getattr, never a full listing unless the name
  // may exist in another ASCII case.
  const std::string& p = *pattern;
  VORN_TRY(auto found, lookup_wire(drive_, id_, p));
  if (!found) {
    if (p.size() > 2 && p.starts_with("._")) return appledouble_entry(p, at_root);
    return not_found_listing(p, at_root);
  }
  VORN_TRY(auto attr, drive_.getattr(*found));
  // Symlinks and the root's trash folder are left out here just as in a full listing, so both
  // routes agree.
  if (attr.kind == engine::Kind::Symlink) return std::vector<DirEntry>{};
  if (at_root && p == trashes) return std::vector<DirEntry>{};
  DirEntry entry = wire::file_info(p, attr);
  entry.name = p;  // as the client spelled it
  return std::vector<DirEntry>{std::move(entry)};
}

// Reached when the exact lookups failed. The engine first tells whether the folder may hold the
// name in another case; for the pattern "README" and a stored "readme" the full listing then finds
// it, since glob_match folds ASCII letters. Otherwise the folder is not read at all.
SmbResult<std::vector<DirEntry>> NodeHandle::not_found_listing(const std::string& pattern, bool at_root) const {
  const MappedName stored = sfm::from_wire(pattern);
  if (drive_.engine->may_hold_ignoring_case(id_, stored.view())) return full_listing(pattern, at_root);
  return std::vector<DirEntry>{};
}

// Builds the entry of a sidecar that has no item of its own, starting from its item's attributes.
// If the item is missing too, the "._" name is treated like any other unknown name.
SmbResult<std::vector<DirEntry>> NodeHandle::appledouble_entry(const std::string& pattern, bool at_root) const {
  const std::string_view rest = std::string_view(pattern).substr(2);
  VORN_TRY(auto target, lookup_wire(drive_, id_, rest));
  if (!target) return not_found_listing(pattern, at_root);
  VORN_TRY(auto attr, drive_.getattr(*target));
  std::uint64_t size = 0;
  // A held sidecar gives its current size; otherwise the attributes are encoded just to learn how
  // long the file would be.
  if (auto held = sidecars_->size_of(*target)) {
    size = *held;
  } else {
    const auto rendered = appledouble::encode(sidecar::xattrs_of(drive_, *target, attr.xattr_names));
    if (!rendered) return std::vector<DirEntry>{};
    size = rendered->size();
  }
  DirEntry entry = wire::file_info(pattern, attr);
  entry.name = pattern;
  entry.end_of_file = size;
  entry.allocation_size = 0;
  // The sidecar of a folder is itself a file, so the kind copied from the item is overridden.
  entry.is_directory = false;
  // Derived from the item's id with a fixed mask, so it stays the same from one listing to the
  // next without being stored.
  entry.file_id = wire::file_id(*target) ^ sidecar_id_mask;
  return std::vector<DirEntry>{std::move(entry)};
}

SmbResult<std::vector<DirEntry>> NodeHandle::full_listing(const std::optional<std::string>& pattern,
                                                          bool at_root) const {
  VORN_TRY(auto entries, drive_.readdir(id_));
  std::vector<DirEntry> out;
  // Two more than the folder's entries, for "." and "..".
  out.reserve(entries.size() + 2);
  // "." and ".." lead a full listing whose pattern takes them, as every Windows server lists
  // them: without them an empty folder's first listing finds nothing, which clients read as an
  // error. ".." of the root is the root itself.
  const bool dot = !pattern || wire::glob_match(*pattern, ".");
  const bool dot_dot = !pattern || wire::glob_match(*pattern, "..");
  if (dot || dot_dot) {
    VORN_TRY(auto self, drive_.getattr(id_));
    if (dot) out.push_back(wire::file_info(".", self));
    if (dot_dot) {
      std::optional<engine::Attr> parent;
      if (self.parent) {
        // If the parent's attributes cannot be read, ".." falls back to the folder's own instead
        // of failing the listing.
        if (auto up = drive_.getattr(*self.parent)) parent = std::move(*up);
      }
      out.push_back(wire::file_info("..", parent ? *parent : self));
    }
  }
  for (auto& [stored, attr] : entries) {
    if (attr.kind == engine::Kind::Symlink) continue;
    if (at_root && stored == trashes) continue;
    const MappedName mapped = sfm::from_wire(stored);
    // Example: a stored "a:b" is shown as "a", U+F022, "b". An item stored with that very U+F022
    // would show the same name, and lookup_wire would resolve it to "a:b". It is therefore skipped
    // while "a:b" exists, and listed otherwise.
    if (mapped.copied()) {
      // A stored name holding private-use characters would show as another item's wire name.
      auto other = drive_.lookup(id_, mapped.view());
      if (other && *other) continue;
    }
    DirEntry entry = wire::file_info(stored, attr);
    // The pattern is compared with the wire name, since that is the spelling clients see and send.
    if (pattern && !wire::glob_match(*pattern, entry.name)) continue;
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace vorn::smb
