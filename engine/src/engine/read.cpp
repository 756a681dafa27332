// The read path: where an item's bytes come from (the local Trash, the staged copy, the durable
// content through the ranged reader), the read streams that spot sequential readers, the
// read-ahead they earn, and the counting around every read.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "engine/state.h"
#include "vorn/base/try.h"
#include "vorn/engine/engine.h"
#include "vorn/engine/local_only.h"
#include "vorn/runtime/ordered.h"
#include "vorn/runtime/runtime.h"

namespace vorn::engine {

namespace asio = boost::asio;

namespace {

constexpr std::size_t max_streams = 4;
constexpr std::size_t max_readers = 4096;
constexpr std::uint64_t mib = 1ull << 20;
constexpr std::uint64_t longest_window = 32 * mib;
constexpr std::uint64_t widest_fetch = 16 * mib;
constexpr std::string_view no_source_text = "a large file's change cannot find the version it began from";

Bytes slice_of(base::Bytes bytes) {
  if (bytes.empty()) return {};
  return Bytes(std::make_shared<const base::Bytes>(std::move(bytes)));
}

EngineError read_error(ReadError e) { return EngineError{EngineError::Read{std::move(e)}}; }

// Whether a failed read met bytes that were bad rather than bytes it could not have. The reader
// reports a damaged chunk as its own `Corrupt` (or `WrongLength`, `Unopened`) when it checks the
// bytes itself, but as the store's `Corrupt` when the store checks them (the cached store does,
// and retries once), so both forms count.
bool damaged(const ReadError& e) {
  if (const auto* s = e.storage_error()) return std::holds_alternative<storage::StorageError::Corrupt>(s->v);
  return std::holds_alternative<ReadError::Corrupt>(e.v) || std::holds_alternative<ReadError::WrongLength>(e.v) ||
         std::holds_alternative<ReadError::Unopened>(e.v);
}

// What a staged read found under the record's mutex: the bytes, and the ranges still to come
// from the version a sparse staging began from.
struct StagedPart {
  base::Bytes bytes;
  std::vector<SparseRun> from_source;
  std::shared_ptr<const model::Manifest> source;
};

// Prefetches the keys in order with `in_flight` calls at once; best effort, so the first failure
// ends it quietly (the next read fetches the chunk itself).
asio::awaitable<void> prefetch_in_order(storage::SharedStore store, std::vector<model::ShardKey> keys,
                                        std::uint32_t in_flight, asio::any_io_executor ex) {
  auto shared = std::make_shared<const std::vector<model::ShardKey>>(std::move(keys));
  runtime::OrderedStream<void, storage::StorageError> prefetches(
      ex, shared->size(), in_flight, [store, shared](std::size_t i) { return store->prefetch((*shared)[i]); });
  for (std::size_t i = 0;; ++i) {
    auto done = co_await prefetches.next();
    if (!done) break;
    if (!*done) {
      spdlog::debug("read-ahead stopped key={} error={}", (*shared)[i].path(), done->error().text());
      break;
    }
  }
  co_await prefetches.stop();
}

}  // namespace

asio::awaitable<EngineResult<Bytes>> Engine::read(meta::NodeId id, std::uint64_t offset, std::uint64_t len) {
  VORN_CO_TRY(refuse_symlink(id));

  // The local Trash serves its own files; placeholders of trashed durable files read the version
  // they stand for. None of these reads touch the counters.
  if (s_->trash_ && s_->trash_->is_local(id)) {
    auto reference = s_->trash_->reference(id);
    if (!reference) {
      auto local =
          co_await runtime::run_blocking(*s_->blocking_, [&] { return s_->trash_->read_local(id, offset, len); });
      if (!local) co_return std::unexpected(std::move(local.error()));
      co_return slice_of(std::move(*local));
    }
    if (reference->version) co_return co_await read_version(reference->id, *reference->version, offset, len);
    co_return Bytes{};
  }

  // Items the local-only rules keep on this Mac live in the mirror alone; not counted either.
  if (s_->local_only_ && s_->local_only_->is_local(id)) {
    auto local = co_await runtime::run_blocking(*s_->blocking_, [&] { return s_->local_only_->read(id, offset, len); });
    if (!local) co_return std::unexpected(std::move(local.error()));
    co_return slice_of(std::move(*local));
  }

  const auto started = s_->clock_->now();
  const std::uint64_t gets_before = remote_gets();
  std::optional<ReadAhead> ahead;
  auto result = co_await s_->read_uncounted(id, offset, len, &ahead);
  if (!result) {
    s_->note_failed_read(result.error(), id);
    co_return result;
  }

  // A read-ahead earned only now starts after the read, so its fetches are not this read's; one
  // that ran beside a read whose chunks were all cached does not make that read cold.
  const bool cold = remote_gets() != gets_before && !(ahead && ahead->started && ahead->own_held);
  if (ahead && !ahead->started) s_->readahead(ahead->manifest, ahead->end, ahead->run);
  const auto now = s_->clock_->now();
  const auto us = static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::microseconds>(now - started).count()));
  if (cold) {
    std::lock_guard lock(s_->presence_mutex_);
    s_->presence_.insert_or_assign(id, now);
  }
  Metrics::add(s_->metrics_.reads);
  Metrics::add(s_->metrics_.bytes_read, result->size());
  if (cold) {
    Metrics::add(s_->metrics_.reads_cold);
    s_->metrics_.cold_reads.record_us(us);
  } else {
    s_->metrics_.warm_reads.record_us(us);
  }
  if (spdlog::should_log(spdlog::level::trace)) {
    spdlog::trace("read id={} offset={} len={} cold={} us={}", id.text(), offset, result->size(), cold, us);
  }
  co_return result;
}

void Engine::State::note_failed_read(const EngineError& e, const meta::NodeId& id) {
  bool bad_bytes = false;
  if (const auto* r = std::get_if<EngineError::Read>(&e.v)) {
    bad_bytes = damaged(r->error);
  } else if (const auto* s = std::get_if<EngineError::Storage>(&e.v)) {
    bad_bytes = std::holds_alternative<storage::StorageError::Corrupt>(s->error.v);
  } else {
    return;
  }
  Metrics::add(metrics_.reads_failed);
  std::lock_guard lock(failed_read_mutex_);
  failed_read_ = FailedRead{id, bad_bytes};
}

std::optional<FailedRead> Engine::last_failed_read() const {
  std::lock_guard lock(s_->failed_read_mutex_);
  return s_->failed_read_;
}

std::uint64_t Engine::remote_gets() const { return s_->counters_ ? s_->counters_->gets.load() : 0; }

asio::awaitable<EngineResult<Bytes>> Engine::State::read_uncounted(meta::NodeId id, std::uint64_t offset,
                                                                   std::uint64_t len, std::optional<ReadAhead>* defer) {
  if (auto staged = staging_->get(id)) co_return co_await read_staged(std::move(staged), offset, len);

  auto manifest = self_.durable_manifest(id);
  if (!manifest) co_return std::unexpected(std::move(manifest.error()));
  if (!*manifest) co_return Bytes{};
  const model::Manifest& m = **manifest;
  const std::uint64_t wanted = offset > std::numeric_limits<std::uint64_t>::max() - len ? m.len : offset + len;
  const std::uint64_t end = std::min(m.len, wanted);
  if (offset >= end) co_return Bytes{};
  // A reader already known to be sequential gets its read-ahead at once, beside the read's own
  // fetches, so the store is kept busy across the gap between one read and the next.
  bool ahead_started = false;
  if (const auto [sequential, run] = reads_on(id, offset, end, false); sequential && cache_) {
    const bool held = defer && cache_holds(m, offset, end);
    const auto first = m.chunk_index_at(offset), last = m.chunk_index_at(end - 1);
    const std::size_t own = first && last ? *last - *first + 1 : 1;
    ahead_started = readahead(m, end, run, std::min(own, storage::read_concurrency));
    if (ahead_started && defer) *defer = ReadAhead{m, end, run, true, held};
  }
  auto bytes = co_await self_.read_manifest(m, offset, end);
  if (!bytes) co_return std::unexpected(read_error(std::move(bytes.error())));
  if (const auto [sequential, run] = reads_on(id, offset, end); sequential && !ahead_started) {
    if (defer) {
      *defer = ReadAhead{m, end, run};
    } else {
      readahead(m, end, run);
    }
  }
  co_return std::move(*bytes);
}

asio::awaitable<EngineResult<Bytes>> Engine::State::read_staged(SharedStaged staged, std::uint64_t offset,
                                                                std::uint64_t len) {
  // The staging file is read on the blocking pool, under its mutex; the mutex is let go before
  // any source bytes are fetched.
  auto part = co_await runtime::run_blocking(*blocking_, [&]() -> EngineResult<StagedPart> {
    std::lock_guard lock(staged->mutex);
    const Staged& s = staged->staged;
    auto bytes = s.read_at(offset, len);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    StagedPart out{std::move(*bytes), {}, nullptr};
    if (s.sparse && !out.bytes.empty()) {
      for (auto& run : s.sparse->plan(offset, offset + out.bytes.size())) {
        if (run.from_source) out.from_source.push_back(run);
      }
      if (!out.from_source.empty()) out.source = s.sparse->source_manifest;
    }
    return out;
  });
  if (!part) co_return std::unexpected(std::move(part.error()));
  if (part->from_source.empty()) co_return slice_of(std::move(part->bytes));
  if (!part->source) co_return std::unexpected(EngineError{EngineError::Invalid{std::string(no_source_text)}});

  base::Bytes& buffer = part->bytes;
  for (const SparseRun& run : part->from_source) {
    auto filled = co_await self_.read_manifest(*part->source, run.start, run.end);
    if (!filled) co_return std::unexpected(read_error(std::move(filled.error())));
    const auto at = static_cast<std::size_t>(run.start - offset);
    const std::size_t n = std::min(filled->size(), buffer.size() - at);
    if (n != 0) std::memcpy(buffer.data() + at, filled->data(), n);
  }
  co_return slice_of(std::move(buffer));
}

std::pair<bool, std::uint64_t> Engine::State::reads_on(const meta::NodeId& id, std::uint64_t start, std::uint64_t end,
                                                       bool note) {
  const std::uint64_t near = config_.chunk_size;
  std::lock_guard lock(readers_mutex_);
  if (!note) {
    const auto found = readers_.find(id);
    if (found == readers_.end()) return {start == 0, end};
    for (const ReadStream& s : found->second) {
      const std::uint64_t gap = start > s.end ? start - s.end : s.end - start;
      if (gap <= near) return {true, std::max(s.end, end) - s.start};
    }
    return {start == 0, end};
  }
  if (readers_.size() > max_readers && !readers_.contains(id)) readers_.clear();
  auto& streams = readers_[id];
  for (auto it = streams.begin(); it != streams.end(); ++it) {
    const std::uint64_t gap = start > it->end ? start - it->end : it->end - start;
    if (gap > near) continue;
    ReadStream s = *it;
    streams.erase(it);
    s.end = std::max(s.end, end);
    streams.push_back(s);
    return {true, s.end - s.start};
  }
  if (streams.size() >= max_streams) streams.erase(streams.begin());
  streams.push_back({start, end});
  return {start == 0, end};
}

bool Engine::State::cache_holds(const model::Manifest& manifest, std::uint64_t start, std::uint64_t end) const {
  if (!cache_ || start >= end) return false;
  const auto first = manifest.chunk_index_at(start), last = manifest.chunk_index_at(end - 1);
  if (!first || !last) return false;
  const auto& chunks = manifest.chunk_list();
  for (std::size_t i = *first; i <= *last; ++i) {
    const model::ShardKey key{manifest.algorithm, chunks[i].hash};
    if (!cache_->l1().contains(key) && !cache_->pending_copy(key) && !cache_->is_on_disk(key)) return false;
  }
  return true;
}

bool Engine::State::readahead(const model::Manifest& manifest, std::uint64_t end, std::uint64_t run,
                              std::optional<std::size_t> beside) {
  const std::uint64_t window = config_.readahead_bytes;
  if (window == 0 || !cache_ || end == 0) return false;
  const auto at = manifest.chunk_index_at(end - 1);
  if (!at) return false;
  const auto& chunks = manifest.chunk_list();
  const model::ChunkRef& here = chunks[*at];
  const std::uint64_t chunk_len = std::max<std::uint64_t>(here.len, 1);
  // Only once the read has passed the first quarter of its chunk, so small or random reads
  // never prefetch.
  if (end <= here.offset + chunk_len / 4) return false;

  const std::uint64_t w = std::clamp(run, window, std::max(window, longest_window));
  std::vector<model::ShardKey> keys;
  std::uint64_t taken = 0;
  for (std::size_t i = *at + 1; i < chunks.size() && taken < w; ++i) {
    keys.push_back(model::ShardKey{manifest.algorithm, chunks[i].hash});
    taken += chunks[i].len;
  }
  if (keys.empty()) return false;
  auto in_flight = static_cast<std::uint32_t>(std::clamp(w / 2, chunk_len, std::max(chunk_len, widest_fetch)) /
                                              chunk_len);
  // Beside a read, the read-ahead may use what the read's fetches leave of the reader's window.
  if (beside) {
    const std::size_t spare = storage::read_concurrency - std::min(*beside, storage::read_concurrency);
    in_flight = std::max<std::uint32_t>(in_flight, static_cast<std::uint32_t>(std::min(keys.size(), spare)));
  }

  // The task holds the store and the keys, never the engine.
  runtime::spawn(executor_, prefetch_in_order(store_, std::move(keys), std::max<std::uint32_t>(in_flight, 1), executor_),
                 "read-ahead");
  return true;
}

}  // namespace vorn::engine
