// The upload queue: its rows and counts, cancelling an upload back to the last version the store
// holds, and the copy of unsent bytes out of the drive. The queue keeps no list of its own: every
// answer is read from the staged files and the tree when it is asked for.
#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string_view>

#include "engine/state.h"
#include "vorn/base/arith.h"
#include "vorn/model/encoder.h"
#include "vorn/engine/engine.h"
#include "vorn/platform/fd.h"
#include "vorn/platform/files.h"
#include "vorn/runtime/runtime.h"

namespace vorn::engine {

namespace asio = boost::asio;

namespace {

constexpr std::uint64_t export_read_bytes = 1024 * 1024;

std::unexpected<EngineError> io_failed(std::string_view what, const std::string& path, int code) {
  return std::unexpected(
      EngineError::io_other(std::string(what) + " " + path + ": " + std::error_code(code, std::system_category()).message()));
}

// Opens (making it when absent) the folder `name` inside the open folder `at`, never through a
// link: a link planted where a folder of the copy should be fails the file instead of sending
// the bytes elsewhere.
EngineResult<platform::UniqueFd> folder_at(int at, const std::string& name, const std::string& shown) {
  if (::mkdirat(at, name.c_str(), 0777) != 0 && errno != EEXIST) return io_failed("cannot make", shown, errno);
  const int fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return io_failed("cannot open folder", shown, errno);
  return platform::UniqueFd(fd);
}

// The target file below the destination, its folders made on the way; every component is opened
// relative to the one before it and none is followed if it is a link.
EngineResult<platform::UniqueFd> open_target(int destination, std::string_view rel, const std::string& shown) {
  std::vector<std::string> parts;
  while (!rel.empty()) {
    const auto slash = rel.find('/');
    const std::string_view part = rel.substr(0, slash);
    rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return io_failed("refused to leave the destination for", shown, EINVAL);
    parts.emplace_back(part);
  }
  if (parts.empty()) return io_failed("no file name in", shown, EINVAL);
  platform::UniqueFd held;
  int at = destination;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    VORN_TRY(auto next, folder_at(at, parts[i], shown));
    held = std::move(next);
    at = held.get();
  }
  const int fd = ::openat(at, parts.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return io_failed("cannot write", shown, errno);
  return platform::UniqueFd(fd);
}

}  // namespace

namespace {

std::uint64_t whole_ms(runtime::Clock::Duration d) {
  if (d.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The row of one dirty staged file (the caller holds its mutex); the first state that fits wins.
UploadEntry staged_row(const meta::NodeId& id, const Staged& s, runtime::Clock::Instant now, Duration quiet) {
  UploadEntry row{.id = id, .path = std::nullopt, .state = {}, .bytes_total = 0, .bytes_done = 0};
  if (s.parked) {
    row.state.v = UploadStatus::Parked{s.parked->reason, s.parked->at_ms, s.parked->permanent};
  } else if (s.retry_at && *s.retry_at > now) {
    row.state.v = UploadStatus::Failed{s.failures, whole_ms(*s.retry_at - now), s.last_error.value_or(std::string())};
  } else if (s.upload_state == 0) {
    const auto since = now - s.last_write;
    row.state.v = UploadStatus::Waiting{since < quiet ? whole_ms(quiet - since) : 0};
  } else if (s.upload_state == 1) {
    row.state.v = UploadStatus::Hashing{};
  } else {
    row.state.v = UploadStatus::Uploading{};
  }
  row.bytes_total = s.upload_state == 2 ? s.upload_size : s.size;
  row.bytes_done = s.upload_progress ? s.upload_progress->bytes.load(std::memory_order_relaxed) : 0;
  return row;
}

// The manifest of an empty file as this drive writes one: no chunks, not sealed.
EngineResult<model::Manifest> empty_manifest(std::uint32_t chunk_size) {
  auto finished = model::StreamEncoder::make(model::FixedChunker::make(chunk_size)).finish();
  if (!finished) return std::unexpected(EngineError{EngineError::Invalid{finished.error().text()}});
  return std::move(finished->first);
}

}  // namespace

std::vector<UploadEntry> Engine::upload_entries() const {
  std::vector<UploadEntry> rows;
  const auto now = s_->clock_->now();
  for (const meta::NodeId& id : s_->staging_->ids()) {
    SharedStaged cell = s_->staging_->get(id);
    if (!cell) continue;
    std::lock_guard lock(cell->mutex);
    if (!cell->staged.dirty()) continue;
    rows.push_back(staged_row(id, cell->staged, now, s_->config_.flush_after));
  }
  s_->with_meta([&](const meta::MetaStore& m) {
    for (const meta::Node& n : m.tree().nodes()) {
      const meta::Content* c = n.content();
      if (c == nullptr || c->state == model::WriteState::ContentDurable) continue;
      if (s_->staging_->get(n.id)) continue;
      rows.push_back(UploadEntry{.id = n.id,
                                 .path = std::nullopt,
                                 .state = {UploadStatus::Recorded{}},
                                 .bytes_total = c->version.manifest.len,
                                 .bytes_done = 0});
    }
  });
  return rows;
}

std::vector<UploadEntry> Engine::uploads() {
  std::vector<UploadEntry> rows = upload_entries();
  for (UploadEntry& row : rows) {
    if (auto path = path_of(row.id)) row.path = std::move(*path);
  }
  return rows;
}

asio::awaitable<EngineResult<bool>> Engine::cancel_upload(meta::NodeId id) {
  SharedStaged cell = s_->staging_->get(id);
  if (!cell) co_return false;
  {
    std::lock_guard lock(cell->mutex);
    cell->staged.mark_cancelled();
  }
  // A finalize of this file under way sees the mark and gives up; none starts until we are done.
  Gate gate = s_->staging_->finalize_gate(id);
  auto held = co_await gate->lock();

  // What the file would go back to: its superseded versions, newest first, whose bytes reached
  // the store. Only a file whose current content is not durable needs going back at all.
  struct Revert {
    meta::VersionId current;
    std::vector<model::Manifest> candidates;
  };
  auto planned = s_->with_meta([&](const meta::MetaStore& m) -> EngineResult<std::optional<Revert>> {
    auto node = m.tree().get(id);
    if (!node) return std::nullopt;
    const meta::Content* c = (*node)->content();
    if (c == nullptr || c->state == model::WriteState::ContentDurable) return std::nullopt;
    Revert r{c->version.id, {}};
    auto rows = m.history(id);
    if (!rows) return std::unexpected(EngineError::from_store(std::move(rows.error())));
    for (meta::VersionEntry& e : *rows) {
      const bool superseded = e.retired && std::holds_alternative<meta::Retired::Superseded>(e.retired->v);
      if (superseded && !e.content_failed && e.version.id != r.current) r.candidates.push_back(std::move(e.version.manifest));
    }
    return r;
  });
  if (!planned) co_return std::unexpected(std::move(planned.error()));

  if (*planned) {
    const Revert& revert = **planned;
    std::optional<model::Manifest> durable;
    for (const model::Manifest& m : revert.candidates) {
      model::Manifest asked = m;
      const bool whole = co_await held_at_origin(std::move(asked));
      if (whole) {
        durable = m;
        break;
      }
    }
    std::optional<model::Manifest> empty;
    if (revert.candidates.empty()) {
      VORN_CO_TRY(auto made, empty_manifest(s_->config_.chunk_size));
      empty = std::move(made);
    }
    auto reverted = s_->with_meta_mut([&](meta::MetaStore& m) -> EngineResult<void> {
      auto node = m.tree().get(id);
      if (!node) return {};
      const meta::Content* c = (*node)->content();
      // The file moved on meanwhile (another version became current): leave its metadata alone.
      if (c == nullptr || c->state == model::WriteState::ContentDurable || c->version.id != revert.current) return {};
      if (auto r = m.set_content_state(id, revert.current, model::WriteState::ContentFailed); !r)
        return std::unexpected(EngineError::from_store(std::move(r.error())));
      const model::Manifest* back = durable ? &*durable : empty ? &*empty : nullptr;
      if (back != nullptr) {
        if (auto r = m.set_content(id, *back, model::WriteState::ContentDurable); !r)
          return std::unexpected(EngineError::from_store(std::move(r.error())));
      }
      return {};
    });
    if (!reverted) co_return std::unexpected(std::move(reverted.error()));
  }

  VORN_CO_TRY(s_->staging_->remove(id));
  s_->changes_->attributes(id);
  note_state(id);
  nudge();
  spdlog::info("upload cancelled; the file is back to its last durable version id={}", id.text());
  co_return true;
}

asio::awaitable<EngineResult<std::uint64_t>> Engine::cancel_all_uploads() {
  std::uint64_t cancelled = 0;
  const std::vector<meta::NodeId> dirty = s_->staging_->dirty();
  for (const meta::NodeId& id : dirty) {
    VORN_CO_TRY(const bool done, co_await cancel_upload(id));
    if (done) ++cancelled;
  }
  co_return cancelled;
}

std::vector<meta::NodeId> Engine::pending() const { return s_->staging_->dirty(); }

std::pair<std::uint64_t, std::uint64_t> Engine::dirty_summary() const { return s_->staging_->dirty_summary(); }

std::uint64_t Engine::pending_bytes() const { return dirty_summary().second; }

asio::awaitable<EngineResult<std::pair<std::uint64_t, std::uint64_t>>> Engine::export_unsent(
    std::filesystem::path destination) {
  const std::string dest_text = destination.string();
  if (!platform::passable(dest_text)) co_return io_failed("cannot open", dest_text, EINVAL);
  const int dfd = ::open(dest_text.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) co_return io_failed("cannot open", dest_text, errno);
  const platform::UniqueFd dest(dfd);

  std::uint64_t files = 0, bytes = 0;
  const std::vector<meta::NodeId> dirty = s_->staging_->dirty();
  for (const meta::NodeId& id : dirty) {
    auto path = path_of(id);
    if (!path) continue;
    std::string_view rel = *path;
    if (rel.starts_with('/')) rel.remove_prefix(1);
    const std::string shown = (destination / std::string(rel)).string();
    if (!platform::passable(shown)) co_return io_failed("cannot write", shown, EINVAL);
    VORN_CO_TRY(auto target, open_target(dest.get(), rel, shown));

    std::uint64_t offset = 0;
    for (;;) {
      VORN_CO_TRY(auto chunk, co_await read(id, offset, export_read_bytes));
      if (chunk.size() == 0) break;
      const int fd = target.get();
      auto put = [fd, &chunk, offset] { return platform::pwrite_full(fd, chunk.span(), offset); };
      auto wrote = co_await runtime::run_blocking(*s_->blocking_, std::move(put));
      if (!wrote) co_return io_failed("cannot write", shown, wrote.error().value());
      offset += chunk.size();
    }
    const int fd = target.get();
    auto flush = [fd] { return ::fsync(fd) == 0 ? 0 : errno; };
    const int synced = co_await runtime::run_blocking(*s_->blocking_, std::move(flush));
    if (synced != 0) co_return io_failed("cannot sync", shown, synced);
    ++files;
    bytes = base::saturating_add(bytes, offset);
  }
  co_return std::pair{files, bytes};
}

}  // namespace vorn::engine
