// `Staged`: the writable local copy of one file's content while it is not yet durable in the chunk
// store. Every write, truncate and fill of the file lands here; the flusher decides from the
// record when it is due; finalize freezes it, records the new version and marks it clean up to the
// generation it froze.
//
// Concurrency: each record lives in a `StagedCell` behind that cell's mutex, shared by reference
// counting; every operation here runs with the mutex held and takes no other lock. File I/O
// (syncs included) runs under the mutex, so a slow disk delays other users of the same file only.
// The staging table's lock is taken before a record's mutex, never the reverse.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vorn/base/bytes.h"
#include "vorn/engine/error.h"
#include "vorn/engine/staging/notes.h"
#include "vorn/engine/staging/sparse.h"
#include "vorn/meta/version.h"
#include "vorn/model/manifest.h"
#include "vorn/platform/fd.h"
#include "vorn/platform/fs.h"
#include "vorn/runtime/clock.h"
#include "vorn/storage/upload.h"

namespace vorn::engine {

using Instant = runtime::Clock::Instant;
using UploadProgress = storage::UploadProgress;

// Cancelled to stop one file's upload; the running upload holds a share of it.
using CancelToken = std::shared_ptr<storage::CancelToken>;

// Texts of the staged file's own refusals.
inline constexpr std::string_view retired_text = "staging was retired: the file is durable and its staging unlinked";
inline constexpr std::string_view sparse_unfilled_text =
    "a sparse staging file was changed where its source's chunk was not copied in";
inline constexpr std::string_view copy_in_length_text = "a chunk copied in is not the source's length";

struct Staged {
  platform::UniqueFd file;  // read and write
  platform::SharedFs disk = platform::posix_fs();  // what changes the file
  std::shared_ptr<runtime::Clock> clock;

  std::uint64_t size = 0;
  std::uint64_t generation = 0;     // raised by every write, truncate and reseal
  std::uint64_t clean_through = 0;  // dirty while below `generation`
  std::optional<Instant> dirty_since;
  Instant last_write{};
  std::uint64_t modified_ms = 0;
  std::optional<Instant> retry_at;
  std::uint32_t failures = 0;  // saturating
  std::optional<Parked> parked;
  std::optional<std::string> last_error;
  std::optional<Sparse> sparse;
  std::optional<Origin> origin;
  std::vector<meta::Base> bases;  // newest first, as noted at start
  meta::Base base = meta::Base::unknown();
  std::optional<std::pair<std::uint64_t, model::Manifest>> remembered;
  std::uint64_t serial = 0;
  std::uint64_t written_through = 0;   // end of the contiguous prefix written so far
  std::uint64_t streamed_through = 0;  // end of the prefix sent early and untouched since
  std::uint64_t frozen_size = 0;
  std::uint8_t upload_state = 0;  // 0 idle, 1 finalizing, 2 uploading
  std::shared_ptr<UploadProgress> upload_progress;
  std::uint64_t upload_size = 0;
  CancelToken cancel = std::make_shared<storage::CancelToken>();
  std::optional<meta::VersionId> reseal;
  bool needs_sync = true;
  bool due_now = false;
  bool found_at_start = false;
  bool cancelled = false;
  bool announce_attrs = false;
  bool retired = false;
  bool left_here = false;

  bool dirty() const { return generation > clean_through; }

  [[nodiscard]] EngineResult<void> write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes,
                                            std::uint64_t modified);
  // After a write whose bytes may have landed in part: the part inside the file counts as a
  // change, the part past its end is cut off.
  void failed_write(std::uint64_t offset, std::uint64_t end, std::uint64_t modified);
  [[nodiscard]] EngineResult<void> truncate(std::uint64_t length, std::uint64_t modified);
  // Fills one source chunk of a sparse staging; at most once per chunk. Not a change of content.
  [[nodiscard]] EngineResult<void> copy_in(std::uint64_t index, std::span<const std::uint8_t> bytes);
  // Up to `length` bytes at `offset`, cut to `size`; shorter when the file ends early.
  [[nodiscard]] EngineResult<base::Bytes> read_at(std::uint64_t offset, std::uint64_t length) const;
  // Flushes what was written, then the sparse note when it changed.
  [[nodiscard]] EngineResult<void> sync_data();
  // Whether the open file is the one at `path` (same device and inode; a missing path is false).
  [[nodiscard]] EngineResult<bool> owns(const std::string& path) const;

  void mark_clean(std::uint64_t g);
  // False (and no change) when retired or dirty; else the clean file becomes due as a change.
  bool begin_reseal(const meta::VersionId& version, std::uint64_t modified);
  void begin_upload(std::shared_ptr<UploadProgress> progress, std::uint64_t upload_bytes);
  std::optional<model::Manifest> manifest_for(std::uint64_t g) const;
  void remember_manifest(std::uint64_t g, model::Manifest m) { remembered.emplace(g, std::move(m)); }
  void forget_manifest() { remembered.reset(); }
  CancelToken new_cancel_token() {
    cancel = std::make_shared<storage::CancelToken>();
    return cancel;
  }
  void mark_cancelled() {
    cancelled = true;
    cancel->cancel();
  }
  // After a failed finalize: parks (true) at `park_after` failures in a row or on a permanent one;
  // otherwise backs off 2, 4, 8, 16, 32, then 60 s.
  bool note_failure(std::string reason, bool permanent, std::uint32_t park_after);
  void note_streamed(std::uint64_t start, std::uint64_t end) {
    if (streamed_through >= start) streamed_through = std::max(streamed_through, end);
  }

 private:
  EngineResult<void> refuse_if_retired() const;
  Instant now() const { return clock->now(); }
};

// The shared cell a staged record lives in: "staged" is its mutex.
struct StagedCell {
  explicit StagedCell(Staged s) : staged(std::move(s)) {}
  std::mutex mutex;
  Staged staged;
};
using SharedStaged = std::shared_ptr<StagedCell>;

}  // namespace vorn::engine
