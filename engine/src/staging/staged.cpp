/*
 * Applies writes, truncations and fills to one staged file and keeps the counters that decide when
 * it is uploaded. Each change raises generation, and mark_clean records the generation an upload
 * covered, so the copy needs uploading while generation is ahead of clean_through. Parts of a
 * sparse file that are still missing go in through copy_in, which is no change. Nothing here takes
 * a lock; Staging holds the record's mutex around its state.
 */
#include "vorn/engine/staging/staged.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "vorn/base/try.h"
#include "vorn/platform/files.h"

namespace vorn::engine {
namespace {

std::unexpected<EngineError> generic(std::string_view text) {
  return std::unexpected(EngineError::io_other(std::string(text)));
}
std::unexpected<EngineError> io(std::error_code e) { return std::unexpected(EngineError::io(e)); }

}  // namespace

// Staging::promote retires a record when another takes its node, so a holder of the old pointer
// gets an error instead of changing a replaced file.
EngineResult<void> Staged::refuse_if_retired() const {
  if (retired) return generic(retired_text);
  return {};
}

EngineResult<void> Staged::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes,
                                    std::uint64_t modified) {
  VORN_TRY(refuse_if_retired());
  // Keeps end from wrapping: at UINT64_MAX - 3, three bytes still fit and four are refused.
  if (offset > UINT64_MAX - bytes.size()) return io(std::error_code(EFBIG, std::system_category()));
  reseal.reset();  // a real change replaces a pending reseal
  const std::uint64_t end = offset + bytes.size();
  if (sparse && !sparse->needs_for_write(offset, end, size).empty()) return generic(sparse_unfilled_text);
  // Set before the write, since even a failed one may leave bytes that need syncing.
  needs_sync = true;
  if (auto w = disk->pwrite(file.get(), bytes, offset); !w) {
    failed_write(offset, end, modified);
    return io(w.error());
  }
  if (sparse) sparse->wrote(offset, end);
  size = std::max(size, end);
  // Grows only when the write touches the written prefix: from 100, a write of 100 to 150 moves it
  // to 150, while one of 200 to 250 leaves a gap and does not.
  if (offset <= written_through) written_through = std::max(written_through, end);
  streamed_through = std::min(streamed_through, offset);
  // Keeps the start of the dirty period while last_write moves on, so Staging::due can end the
  // wait of a file that is written without pause.
  if (!dirty_since) dirty_since = now();
  ++generation;
  last_write = now();
  modified_ms = modified;
  return {};
}

void Staged::failed_write(std::uint64_t offset, std::uint64_t end, std::uint64_t modified) {
  // A write that fails part way (a full disk does that) may have put some of its bytes in place.
  // What it put past the end is cut off again, so a later growth reads zeros there; what it put
  // inside the file stays, and is a change like any other: a copy marked clean that no longer
  // holds its version would read one way now and another once dropped, and never be uploaded.
  struct stat st {};
  if (::fstat(file.get(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > size) {
    (void)disk->truncate(file.get(), size);
  }
  // With size 100, a failed write of 90 to 150 counts 90 to 100 as changed; one starting at 100
  // changed nothing that is kept.
  if (offset >= size) return;
  const std::uint64_t touched = std::min(end, size);
  if (sparse) sparse->wrote(offset, touched);
  streamed_through = std::min(streamed_through, offset);
  if (!dirty_since) dirty_since = now();
  ++generation;
  last_write = now();
  modified_ms = modified;
}

EngineResult<void> Staged::truncate(std::uint64_t length, std::uint64_t modified) {
  VORN_TRY(refuse_if_retired());
  reseal.reset();
  if (sparse && !sparse->needs_for_truncate(length, size).empty()) return generic(sparse_unfilled_text);
  needs_sync = true;
  if (auto t = disk->truncate(file.get(), length); !t) return io(t.error());
  // Growing again does not restore the source: cut from 1000 to 400 and grown to 800, source_len
  // stays 400 and copy_in skips parts from there on.
  if (sparse && length < sparse->source_len) {
    sparse->source_len = length;
    sparse->changed = true;
  }
  size = length;
  written_through = std::min(written_through, length);
  streamed_through = std::min(streamed_through, length);
  if (!dirty_since) dirty_since = now();
  ++generation;
  last_write = now();
  modified_ms = modified;
  return {};
}

EngineResult<void> Staged::copy_in(std::uint64_t index, std::span<const std::uint8_t> bytes) {
  VORN_TRY(refuse_if_retired());
  if (!sparse) return {};
  const auto [start, end] = sparse->source_range(index);
  if (start >= sparse->source_len || sparse->is_present(index)) return {};
  // A short block would be marked present with a hole in it.
  if (bytes.size() != end - start) return generic(copy_in_length_text);
  needs_sync = true;
  if (auto w = disk->pwrite(file.get(), bytes, start); !w) return io(w.error());
  if (sparse->mark_present(index)) sparse->changed = true;
  return {};
}

EngineResult<base::Bytes> Staged::read_at(std::uint64_t offset, std::uint64_t length) const {
  if (offset >= size) return base::Bytes{};
  base::Bytes out(static_cast<std::size_t>(std::min(length, size - offset)), 0);
  auto got = platform::pread_full(file.get(), out, offset);
  if (!got) return io(got.error());
  out.resize(*got);
  return out;
}

// Data is synced before the note, so after a crash the note cannot call a part present whose bytes
// were lost. Each flag clears only on success, so a failed sync is repeated.
EngineResult<void> Staged::sync_data() {
  if (needs_sync) {
    if (auto s = disk->fsync(file.get()); !s) return io(s.error());
    needs_sync = false;
  }
  if (sparse && sparse->changed && sparse->source) {
    if (auto w = notes::write_note(file.get(), notes::sparse_attr, sparse->note(), *disk); !w) return io(w.error());
    if (auto s = disk->fsync(file.get()); !s) return io(s.error());
    sparse->changed = false;
  }
  return {};
}

EngineResult<bool> Staged::owns(const std::string& path) const {
  struct stat mine {}, theirs {};
  if (::fstat(file.get(), &mine) != 0) return io(std::error_code(errno, std::system_category()));
  if (!platform::passable(path)) return io(std::error_code(EINVAL, std::system_category()));
  // lstat, so a link that points at this file does not count as the file itself.
  if (::lstat(path.c_str(), &theirs) != 0) {
    if (errno == ENOENT) return false;
    return io(std::error_code(errno, std::system_category()));
  }
  return mine.st_dev == theirs.st_dev && mine.st_ino == theirs.st_ino;
}

void Staged::mark_clean(std::uint64_t g) {
  // An upload that finishes late cannot lower the mark. At generation 7, mark_clean(5) leaves the
  // copy dirty with a new dirty period; mark_clean(7) ends it.
  clean_through = std::max(clean_through, g);
  if (generation > clean_through) dirty_since = now();
  else dirty_since.reset();
  due_now = false;
  failures = 0;
  retry_at.reset();
  upload_state = 0;
  upload_progress.reset();
  last_error.reset();
  if (remembered && remembered->first <= g) remembered.reset();
}

// Raises the generation without touching bytes, so a clean copy becomes due again; a later write
// or truncate cancels the reseal.
bool Staged::begin_reseal(const meta::VersionId& version, std::uint64_t modified) {
  if (retired || dirty()) return false;
  if (!dirty_since) dirty_since = now();
  ++generation;
  last_write = now();
  modified_ms = modified;
  reseal = version;
  return true;
}

void Staged::begin_upload(std::shared_ptr<UploadProgress> progress, std::uint64_t upload_bytes) {
  upload_state = 2;
  upload_progress = std::move(progress);
  upload_size = upload_bytes;
}

std::optional<model::Manifest> Staged::manifest_for(std::uint64_t g) const {
  if (remembered && remembered->first == g) return remembered->second;
  return std::nullopt;
}

bool Staged::note_failure(std::string reason, bool permanent, std::uint32_t park_after) {
  if (failures != UINT32_MAX) ++failures;
  if (failures >= park_after || permanent) {
    const auto wall = clock->wall_now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wall).count();
    parked = Parked{std::move(reason), ms > 0 ? static_cast<std::uint64_t>(ms) : 0, permanent};
    retry_at.reset();
    return true;
  }
  // Waits 2, 4, 8, 16 and 32 seconds, then 60, as 64 is over the limit. Capping the exponent keeps
  // the shift in range however many failures there are.
  const std::uint32_t exp = std::min<std::uint32_t>(failures, 6);
  retry_at = now() + std::chrono::seconds(std::min<std::uint64_t>(std::uint64_t{1} << exp, 60));
  return false;
}

}  // namespace vorn::engine
