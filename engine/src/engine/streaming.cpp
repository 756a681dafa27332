// Early streaming: the complete chunks of a large file still being written are sent before its
// finalize, through the same upload slots, which remember the keys so finalizing skips them. Best
// effort only: every failure is left to the finalize.
#include <spdlog/spdlog.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <set>

#include "engine/state.h"
#include "vorn/engine/engine.h"
#include "vorn/model/encoder.h"
#include "vorn/runtime/channel.h"

namespace vorn::engine {

namespace asio = boost::asio;

std::pair<std::uint64_t, SharedStaged> Engine::next_chunk_to_stream(const meta::NodeId& id, std::uint64_t from) {
  SharedStaged cell = s_->staging_->get(id);
  if (!cell) return {from, nullptr};
  const std::uint64_t chunk = s_->config_.chunk_size;
  std::lock_guard lock(cell->mutex);
  const Staged& s = cell->staged;
  if (!s.dirty() || s.parked || s.cancelled || s.upload_state != 0 || s.size < s_->config_.large_file_bytes) {
    return {from, nullptr};
  }
  const std::uint64_t candidate = std::max(from, s.streamed_through / chunk);
  if ((candidate + 1) * chunk > s.written_through) return {from, nullptr};
  return {candidate, cell};
}

storage::Knows Engine::knows_early(const model::ShardKey& key) const {
  if (s_->sent_->contains(key)) return storage::Knows::Stored;
  auto refs = s_->with_meta([&](const meta::MetaStore& s) { return s.chunk_refs(key); });
  if (!refs || *refs > 0) return storage::Knows::Unsure;
  return storage::Knows::New;
}

asio::awaitable<std::expected<void, storage::StorageError>> Engine::put_early(meta::NodeId id,
                                                                              model::EncodedChunk chunk) {
  // The same slots and sent keys as finalize's; a kept-downloaded file keeps its chunks on this
  // Mac as they go up.
  storage::SharedStore through = s_->store_;
  if (s_->cache_ && under_pin(id)) through = std::make_shared<KeptWrites>(through, s_->cache_);
  Sends sends(std::move(through), s_->sent_, s_->upload_slots_);
  co_return co_await sends.put(chunk.key, chunk.stored);
}

std::shared_ptr<const ChunkKeys> Engine::State::durable_base_keys(const meta::NodeId& id) const {
  SharedStaged cell = staging_->get(id);
  if (!cell) return nullptr;
  std::optional<meta::VersionId> base;
  {
    std::lock_guard lock(cell->mutex);
    base = cell->staged.base.version_id();
  }
  if (!base) return nullptr;
  return with_meta([&](const meta::MetaStore& m) -> std::shared_ptr<const ChunkKeys> {
    auto node = m.tree().get(id);
    if (!node) return nullptr;
    const meta::Content* content = (*node)->content();
    if (!content || content->version.id != *base || content->state != model::WriteState::ContentDurable) {
      return nullptr;
    }
    const model::Manifest& manifest = content->version.manifest;
    auto keys = std::make_shared<ChunkKeys>();
    keys->reserve(manifest.chunks->size());
    for (const auto& c : *manifest.chunks) keys->insert(model::ShardKey{manifest.algorithm, c.hash});
    return keys;
  });
}

asio::awaitable<std::expected<void, storage::StorageError>> Engine::State::send_early(
    meta::NodeId id, std::uint64_t, base::Bytes plain, model::SharedCipher sealer,
    std::shared_ptr<runtime::Semaphore> sends, std::shared_ptr<const ChunkKeys> base_keys) {
  model::EncodedChunk chunk = model::EncodedChunk::of(sealer.get(), std::move(plain));
  auto turn = co_await sends->acquire();
  switch (self_.knows_early(chunk.key)) {
    case storage::Knows::Stored:
      co_return std::expected<void, storage::StorageError>{};
    case storage::Knows::Unsure: {
      // A chunk the staging carries unchanged from its content-durable base is in the store: its
      // size is checked (HEAD), never its bytes read back, or a small edit of a large file would
      // download the rest of it.
      if (base_keys && base_keys->contains(chunk.key)) {
        auto at = co_await storage::stored_at_size(store_, chunk.key, chunk.stored->size());
        if (!at) co_return std::unexpected(std::move(at.error()));
        if (*at) co_return std::expected<void, storage::StorageError>{};
        break;
      }
      auto held = co_await storage::stored_whole(store_, chunk.key, chunk.stored->size());
      if (!held) co_return std::unexpected(std::move(held.error()));
      if (*held) co_return std::expected<void, storage::StorageError>{};
      break;
    }
    case storage::Knows::New:
      break;
  }
  co_return co_await self_.put_early(id, std::move(chunk));
}

asio::awaitable<void> Engine::stream_chunks(meta::NodeId id) {
  auto sealer = s_->keys_->sealer();
  if (!sealer) co_return;  // the drive seals and this Mac lacks its key yet
  const std::uint64_t chunk = s_->config_.chunk_size;
  auto self = shared_from_this();
  const std::shared_ptr<const ChunkKeys> base_keys = s_->durable_base_keys(id);
  struct Done {
    std::uint64_t index;
    std::optional<storage::StorageError> error;
  };
  // Two sends in flight, and a third chunk read and encoded meanwhile so that the store is never
  // left waiting on the hashing of the next one.
  constexpr std::uint64_t sending = 2, prepared = 1;
  // The sends run on strands of their own and may still be finishing their send when this pass has
  // taken the last result and ended: the queue is thread-safe and each send holds its own end.
  auto queue = runtime::make_queue<Done>(sending + prepared);
  runtime::QueueSender<Done>& done_tx = queue.first;
  runtime::QueueReceiver<Done>& done_rx = queue.second;
  auto sends = std::make_shared<runtime::Semaphore>(sending);
  std::uint64_t next = 0, last_seen = 0, in_flight = 0;
  std::set<std::uint64_t> sent;
  // `adding` stops for this round when no chunk is ready; `broken` for the pass when one cannot be
  // read. Each finished send looks again, so chunks the writer completes meanwhile go in this pass.
  bool adding = true, broken = false, failed = false;
  for (;;) {
    while (adding && !failed && in_flight < sending + prepared) {
      SharedStaged cell = s_->staging_->get(id);
      if (!cell) {
        adding = false;
        broken = true;
        break;
      }
      std::uint64_t streamed = 0;
      {
        std::lock_guard lock(cell->mutex);
        streamed = cell->staged.streamed_through;
      }
      if (streamed < last_seen) {  // changed again below what was sent: start over there
        next = streamed / chunk;
        sent.clear();
      }
      last_seen = streamed;
      auto [index, staged] = next_chunk_to_stream(id, next);
      if (!staged) {
        adding = false;
        break;
      }
      base::Bytes bytes;
      {
        std::lock_guard lock(staged->mutex);
        auto read = staged->staged.read_at(index * chunk, chunk);
        if (!read || read->size() != chunk) {
          adding = false;
          broken = true;
          break;
        }
        bytes = std::move(*read);
      }
      // Each send holds the engine until it has ended, past this pass's last result: it holds the
      // passes' gate as long, so shutdown waits for it; a closed gate starts no more sends.
      auto hold = s_->passes_.enter();
      if (!hold) {
        adding = false;
        break;
      }
      next = index + 1;
      ++in_flight;
      bytes.reserve(bytes.size() + model::sealed_overhead_bytes);
      runtime::spawn(
          s_->executor_,
          [](runtime::Gate::Holder held, std::shared_ptr<Engine> e, meta::NodeId node, std::uint64_t i,
             base::Bytes plain, model::SharedCipher c, std::shared_ptr<runtime::Semaphore> turns,
             std::shared_ptr<const ChunkKeys> known, runtime::QueueSender<Done> out) -> asio::awaitable<void> {
            const runtime::Gate::Holder inside = std::move(held);  // leaves after `engine` goes
            const std::shared_ptr<Engine> engine = std::move(e);
            auto r = co_await engine->s_->send_early(node, i, std::move(plain), std::move(c), std::move(turns),
                                                     std::move(known));
            Done d{i, r ? std::nullopt : std::optional<storage::StorageError>(std::move(r.error()))};
            (void)co_await out.send(std::move(d));
          }(std::move(*hold), self, id, index, std::move(bytes), *sealer, sends, base_keys, done_tx),
          "early send");
    }
    if (in_flight == 0) break;
    std::optional<Done> received = co_await done_rx.recv();
    if (!received) break;  // cannot happen while this pass holds a sender
    Done d = std::move(*received);
    --in_flight;
    if (d.error) {
      if (!failed) {
        spdlog::debug("early upload failed; leaving it to the finalise id={} chunk={} error={}", id.text(), d.index,
                      d.error->text());
      }
      failed = true;
      continue;  // the sends still in flight are waited for, their results ignored
    }
    if (failed) continue;
    Metrics::add(s_->metrics_.early_chunks);
    Metrics::add(s_->metrics_.early_bytes, chunk);
    adding = !broken;
    sent.insert(d.index);
    if (SharedStaged cell = s_->staging_->get(id)) {
      std::lock_guard lock(cell->mutex);
      while (!sent.empty() && *sent.begin() * chunk <= cell->staged.streamed_through) {
        const std::uint64_t k = *sent.begin();
        sent.erase(sent.begin());
        cell->staged.note_streamed(k * chunk, (k + 1) * chunk);
      }
      last_seen = cell->staged.streamed_through;
    }
  }
}

}  // namespace vorn::engine
