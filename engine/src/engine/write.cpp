// Writes into staging: every change to a file's bytes lands in the file's staged copy, made on the
// first change from the version the file began from, whole or (for large files) sparse.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>

#include "engine/state.h"
#include "vorn/base/try.h"
#include "vorn/engine/engine.h"
#include "vorn/platform/files.h"

namespace vorn::engine {

namespace asio = boost::asio;

namespace {

constexpr int staging_attempts = 4;

constexpr std::string_view trashed_read_only_text = "a trashed file is read-only until it is put back";
constexpr std::string_view too_far_text = "a file cannot reach past 9223372036854775807 bytes";
constexpr std::string_view lost_source_text = "a large file's change cannot find the version it began from";


template <class T>
std::unexpected<EngineError> fail(T variant) {
  return std::unexpected(EngineError{std::move(variant)});
}

// Offsets and lengths arrive as any 64-bit count, but a file's size is a signed 64-bit offset on
// every disk it lands on: an end past that would wrap the staged size or fail half-way through a
// change, so it is refused before anything is touched.
constexpr std::uint64_t largest_end = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
bool past_largest(std::uint64_t offset, std::uint64_t len) { return offset > largest_end || len > largest_end - offset; }

}  // namespace

// ---- The two changes -----------------------------------------------------------------------------

asio::awaitable<EngineResult<Attr>> Engine::write(meta::NodeId id, std::uint64_t offset,
                                                  std::span<const std::uint8_t> data) {
  if (past_largest(offset, data.size())) co_return fail(EngineError::Invalid{std::string(too_far_text)});
  if (s_->trash_ && s_->trash_->is_local(id)) {
    if (s_->trash_->reference(id)) co_return fail(EngineError::Permission{std::string(trashed_read_only_text)});
    VORN_CO_TRY(s_->trash_->write_local(id, offset, data));
    mirror_wrote(id);
    co_return s_->trash_->attr(id);
  }
  VORN_CO_TRY(ensure_writable());
  VORN_CO_TRY(refuse_symlink(id));
  if (s_->local_only_ && s_->local_only_->is_local(id)) {
    VORN_CO_TRY(s_->local_only_->write(id, offset, data));
    mirror_wrote(id);
    co_return getattr(id);
  }

  static constexpr StagingTexts texts{"staging retired under a write; staging again",
                                      "staging kept being replaced under this write"};
  const auto started = s_->clock_->now();
  // Named, not a temporary of the co_await expression: g++ 12 may destroy those twice.
  const ApplyChange apply = [this, offset, data](const SharedStaged& s) { return s_->write_staged(s, offset, data); };
  auto staged = co_await s_->staging_loop(id, true, apply, texts);
  if (!staged) co_return std::unexpected(std::move(staged.error()));

  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(s_->clock_->now() - started).count();
  const auto elapsed_us = us > 0 ? static_cast<std::uint64_t>(us) : 0;
  Metrics::add(s_->metrics_.writes);
  Metrics::add(s_->metrics_.bytes_written, data.size());
  s_->metrics_.writes_us.record_us(elapsed_us);
  spdlog::trace("write id={} offset={} len={} us={}", id.text(), offset, data.size(), elapsed_us);
  co_return getattr(id);
}

asio::awaitable<EngineResult<Attr>> Engine::truncate(meta::NodeId id, std::uint64_t size) {
  if (past_largest(size, 0)) co_return fail(EngineError::Invalid{std::string(too_far_text)});
  if (s_->trash_ && s_->trash_->is_local(id)) {
    if (s_->trash_->reference(id)) co_return fail(EngineError::Permission{std::string(trashed_read_only_text)});
    VORN_CO_TRY(s_->trash_->truncate_local(id, size));
    mirror_wrote(id);
    co_return s_->trash_->attr(id);
  }
  VORN_CO_TRY(ensure_writable());
  VORN_CO_TRY(refuse_symlink(id));
  if (s_->local_only_ && s_->local_only_->is_local(id)) {
    VORN_CO_TRY(s_->local_only_->truncate(id, size));
    mirror_wrote(id);
    co_return getattr(id);
  }

  auto attr = getattr(id);
  if (!attr) co_return attr;
  if (attr->size == size) co_return attr;  // nothing to change, nothing to stage
  static constexpr StagingTexts texts{"staging retired under a truncate; staging again",
                                      "staging kept being replaced under this truncate"};
  const ApplyChange apply = [this, size](const SharedStaged& s) { return s_->truncate_staged(s, size); };
  auto staged = co_await s_->staging_loop(id, size != 0, apply, texts);
  if (!staged) co_return std::unexpected(std::move(staged.error()));
  co_return getattr(id);
}

// ---- The staging loop ------------------------------------------------------------------------------

asio::awaitable<EngineResult<void>> Engine::State::staging_loop(meta::NodeId id, bool with_content,
                                                                const ApplyChange& apply, StagingTexts texts) {
  for (int attempt = 0; attempt < staging_attempts; ++attempt) {
    auto staged = co_await self_.ensure_staged_with(id, with_content);
    if (!staged) co_return std::unexpected(std::move(staged.error()));
    if (after_staged_) after_staged_(id);
    auto outcome = apply(*staged);
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    switch (outcome->kind) {
      case StagedOutcome::Kind::Done:
        // The first change after the file became durable changes its badge and is what the
        // flusher waits for; later ones before the next flush change neither.
        if (outcome->was_clean) {
          self_.note_state(id);
          self_.wake_flusher();
        }
        // A large file being written has a chunk ready to go early: the streamer need not wait
        // for its next tick.
        if (outcome->streamable) stream_signal_->notify_one();
        co_return EngineResult<void>{};
      case StagedOutcome::Kind::Retired:
        spdlog::debug("{} id={} attempt={}", texts.retired, id.text(), attempt);
        break;
      case StagedOutcome::Kind::NeedsChunks: {
        SharedStaged cell = *staged;
        std::vector<std::uint64_t> chunks = std::move(outcome->chunks);
        auto copied = co_await self_.copy_in(std::move(cell), std::move(chunks));
        if (!copied) co_return std::unexpected(std::move(copied.error()));
        bool retired = false;
        {
          std::lock_guard lock((*staged)->mutex);
          retired = (*staged)->staged.retired;
        }
        if (retired) spdlog::debug("{} id={} attempt={}", texts.retired, id.text(), attempt);
        break;
      }
    }
  }
  co_return fail(EngineError::Io{{}, std::string(texts.exhausted)});
}

// ---- Making a staged copy ----------------------------------------------------------------------------

asio::awaitable<EngineResult<SharedStaged>> Engine::ensure_staged_with(meta::NodeId id, bool with_content) {
  if (auto found = s_->staging_->get(id)) co_return found;
  Gate gate = s_->staging_->gate(id);
  auto held = co_await gate->lock();
  if (auto found = s_->staging_->get(id)) co_return found;

  auto source = s_->staging_source(id, with_content);
  if (!source) co_return std::unexpected(std::move(source.error()));
  const std::optional<model::Manifest>& content = source->content;
  const auto version = source->base.version_id();
  const std::uint64_t threshold = s_->config_.sparse_from_bytes;
  const bool sparse = content && version && threshold != 0 && content->len >= threshold &&
                      content->chunking.fixed.size == s_->config_.chunk_size;
  Origin origin{source->parent, source->name};

  SharedStaged cell;
  if (!sparse) {
    if (content) {
      VORN_CO_TRY(ensure_local_space(content->len));
    }
    auto made = s_->staging_->create(id, std::move(origin));
    if (!made) co_return std::unexpected(std::move(made.error()));
    cell = std::move(*made);
    {
      std::lock_guard lock(cell->mutex);
      cell->staged.base = source->base;
      cell->staged.bases.clear();
    }
    if (content) {
      auto filled = co_await s_->materialize(cell, *content);
      if (!filled) {
        s_->staging_->abandon(id);
        co_return std::unexpected(std::move(filled.error()));
      }
    }
  } else {
    VORN_CO_TRY(ensure_local_space(0));
    auto record = Sparse::over(id, *version, std::make_shared<const model::Manifest>(*content), s_->config_.chunk_size);
    auto made = s_->staging_->create_sparse(id, std::move(origin), std::move(record));
    if (!made) {
      s_->staging_->abandon(id);
      co_return std::unexpected(std::move(made.error()));
    }
    cell = std::move(*made);
    std::lock_guard lock(cell->mutex);
    cell->staged.base = source->base;
    cell->staged.bases.clear();
  }

  // The staging names its base in a note; the base's record must be on the disk before a staging
  // that depends on it can be, or a crash would leave a staged change over a version this Mac
  // never recorded.
  if (s_->staging_needs_proof(version.has_value())) {
    if (auto proof = try_checkpoint(); !proof) {
      s_->staging_->abandon(id);
      co_return std::unexpected(std::move(proof.error()));
    }
  }
  auto promoted = s_->staging_->promote(id, cell);
  if (!promoted) {
    s_->staging_->abandon(id);
    co_return std::unexpected(std::move(promoted.error()));
  }
  co_return *promoted;
}

EngineResult<StagingSource> Engine::State::staging_source(const meta::NodeId& id, bool with_content) const {
  return with_meta([&](const meta::MetaStore& store) -> EngineResult<StagingSource> {
    auto node = store.tree().get(id);
    if (!node) return std::unexpected(EngineError::from(node.error()));
    const meta::Node& n = **node;
    // A folder never gets a staged copy, whether or not the change needs its content.
    if (n.kind.is_folder()) return fail(EngineError::IsADirectory{id});
    StagingSource out;
    out.parent = n.parent.value_or(meta::NodeId::ROOT);
    out.name = n.name;
    const meta::Content* current = n.content();
    out.base = current ? meta::Base::version(current->version.id) : meta::Base::empty();
    if (with_content && current) {
      if (current->state != model::WriteState::ContentDurable) return fail(EngineError::NotReadable{id});
      out.content = current->version.manifest;
    }
    return out;
  });
}

EngineResult<meta::Base> Engine::base_of(const meta::NodeId& id) {
  return s_->with_meta([&](const meta::MetaStore& store) -> EngineResult<meta::Base> {
    auto node = store.tree().get(id);
    if (!node) return std::unexpected(EngineError::from(node.error()));
    const meta::Content* current = (*node)->content();
    return current ? meta::Base::version(current->version.id) : meta::Base::empty();
  });
}

bool Engine::State::staging_needs_proof(bool base_is_version) const {
  return with_meta([&](const meta::MetaStore& store) {
    if (base_is_version) return store.unsynced();
    // An empty base is only at risk when the file's creation is this Mac's own record and it is
    // on the disk already while later commits are not.
    return store.unsynced() && !store.outbox_unsynced();
  });
}

asio::awaitable<EngineResult<void>> Engine::State::materialize(SharedStaged staged, model::Manifest content) {
  // One chunk in memory at a time, each with its own room check; one data sync at the end.
  const auto& chunks = content.chunk_list();
  for (const auto& chunk : chunks) {
    VORN_CO_TRY(self_.ensure_local_space(0));
    auto bytes = co_await self_.read_manifest(content, chunk.offset, chunk.offset + chunk.len);
    if (!bytes) co_return fail(EngineError::Read{std::move(bytes.error())});
    VORN_CO_TRY(fill_staged(staged, chunk.offset, bytes->span()));
  }
  if (!chunks.empty()) {
    std::lock_guard lock(staged->mutex);
    VORN_CO_TRY(staged->staged.sync_data());
  }
  co_return EngineResult<void>{};
}

EngineResult<void> Engine::State::fill_staged(const SharedStaged& staged, std::uint64_t offset,
                                              std::span<const std::uint8_t> data) {
  std::lock_guard lock(staged->mutex);
  Staged& s = staged->staged;
  if (offset > UINT64_MAX - data.size()) return std::unexpected(EngineError::io_errno(EFBIG));
  const std::uint64_t end = offset + data.size();
  s.needs_sync = true;
  if (auto w = platform::pwrite_full(s.file.get(), data, offset); !w) return std::unexpected(EngineError::io(w.error()));
  // Base bytes are not a change: generation and times stay as they are.
  s.size = std::max(s.size, end);
  if (offset <= s.written_through) s.written_through = std::max(s.written_through, end);
  s.streamed_through = std::min(s.streamed_through, offset);
  return {};
}

// ---- Applying a change ---------------------------------------------------------------------------------

EngineResult<StagedOutcome> Engine::State::write_staged(const SharedStaged& staged, std::uint64_t offset,
                                                        std::span<const std::uint8_t> data) {
  std::lock_guard lock(staged->mutex);
  Staged& s = staged->staged;
  if (s.retired) return StagedOutcome::retired();
  if (offset > UINT64_MAX - data.size()) return std::unexpected(EngineError::io_errno(EFBIG));
  if (s.sparse) {
    auto needs = s.sparse->needs_for_write(offset, offset + data.size(), s.size);
    if (!needs.empty()) return StagedOutcome::needs(std::move(needs));
  }
  const bool was_clean = !s.dirty();
  const bool could_stream = streamable(s);
  VORN_TRY(s.write_at(offset, data, now_ms()));
  return StagedOutcome::done(was_clean, !could_stream && streamable(s));
}

bool Engine::State::streamable(const Staged& s) const {
  if (config_.large_file_bytes == 0 || s.size < config_.large_file_bytes) return false;
  const std::uint64_t chunk = config_.chunk_size;
  return (s.streamed_through / chunk + 1) * chunk <= s.written_through;
}

EngineResult<StagedOutcome> Engine::State::truncate_staged(const SharedStaged& staged, std::uint64_t size) {
  std::lock_guard lock(staged->mutex);
  Staged& s = staged->staged;
  if (s.retired) return StagedOutcome::retired();
  if (s.sparse) {
    auto needs = s.sparse->needs_for_truncate(size, s.size);
    if (!needs.empty()) return StagedOutcome::needs(std::move(needs));
  }
  const bool was_clean = !s.dirty();
  VORN_TRY(s.truncate(size, now_ms()));
  return StagedOutcome::done(was_clean);
}

// ---- Sparse copies ----------------------------------------------------------------------------------------

asio::awaitable<EngineResult<void>> Engine::copy_in(SharedStaged staged, std::vector<std::uint64_t> chunks) {
  for (const std::uint64_t index : chunks) {
    std::shared_ptr<const model::Manifest> source;
    std::pair<std::uint64_t, std::uint64_t> range;
    {
      std::lock_guard lock(staged->mutex);
      const Staged& s = staged->staged;
      // A retired copy takes no more bytes; the caller stages again.
      if (s.retired || !s.sparse) co_return EngineResult<void>{};
      const Sparse& sp = *s.sparse;
      range = sp.source_range(index);
      if (range.first >= sp.source_len || sp.is_present(index)) continue;
      if (!sp.source_manifest) co_return fail(EngineError::Invalid{std::string(lost_source_text)});
      source = sp.source_manifest;
    }
    VORN_CO_TRY(ensure_local_space(range.second - range.first));
    auto bytes = co_await read_manifest(*source, range.first, range.second);
    if (!bytes) co_return fail(EngineError::Read{std::move(bytes.error())});
    std::lock_guard lock(staged->mutex);
    Staged& s = staged->staged;
    if (s.retired || !s.sparse) co_return EngineResult<void>{};
    // A truncate while the bytes were on their way may have cut the chunk: the next attempt asks
    // again for what it then needs.
    if (s.sparse->source_range(index) != range) continue;
    VORN_CO_TRY(s.copy_in(index, bytes->span()));
  }
  co_return EngineResult<void>{};
}

void Engine::find_sparse_sources(const std::vector<meta::NodeId>& ids) {
  for (const auto& id : ids) {
    SharedStaged cell = s_->staging_->get(id);
    if (!cell) continue;
    std::optional<std::pair<meta::NodeId, meta::VersionId>> named;
    std::uint64_t needed = 0;
    {
      std::lock_guard lock(cell->mutex);
      const Staged& s = cell->staged;
      if (!s.sparse || !s.sparse->source) continue;
      named = s.sparse->source;
      needed = s.sparse->source_len;
    }
    // "meta" is taken before a staged file's mutex, never inside it.
    auto entry =
        s_->with_meta([&](const meta::MetaStore& store) { return store.version(named->first, named->second); });
    const bool found = entry && entry->version.manifest.len >= needed;
    std::optional<Parked> parked;
    {
      std::lock_guard lock(cell->mutex);
      Staged& s = cell->staged;
      if (!s.sparse) continue;
      if (found) {
        s.sparse->source_manifest = std::make_shared<const model::Manifest>(entry->version.manifest);
        continue;
      }
      if (s.failures != UINT32_MAX) ++s.failures;
      s.parked = Parked{std::string(lost_source_text), s_->now_ms(), true};
      parked = s.parked;
    }
    s_->staging_->persist_parked(id, parked);
    spdlog::warn("{}; its staging is kept as it is event=upload_parked id={} version={}", lost_source_text, id.text(),
                 named->second.text());
  }
}

}  // namespace vorn::engine
