// Checkpoints of the metadata log and syncing what this Mac holds to its disk.
//
// Records the sync outbox needs are made durable as soon as they exist (they must be on disk
// before they are pushed); everything else, such as records pulled from the server, which could be
// pulled again, is checkpointed at most once per `remote_checkpoint_every`. A checkpoint that
// fails stalls the metadata store for the rest of the process: the engine cannot promise that
// anything recorded after it would survive a power cut.
#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "engine/state.h"
#include "vorn/base/try.h"
#include "vorn/engine/engine.h"
#include "vorn/platform/fd.h"
#include "vorn/platform/files.h"

namespace vorn::engine {

namespace {

// Both "not yet durable" flags, read together under the read lock.
struct Unsynced {
  bool outbox = false;
  bool any = false;
};

// Flushes one file kept in the local Trash to its disk.
platform::IoResult<void> sync_mirrored(platform::Fs& disk, const std::filesystem::path& path) {
  // A file this user may write but not read (mode 0200) is still ours to flush.
  auto fd = disk.open(path.string(), O_RDONLY);
  if (!fd && (fd.error() == std::errc::permission_denied || fd.error() == std::errc::operation_not_permitted))
    fd = disk.open(path.string(), O_WRONLY);
  if (!fd) return std::unexpected(fd.error());
  return disk.fsync(fd->get());
}

}  // namespace

void Engine::checkpoint_due() {
  const auto [outbox, any] = s_->with_meta([](const meta::MetaStore& s) {
    return Unsynced{s.outbox_unsynced(), s.unsynced()};
  });
  if (!any) return;
  {
    std::lock_guard lock(s_->remote_checkpoint_mutex_);
    const auto now = s_->clock_->now();
    if (!outbox && now - s_->remote_checkpoint_ < s_->config_.remote_checkpoint_every) return;
    s_->remote_checkpoint_ = now;
  }
  // A failure has stalled the store and been logged already.
  (void)try_checkpoint();
}

std::optional<runtime::Clock::Duration> Engine::next_checkpoint_in() {
  const auto [outbox, any] = s_->with_meta([](const meta::MetaStore& s) {
    return Unsynced{s.outbox_unsynced(), s.unsynced()};
  });
  runtime::Clock::Duration since{};
  {
    std::lock_guard lock(s_->remote_checkpoint_mutex_);
    since = s_->clock_->now() - s_->remote_checkpoint_;
  }
  if (!any) return std::nullopt;
  if (outbox) return runtime::Clock::Duration::zero();
  const auto every = std::chrono::duration_cast<runtime::Clock::Duration>(s_->config_.remote_checkpoint_every);
  if (since >= every) return runtime::Clock::Duration::zero();
  return every - since;
}

void Engine::checkpoint_backstop() {
  if (s_->with_meta([](const meta::MetaStore& s) { return s.outbox_unsynced(); })) {
    s_->ask_checkpoint();
    return;
  }
  checkpoint_due();
}

EngineResult<void> Engine::try_checkpoint() {
  const std::uint64_t mark = s_->with_meta([](const meta::MetaStore& s) { return s.committed_mark(); });
  return checkpoint_through(mark);
}

EngineResult<void> Engine::checkpoint_through(std::uint64_t mark) {
  if (s_->health_.is_stalled()) {
    // The flag is set before the reason is stored; a caller racing the first stall may see no
    // reason yet, and still must not touch the store.
    return std::unexpected(
        EngineError{EngineError::MetaStalled{s_->health_.stalled().value_or("metadata sync failed")}});
  }
  auto synced = s_->with_meta([&](const meta::MetaStore& s) { return s.sync_through(mark); });
  if (synced) return {};
  std::string text = synced.error().text();
  if (s_->health_.stall(text)) {
    spdlog::error(
        "metadata sync failed; this drive can no longer record changes safely event=metadata_commit_failed error={}",
        text);
  }
  return std::unexpected(EngineError{EngineError::MetaStalled{std::move(text)}});
}

void Engine::sync_soon() { s_->ask_checkpoint(); }

void Engine::mirror_wrote(const meta::NodeId& id) {
  std::lock_guard lock(s_->mirror_written_mutex_);
  s_->mirror_written_.insert(id);
}

std::optional<platform::IoResult<void>> Engine::State::sync_kept_here(const meta::NodeId& id) const {
  if (trash_) {
    if (auto p = trash_->path_of(id)) return sync_mirrored(*disk_, *p);
  }
  if (local_only_) {
    const Mirror& mirror = local_only_->mirror();
    if (mirror.rel_of(id)) return mirror.sync(id);
  }
  return std::nullopt;
}

boost::asio::thread_pool& Engine::blocking_pool() const { return *s_->blocking_; }

EngineResult<void> Engine::sync_all() {
  std::set<meta::NodeId> written;
  {
    std::lock_guard lock(s_->mirror_written_mutex_);
    written.swap(s_->mirror_written_);
  }

  std::optional<std::error_code> kept_error;
  for (const auto& id : written) {
    auto r = s_->sync_kept_here(id);
    if (!r || *r) continue;
    const std::error_code e = r->error();
    if (e == std::errc::no_such_file_or_directory) continue;  // gone meanwhile: nothing to keep
    if (e == std::errc::permission_denied || e == std::errc::operation_not_permitted) {
      spdlog::warn("a file kept on this Mac cannot be opened to sync; dropped from the volume sync id={} error={}",
                   id.text(), e.message());
      continue;
    }
    mirror_wrote(id);  // the next sync tries it again
    if (!kept_error) kept_error = e;
  }

  for (const auto& id : s_->staging_->ids()) {
    SharedStaged cell = s_->staging_->get(id);
    if (!cell) continue;  // retired meanwhile
    std::lock_guard lock(cell->mutex);
    if (cell->staged.retired) continue;
    VORN_TRY(cell->staged.sync_data());
  }
  VORN_TRY(s_->staging_->sync_dir());

  VORN_TRY(try_checkpoint());
  if (kept_error) return std::unexpected(EngineError::io(*kept_error));
  return {};
}

EngineResult<void> Engine::fsync(const meta::NodeId& id) {
  if (auto r = s_->sync_kept_here(id)) {
    if (!*r) return std::unexpected(EngineError::io(r->error()));
    return {};
  }

  if (SharedStaged cell = s_->staging_->get(id)) {
    {
      std::lock_guard lock(cell->mutex);
      if (!cell->staged.retired) {
        VORN_TRY(cell->staged.sync_data());
      }
    }
    VORN_TRY(s_->staging_->sync_dir());
  }
  VORN_TRY(try_checkpoint());
  flush_soon(id);
  return {};
}

bool Engine::restart_safe() const {
  if (s_->health_.is_stalled()) return false;
  return s_->staging_->dirty().empty();
}

std::optional<std::string> Engine::meta_stalled() const { return s_->health_.stalled(); }

}  // namespace vorn::engine
