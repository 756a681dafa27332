// The end of a staged file's life: frozen into a copy for finalize (written back first when its
// folder was deleted under it), removed, kept elsewhere, or moved to another node.
#include "vorn/engine/staging/staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <cerrno>
#include <string>

#include "vorn/base/arith.h"
#include "vorn/base/try.h"
#include "vorn/platform/files.h"
#include "staging_files.h"

namespace vorn::engine {

namespace fs = std::filesystem;

// Freezes a staged file into a copy, or ends its record while keeping table and disk in step.
// freeze calls rehome when the open file has lost its name; rehome rebuilds it from the open
// descriptor under a temporary name, flushes it and renames it into place. The removals lock
// table_mutex_ and then the record, touch the file only if the record still owns the path, mark
// the record retired and erase it, and drop unheld gates once both locks are released. remap
// carries file, record and gates over to another node id.
EngineResult<void> Staging::rehome(const meta::NodeId& node, Staged& s) {
  VORN_TRY(ensure_dir());
  const std::string path = path_of(node), temp = path + ".rehome";
  auto opened = staging_files::open_rw(*disk_, temp, O_CREAT | O_TRUNC);
  if (!opened) return std::unexpected(EngineError::io(opened.error()));
  platform::UniqueFd fd = std::move(*opened);
  // A file that is not sparse is one run over its whole length; for a sparse one, plan tells
  // staged bytes from those still at the source.
  const std::vector<SparseRun> runs = s.sparse ? s.sparse->plan(0, s.size) : std::vector<SparseRun>{{0, s.size, false}};
  // The full length is set first, so skipped runs become holes and the size is right even when the
  // last run is skipped.
  if (auto t = disk_->truncate(fd.get(), s.size); !t) return std::unexpected(EngineError::io(t.error()));
  // Copying 1 MiB at a time keeps memory use bounded whatever the file's size.
  constexpr std::uint64_t piece = 1 << 20;
  for (const auto& run : runs) {
    if (run.from_source) continue;  // stays a hole
    for (std::uint64_t at = run.start; at < run.end;) {
      auto bytes = s.read_at(at, std::min(piece, run.end - at));
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      // An empty read would leave `at` where it is and loop for ever.
      if (bytes->empty()) break;
      if (auto w = disk_->pwrite(fd.get(), *bytes, at); !w) return std::unexpected(EngineError::io(w.error()));
      at += bytes->size();
    }
  }
  // The sparse note goes on before the rename: a file under the real name without it would pass
  // its holes off as data.
  if (s.sparse) {
    if (auto w = notes::write_note(fd.get(), notes::sparse_attr, s.sparse->note(), *disk_); !w) return std::unexpected(EngineError::io(w.error()));
  }
  if (auto f = disk_->fsync(fd.get()); !f) return std::unexpected(EngineError::io(f.error()));
  if (auto r = disk_->rename(temp, path); !r) return std::unexpected(EngineError::io(r.error()));
  // From here the record works on the new file; the old descriptor, the last hold on the deleted
  // one, has done its work.
  s.file = std::move(fd);
  if (s.origin) notes::write_origin(path, *s.origin, *disk_);
  // The current base goes first and is not repeated: base A with bases A and B is written as A, B.
  std::vector<meta::Base> bases{s.base};
  for (const auto& b : s.bases)
    if (b != s.base) bases.push_back(b);
  notes::write_bases(path, bases, *disk_);
  if (s.parked) notes::write_parked(path, *s.parked, *disk_);
  // The notes were set after the file's flush: flush them too before the name counts.
  if (auto f = disk_->fsync(s.file.get()); !f) return std::unexpected(EngineError::io(f.error()));
  // Flushing the file does not secure its name; the rename lasts only once the folder is flushed
  // too.
  VORN_TRY(sync_dir());
  spdlog::error("a staged file's folder was deleted under it; its unsent bytes were written back id={} bytes={}",
                node.text(), s.size);
  return {};
}

// Returns the copy's path with the generation it holds, so the caller can tell later writes from
// the frozen ones. The name carries both numbers: serial 3 at generation 7 ends in ".3.7", so
// copies of different generations do not collide.
EngineResult<std::pair<std::string, std::uint64_t>> Staging::freeze(const meta::NodeId& node, Staged& s) {
  const std::uint64_t g = s.generation;
  const std::string frozen = path_of(node) + "." + std::to_string(s.serial) + "." + std::to_string(g);
  // A retired record lost its file on purpose, so it must not be written back.
  if (!s.retired) {
    struct stat st {};
    if (::fstat(s.file.get(), &st) != 0) return std::unexpected(EngineError::io_errno(errno));
    // No links left means the file lives on only through the open descriptor, and a clone by path
    // would find nothing.
    if (st.st_nlink == 0) {
      VORN_TRY(rehome(node, s));
    }
  }
  const std::string path = path_of(node);
  if (!disk_->clone_file(path, frozen)) {
    // A copy writes the staged file's data ranges only (a sparse staging stays sparse), and only
    // when they fit on the disk beside the reserve: a frozen copy must not fill the disk.
    auto data = platform::data_bytes(path);
    if (!data) return std::unexpected(EngineError::io(data.error()));
    const auto space = platform::disk_space(dir_.string());
    // If free space cannot be read the copy is still tried. With 3 GiB of data and a 10 GiB
    // reserve, less than 13 GiB free refuses it.
    if (space && space->free_bytes < base::saturating_add(*data, reserve_.load(std::memory_order_relaxed))) {
      return std::unexpected(EngineError::io_errno(ENOSPC));
    }
    if (auto c = disk_->copy_file(path, frozen); !c) {
      (void)remove_path(frozen);  // a partial copy helps nobody and holds room
      return std::unexpected(EngineError::io(c.error()));
    }
  }
  return std::pair{frozen, g};
}

// A file that is already gone counts as success, so removing twice does no harm.
EngineResult<void> Staging::remove_path(const std::string& path) {
  if (auto r = disk_->unlink(path); !r && r.error().value() != ENOENT) return std::unexpected(EngineError::io(r.error()));
  return {};
}

// For a node with no record in the table: tells the caller whether there was a file to remove.
EngineResult<Removal> Staging::remove_unrecorded(const std::string& path) {
  auto r = disk_->unlink(path);
  if (r) return Removal::Removed;
  if (r.error().value() == ENOENT) return Removal::Absent;
  return std::unexpected(EngineError::io(r.error()));
}

// The caller holds table_mutex_ and the record's mutex. The unlink depends on ownership because
// another file may have taken the path since. On failure the record is not retired and the callers
// leave it in the table.
EngineResult<void> Staging::drop_record_locked(const meta::NodeId& node, Staged& s) {
  auto owns = s.owns(path_of(node));
  if (!owns) return std::unexpected(std::move(owns.error()));
  if (*owns) {
    VORN_TRY(remove_path(path_of(node)));
  }
  s.retired = true;
  return {};
}

EngineResult<void> Staging::remove(const meta::NodeId& node) {
  {
    std::lock_guard lock(table_mutex_);
    auto it = table_.find(node);
    if (it == table_.end()) return remove_path(path_of(node));
    {
      // The record's lock ends in this inner scope because the erase below may destroy the record
      // along with its mutex.
      std::lock_guard rec(it->second->mutex);
      VORN_TRY(drop_record_locked(node, it->second->staged));
    }
    table_.erase(it);
  }
  drop_unheld_gates();
  return {};
}

// The dirty test and the removal share one hold of the locks, so no write made under the record's
// lock can slip in between them.
EngineResult<Removal> Staging::remove_if_clean(const meta::NodeId& node) {
  {
    std::lock_guard lock(table_mutex_);
    auto it = table_.find(node);
    if (it == table_.end()) return remove_unrecorded(path_of(node));
    {
      std::lock_guard rec(it->second->mutex);
      if (it->second->staged.dirty()) return Removal::Retained;
      VORN_TRY(drop_record_locked(node, it->second->staged));
    }
    table_.erase(it);
  }
  drop_unheld_gates();
  return Removal::Removed;
}

// Removes a file whose given generation is dealt with. The record must be the same object, and
// either clean or still at that generation: after settling 7, a write that makes it 8 and dirty
// gives Retained.
EngineResult<Removal> Staging::remove_if_settled(const meta::NodeId& node, const SharedStaged& record,
                                                 std::uint64_t generation) {
  {
    std::lock_guard lock(table_mutex_);
    auto it = table_.find(node);
    if (it != table_.end()) {
      if (it->second != record) return Removal::Retained;
      {
        std::lock_guard rec(it->second->mutex);
        const Staged& s = it->second->staged;
        if (s.generation != generation && s.dirty()) return Removal::Retained;
        VORN_TRY(drop_record_locked(node, it->second->staged));
      }
      table_.erase(it);
    } else {
      return remove_unrecorded(path_of(node));
    }
  }
  drop_unheld_gates();
  return Removal::Removed;
}

// Returns the modified time when the bytes were moved to `destination`, and no value when they
// were deleted or the record no longer owned the path.
EngineResult<std::optional<std::uint64_t>> Staging::remove_keeping(const meta::NodeId& node,
                                                                   const std::string& destination) {
  std::optional<std::uint64_t> kept;
  {
    std::lock_guard lock(table_mutex_);
    auto it = table_.find(node);
    if (it == table_.end()) {
      VORN_TRY(remove_path(path_of(node)));
      return std::optional<std::uint64_t>{};
    }
    {
      std::lock_guard rec(it->second->mutex);
      Staged& s = it->second->staged;
      auto owns = s.owns(path_of(node));
      if (!owns) return std::unexpected(std::move(owns.error()));
      if (*owns) {
        // Only unsent changes that ran into trouble are kept: a failure, a parking or an error. A
        // cancelled change is deleted.
        const bool save = s.dirty() && !s.cancelled && (s.failures > 0 || s.parked || s.last_error);
        if (save) {
          // Holes would read as zeros in the kept file. This returns before anything is touched,
          // so file and record stay.
          if (s.sparse)
            return std::unexpected(EngineError::io_other(
                "a large file's unsent change cannot be kept in the Trash without the rest of its bytes"));
          if (auto m = files::move_file(*disk_, path_of(node), destination); !m) return std::unexpected(EngineError::io(m.error()));
          // The moved file takes its attributes along; staging's notes mean nothing outside
          // staging.
          for (auto attr : {notes::origin_attr, notes::parked_attr, notes::base_attr, notes::sparse_attr})
            notes::remove_xattr(destination, attr, *disk_);
          kept = s.modified_ms;
        } else if (auto r = remove_path(path_of(node)); !r) {
          return std::unexpected(std::move(r.error()));
        }
      }
      s.retired = true;
    }
    table_.erase(it);
  }
  drop_unheld_gates();
  return kept;
}

// Returns false with nothing changed when `to` already has a record or `from` has none.
EngineResult<bool> Staging::remap(const meta::NodeId& from, const meta::NodeId& to, const Origin& origin) {
  {
    std::lock_guard lock(table_mutex_);
    if (table_.contains(to)) return false;
    auto it = table_.find(from);
    if (it == table_.end()) return false;
    SharedStaged record = it->second;
    table_.erase(it);
    if (auto r = disk_->rename(path_of(from), path_of(to)); !r) {
      // A failed rename puts the record back under its old id, matching the file that did not
      // move.
      table_.emplace(from, record);
      return std::unexpected(EngineError::io(r.error()));
    }
    {
      std::lock_guard rec(record->mutex);
      record->staged.origin = origin;
      // Written after the rename, so the note lands on the file under its new name.
      notes::write_origin(path_of(to), origin, *disk_);
    }
    table_.emplace(to, record);
  }
  // The gates follow the id. extract re-keys the existing entry, so the same gate goes on serving
  // the node, unless `to` already has one, which then stays.
  for (auto [m, gates] : {std::pair{&gates_mutex_, &gates_}, std::pair{&finalize_gates_mutex_, &finalize_gates_}}) {
    std::lock_guard lock(*m);
    if (auto g = gates->extract(from)) {
      g.key() = to;
      gates->insert(std::move(g));
    }
  }
  return true;
}

}  // namespace vorn::engine
