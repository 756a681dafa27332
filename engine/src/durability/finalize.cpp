// Finalizing: what a staged file holds at one moment becomes a version recorded in the metadata
// store whose chunks are in the object store. Freeze, hash (on the blocking pool), record before
// any chunk moves, upload through the upload slots, mark durable, make the log durable, mark the
// staged file clean through the frozen generation and retire it when nothing newer was written.
//
// Writes go on into the staged file meanwhile: a write raises its generation, so it stays dirty
// and is finalized again later. The node's finalize gate is held for the whole run.
#include <spdlog/spdlog.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "engine/state.h"
#include "vorn/base/arith.h"
#include "vorn/engine/engine.h"
#include "vorn/engine/freezing.h"

namespace vorn::engine {

namespace asio = boost::asio;

namespace {

// How long a flusher's finalize waits for the checkpointer before it checkpoints itself.
constexpr std::chrono::milliseconds shared_checkpoint_wait{500};

// Counts one finalize for as long as it lives, whichever way it ends (cancellation included).
class Counted {
 public:
  explicit Counted(std::atomic<std::uint64_t>& n) : n_(n) { n_.fetch_add(1, std::memory_order_acq_rel); }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  ~Counted() { n_.fetch_sub(1, std::memory_order_acq_rel); }

 private:
  std::atomic<std::uint64_t>& n_;
};

// A frozen copy lives for one finalize only; failing to remove it costs nothing but space.
void remove_frozen(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

bool sealed_as(const model::Manifest& m, const model::SharedCipher& cipher) {
  return cipher ? m.sealing && m.sealing->key_version == cipher->version() : !m.sealing;
}

bool is_cancelled_upload(const EngineError& e) {
  const auto* up = std::get_if<EngineError::Upload>(&e.v);
  return up != nullptr && std::holds_alternative<UploadError::Cancelled>(up->error.v);
}

// Time passed between the last write and now, 0 when the clock went back.
std::uint64_t took_ms(std::uint64_t now, std::uint64_t since) { return now > since ? now - since : 0; }

}  // namespace

asio::awaitable<EngineResult<void>> Engine::flush(meta::NodeId id) {
  // Items kept only on this Mac have no staging.
  if ((s_->trash_ && s_->trash_->is_local(id)) || is_local_only(id)) co_return EngineResult<void>{};
  VORN_CO_TRY(co_await finalize(id, false));
  co_return try_checkpoint();
}

asio::awaitable<EngineResult<void>> Engine::finalize(meta::NodeId id, bool shared) {
  const Counted counted(s_->finalizing_);
  // Keeps the engine alive across the waits, whoever called.
  auto self = shared_from_this();
  Gate gate = s_->staging_->finalize_gate(id);
  auto held = co_await gate->lock();

  // Notes a failure on the node's staged file when it still has one, and answers it.
  const auto noted = [&](EngineError e) -> EngineResult<void> {
    if (SharedStaged cell = s_->staging_->get(id)) note_finalise_failure(id, cell, e);
    return std::unexpected(std::move(e));
  };

  auto sealer = s_->keys_->sealer();
  if (!sealer) {
    // Clean bytes need no keys: nothing waits for them.
    SharedStaged cell = s_->staging_->get(id);
    bool dirty = false;
    if (cell) {
      std::lock_guard lock(cell->mutex);
      dirty = cell->staged.dirty();
    }
    if (!dirty) co_return EngineResult<void>{};
    co_return noted(std::move(sealer.error()));
  }
  const model::SharedCipher cipher = *sealer;

  auto copied = co_await copy_in_unreusable(id, cipher);
  if (!copied) co_return noted(std::move(copied.error()));
  auto freeze = freeze_if_dirty(id);
  if (!freeze) co_return noted(std::move(freeze.error()));
  if (!*freeze) co_return EngineResult<void>{};
  Frozen frozen = std::move(**freeze);
  const SharedStaged cell = frozen.staged;

  std::optional<model::Manifest> manifest;
  std::uint64_t at_ms = 0;
  CancelToken token;
  {
    std::lock_guard lock(cell->mutex);
    Staged& s = cell->staged;
    if (s.cancelled) {
      remove_frozen(frozen.path);
      co_return EngineResult<void>{};
    }
    s.upload_state = 1;
    at_ms = s.modified_ms;
    // A retry of the same generation spares itself the hashing, unless the keys moved on.
    if (auto kept = s.manifest_for(frozen.generation); kept && sealed_as(*kept, cipher)) manifest = std::move(kept);
    token = s.new_cancel_token();
  }
  note_state(id);

  if (!manifest) {
    auto job = [path = frozen.path, chunk = s_->config_.chunk_size, cipher, sparse = frozen.sparse,
                fault = s_->before_hash_] {
      if (fault) fault();
      return sparse ? hash_sparse(path, chunk, cipher, *sparse) : hash_file(path, chunk, cipher);
    };
    std::optional<EngineResult<model::Manifest>> hashed;
    std::optional<std::string> panicked;
    try {
      auto h = co_await runtime::run_blocking(*s_->blocking_, std::move(job));
      hashed.emplace(std::move(h));
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
      panicked = e.what();
    } catch (const std::exception& e) {
      panicked = e.what();
    }
    if (panicked) {
      // Noted like any other hashing failure, so back-off and parking apply: a task that fails
      // the same way every time is not retried at once, for ever.
      remove_frozen(frozen.path);
      co_return noted(EngineError{EngineError::Invalid{"hashing panicked: " + *panicked}});
    }
    if (!*hashed) {
      remove_frozen(frozen.path);
      co_return noted(std::move(hashed->error()));
    }
    manifest = std::move(**hashed);
    std::lock_guard lock(cell->mutex);
    cell->staged.remember_manifest(frozen.generation, *manifest);
  }

  auto outcome = co_await finalize_frozen(id, frozen, *manifest, token, at_ms);
  remove_frozen(frozen.path);
  if (!outcome) {
    const EngineError& e = outcome.error();
    if (std::holds_alternative<EngineError::NotFound>(e.v)) {
      if (s_->staging_->get(id)) co_return EngineResult<void>{};
      spdlog::debug("finalised a node unlinked locally; discarding a stray staging file id={}", id.text());
      co_return s_->staging_->remove(id);
    }
    if (is_cancelled_upload(e)) {
      spdlog::debug("finalise cancelled id={}", id.text());
      std::lock_guard lock(cell->mutex);
      cell->staged.upload_state = 0;
      co_return EngineResult<void>{};
    }
    note_finalise_failure(id, cell, e);
    co_return std::unexpected(std::move(outcome.error()));
  }
  const meta::NodeId node = *outcome;

  const std::uint64_t took = took_ms(s_->now_ms(), at_ms);
  s_->metrics_.durable.record_us(took * 1000);
  spdlog::trace("durable id={} took_ms={}", id.text(), took);
  if (under_pin(node)) s_->pins_changed_->notify_one();
  if (auto n = s_->staging_->unpark_transient(); n != 0) {
    spdlog::info("the store answers again; retrying parked writes count={}", n);
  }

  auto settled = co_await settle(id, node, cell, frozen.generation, shared);
  if (!settled) {
    // Only a checkpoint that failed leaves the generation dirty; a failed retirement comes after
    // the file was marked clean and is not the bytes' failure.
    bool clean = false;
    {
      std::lock_guard lock(cell->mutex);
      clean = cell->staged.clean_through >= frozen.generation;
    }
    if (!clean) note_finalise_failure(node, cell, settled.error());
  }

  const bool branch_here = s_->with_meta([&](const meta::MetaStore& m) {
    if (!m.device()) return false;
    auto n = m.tree().get(node);
    if (!n) return false;
    for (const auto& b : (*n)->branches)
      if (b.device == *m.device()) return true;
    return false;
  });
  bool imported = false;
  {
    std::lock_guard lock(cell->mutex);
    imported = cell->staged.announce_attrs;
  }
  if (imported || (settled && branch_here)) s_->changes_->attributes(node);
  note_state(node);
  co_return settled;
}

asio::awaitable<EngineResult<meta::NodeId>> Engine::finalize_frozen(meta::NodeId file, const Frozen& frozen,
                                                                    model::Manifest manifest, CancelToken token,
                                                                    std::uint64_t at_ms) {
  VORN_CO_TRY(auto recorded, record_version(file, manifest, at_ms));
  if (!recorded) co_return file;
  const auto [node, version] = *recorded;

  model::SharedCipher cipher;
  if (manifest.sealing) {
    cipher = s_->keys_->keyring()->opener(manifest.sealing->key_version);
    if (!cipher) {
      co_return std::unexpected(
          EngineError{EngineError::Read{ReadError{ReadError::NoKey{manifest.sealing->key_version}}}});
    }
  }

  auto progress = std::make_shared<UploadProgress>();
  {
    std::lock_guard lock(frozen.staged->mutex);
    frozen.staged->staged.begin_upload(progress, manifest.len);
  }
  storage::SharedStore through = s_->store_;
  if (s_->cache_ && under_pin(node)) through = std::make_shared<KeptWrites>(through, s_->cache_);
  through = std::make_shared<Sends>(through, s_->sent_, s_->upload_slots_);

  storage::UploadOptions options;
  options.progress = progress;
  options.cancellation = token;
  options.sealer = cipher;
  // Asked after the version is recorded, so its own references are counted.
  options.knows_fn = [state = s_.get()](const model::ShardKey& key) {
    if (state->sent_->contains(key)) return storage::Knows::Stored;
    auto refs = state->with_meta([&](const meta::MetaStore& m) { return m.chunk_refs(key); });
    if (!refs || *refs >= 2) return storage::Knows::Unsure;
    return storage::Knows::New;
  };

  if (!frozen.sparse) {
    auto sent = co_await storage::upload_stream_opts(frozen.path, through,
                                                     model::FixedChunker::make(s_->config_.chunk_size),
                                                     std::move(options), *s_->blocking_);
    if (!sent) co_return std::unexpected(EngineError{EngineError::Upload{std::move(sent.error())}});
    const auto& [uploaded, counts] = *sent;
    if (!(uploaded == manifest)) {
      {
        std::lock_guard lock(frozen.staged->mutex);
        frozen.staged->staged.forget_manifest();
      }
      spdlog::error(
          "the bytes uploaded are not the version recorded; staging kept, and hashed again next time id={} "
          "recorded={} uploaded={}",
          file.text(), manifest.len, uploaded.len);
      co_return std::unexpected(EngineError{EngineError::Upload{UploadError{UploadError::Mismatch{}}}});
    }
    spdlog::debug("content durable id={} chunks={} uploaded={} skipped={}", file.text(), manifest.chunk_list().size(),
                  counts.sent, counts.skipped);
  } else {
    const Sparse& sparse = *frozen.sparse;
    std::vector<std::uint64_t> indexes;
    const auto& list = manifest.chunk_list();
    for (std::uint64_t i = 0; i < list.size(); ++i) {
      if (base::saturating_mul(i, sparse.chunk) >= sparse.source_len || sparse.is_present(i)) indexes.push_back(i);
    }
    auto sent = co_await storage::upload_chunks_opts(through, frozen.path, manifest, std::move(indexes),
                                                     std::move(options), *s_->blocking_);
    if (!sent) co_return std::unexpected(EngineError{EngineError::Upload{std::move(sent.error())}});
    spdlog::debug("content durable, sent a chunk at a time id={} chunks={} uploaded={} skipped={}", file.text(),
                  list.size(), sent->sent, sent->skipped);
  }

  VORN_CO_TRY(mark_content_durable(file, node, version, manifest));
  co_return node;
}

asio::awaitable<EngineResult<void>> Engine::settle(meta::NodeId file, meta::NodeId node, SharedStaged staged,
                                                   std::uint64_t generation, bool shared) {
  if (shared) {
    VORN_CO_TRY(co_await checkpoint_shared());
  } else {
    VORN_CO_TRY(try_checkpoint());
  }
  std::uint64_t written = 0;
  {
    std::lock_guard lock(staged->mutex);
    staged->staged.mark_clean(generation);
    written = staged->staged.generation;
  }
  if (written == generation) {
    Metrics::add(s_->metrics_.files_settled);
    VORN_CO_TRY(auto removal, s_->staging_->remove_if_settled(node, staged, generation));
    if (removal == Removal::Retained) spdlog::debug("a write beat the removal; staging kept id={}", node.text());
  }
  if (node != file) {
    if (auto r = s_->staging_->remove_if_settled(file, staged, generation); !r) {
      spdlog::warn("could not drop staging after a conflicted copy id={} error={}", file.text(), r.error().text());
    }
  }
  co_return EngineResult<void>{};
}

asio::awaitable<EngineResult<void>> Engine::checkpoint_shared() {
  const Counted waiting(s_->checkpoint_waiters_);
  const std::uint64_t mark = s_->with_meta([](const meta::MetaStore& m) { return m.committed_mark(); });
  const auto deadline = s_->clock_->now() + shared_checkpoint_wait;
  for (int turn = 0; turn < 2; ++turn) {
    // Subscribed before looking, so no checkpointer pass falls between the look and the wait.
    auto passes = s_->checkpointed_.subscribe();
    const bool durable =
        s_->with_meta([&](const meta::MetaStore& m) { return m.synced_through(mark) || !m.outbox_unsynced(); });
    if (durable) co_return EngineResult<void>{};
    s_->ask_checkpoint();
    auto pass = co_await runtime::with_deadline(*s_->clock_, deadline, passes.recv());
    if (!pass) break;
  }
  co_return checkpoint_through(mark);
}

}  // namespace vorn::engine
