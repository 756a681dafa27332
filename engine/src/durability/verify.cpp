// Store verification and repair: does the origin still hold, at the right size, every chunk the
// metadata store calls durable, and can this Mac put back what it lost? Chunks are grouped by key
// before any is asked about, so a chunk shared by many files or versions costs one question.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "engine/state.h"
#include "vorn/engine/engine.h"
#include "vorn/model/seal.h"
#include "vorn/runtime/ordered.h"
#include "vorn/storage/upload.h"

namespace vorn::engine {

namespace asio = boost::asio;

// Answers, for chunk keys gathered from manifests, whether the store holds them. `verify` and
// `not_stored` fill a ChunkMap, hand its questions to `check_all` and read the answers back by
// position, so `answers[i]` belongs to `entries[i]` and the map must not change in between.
// `check_all` runs `ensure_stored` for each key, which turns failures into ChunkCheck values
// instead of errors. `held_at_origin` stays outside that path: it asks the store about one chunk
// at a time and looks at no local copy.
std::uint64_t stored_size(const model::Manifest& manifest, const model::ChunkRef& chunk) {
  return std::uint64_t{chunk.len} + (manifest.sealing ? model::sealed_overhead_bytes : 0);
}

namespace {

constexpr std::size_t checks_in_flight = 8;

// Key -> (expected size, owners), in the order keys were first seen. An owner is appended unless
// it is the entry's last one already (a file lists a repeated chunk once).
template <class Owner>
class ChunkMap {
 public:
  struct Entry {
    model::ShardKey key;
    std::uint64_t size = 0;
    std::vector<Owner> owners;
  };

  void add_manifest(const model::Manifest& m, const Owner& owner) {
    for (const auto& chunk : m.chunk_list()) {
      const model::ShardKey key{m.algorithm, chunk.hash};
      // The index stored is the slot the push below fills, so the two must stay paired. The first
      // two distinct keys get 0 and 1; a repeat of the first finds 0 and adds no entry, keeping
      // the size first recorded.
      auto [it, fresh] = at_.try_emplace(key, entries_.size());
      if (fresh) entries_.push_back(Entry{key, stored_size(m, chunk), {}});
      auto& owners = entries_[it->second].owners;
      if (owners.empty() || owners.back() != owner) owners.push_back(owner);
    }
  }
  const std::vector<Entry>& entries() const { return entries_; }
  // What `ensure_stored` is asked, one (key, size) per entry in the map's order.
  std::vector<std::pair<model::ShardKey, std::uint64_t>> asks() const {
    std::vector<std::pair<model::ShardKey, std::uint64_t>> out;
    out.reserve(entries_.size());
    for (const auto& e : entries_) out.emplace_back(e.key, e.size);
    return out;
  }

 private:
  std::unordered_map<model::ShardKey, std::size_t, model::ShardKeyHash> at_;
  std::vector<Entry> entries_;
};

// Error type for the stream in `check_all`: `ensure_stored` reports trouble as a ChunkCheck, so
// `next->value()` there needs no error branch.
struct NeverFails {};

// `Engine::ensure_stored` over every (key, size), at most 8 in flight; the answers in that order.
asio::awaitable<std::vector<ChunkCheck>> check_all(std::shared_ptr<Engine> engine, asio::any_io_executor ex,
                                                   std::vector<std::pair<model::ShardKey, std::uint64_t>> asks,
                                                   bool repair) {
  std::vector<ChunkCheck> out;
  if (asks.empty()) co_return out;
  out.reserve(asks.size());
  auto shared = std::make_shared<const std::vector<std::pair<model::ShardKey, std::uint64_t>>>(std::move(asks));
  using Stream = runtime::OrderedStream<ChunkCheck, NeverFails>;
  Stream::Make make = [engine, shared, repair](std::size_t i) -> asio::awaitable<Stream::Result> {
    const auto& [key, size] = (*shared)[i];
    auto answer = co_await engine->ensure_stored(key, size, repair);
    co_return answer;
  };
  Stream stream(std::move(ex), shared->size(), checks_in_flight, std::move(make));
  for (;;) {
    auto next = co_await stream.next();
    if (!next) break;
    out.push_back(next->value());
  }
  co_return out;
}

}  // namespace

// Asks the store first, then looks for a local copy in memory and on disk, and uploads only when
// `repair` is set. With a usable copy here, a chunk the store lacks is Missing without repair, and
// Resent or Lost with it.
asio::awaitable<ChunkCheck> Engine::ensure_stored(model::ShardKey key, std::uint64_t size, bool repair) {
  auto held = co_await storage::stored_at_size(s_->store_, key, size);
  // A question that failed says nothing about the chunk, so an unreachable store yields Unchecked
  // and does not mark files as lost.
  if (!held) {
    spdlog::warn("could not ask the store about a chunk key={} error={}", key.text(), held.error().text());
    co_return ChunkCheck::Unchecked;
  }
  if (*held) co_return ChunkCheck::Present;
  if (!s_->cache_) co_return ChunkCheck::Lost;

  // A memory copy is trusted only when its bytes still hash to the key; the disk tier checks its
  // own reads (and evicts a damaged copy).
  std::optional<storage::SharedBytes> copy = s_->cache_->l1_get(key);
  if (copy && !(*copy && key.verifies(**copy))) copy.reset();
  if (!copy) {
    auto on_disk = co_await s_->cache_->l2_get(key);
    copy = std::move(on_disk);
  }
  if (!copy || !*copy) co_return ChunkCheck::Lost;
  if ((*copy)->size() != size) co_return ChunkCheck::Lost;
  if (!repair) co_return ChunkCheck::Missing;

  auto put = co_await s_->store_->put(key, *copy);
  if (put) {
    // The upload's own success is not enough: Resent needs the store to confirm the chunk, and an
    // error here ends in Lost just as a no does.
    auto whole = co_await storage::stored_whole(s_->store_, key, size);
    if (whole && *whole) {
      spdlog::warn("a chunk the store had lost was sent again from this Mac event=chunk_resent key={}", key.text());
      co_return ChunkCheck::Resent;
    }
  }
  spdlog::error("a chunk the store lost could not be sent again event=chunk_lost key={}", key.text());
  co_return ChunkCheck::Lost;
}

// Returns nothing only for a check that passed with no damage. Even repaired pages stall the
// store, after which `try_checkpoint` refuses with MetaStalled.
std::optional<std::string> Engine::note_integrity(const meta::StoreResult<bool>& integrity) {
  std::string text;
  if (integrity) {
    if (*integrity) return std::nullopt;
    text = "damaged pages were found and repaired";
  } else {
    text = integrity.error().text();
    spdlog::error("the metadata store failed its integrity check event=metadata_damaged error={}", text);
  }
  if (s_->health_.stall("the metadata store needs reopening: " + text)) {
    spdlog::error("the metadata store was repaired or damaged; a restart reopens it event=metadata_stalled");
  }
  return text;
}

asio::awaitable<EngineResult<Verified>> Engine::verify(bool repair) {
  // Runs first, so a store already stalled ends the call before any chunk is asked about; that
  // includes one stalled by an earlier `verify` that found damage.
  if (auto proof = try_checkpoint(); !proof) co_return std::unexpected(std::move(proof.error()));
  Verified report;
  {
    auto integrity = s_->with_meta_mut([](meta::MetaStore& store) { return store.check_integrity(); });
    report.metadata = note_integrity(integrity);
  }

  ChunkMap<meta::NodeId> map;
  // Only keys, sizes and ids are gathered under the lock; the slow questions to the store come
  // after it is released.
  report.files = s_->with_meta([&](const meta::MetaStore& store) {
    std::uint64_t files = 0;
    for (const meta::Node& n : store.tree().nodes()) {
      if (!n.kind.is_file()) continue;
      const meta::Content* c = n.content();
      // Content not yet durable is not expected at the origin, so its file is left out and not
      // counted in `files`.
      if (!c || c->state != model::WriteState::ContentDurable) continue;
      ++files;
      map.add_manifest(c->version.manifest, n.id);
    }
    return files;
  });
  const auto& entries = map.entries();
  // Distinct keys, not references: two files with chunks X, Y and Y, Z give files 2 and chunks 3.
  report.chunks = entries.size();

  auto asks = map.asks();
  auto self = shared_from_this();
  auto answers = co_await check_all(std::move(self), s_->executor_, std::move(asks), repair);

  std::vector<meta::NodeId> lost;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    switch (answers[i]) {
      case ChunkCheck::Present:
        break;
      case ChunkCheck::Missing:
        ++report.missing;
        break;
      case ChunkCheck::Resent:
        // `missing` counts every chunk the store was found to lack, resent or not: one Resent and
        // one Lost give missing 2 and repaired 1.
        ++report.missing;
        ++report.repaired;
        break;
      case ChunkCheck::Lost:
        ++report.missing;
        spdlog::error("a chunk is gone from the store and this Mac has no copy event=chunk_lost files={}",
                      entries[i].owners.size());
        lost.insert(lost.end(), entries[i].owners.begin(), entries[i].owners.end());
        break;
      case ChunkCheck::Unchecked:
        ++report.unchecked;
        break;
    }
  }
  // A file with two lost chunks was appended twice, and `unique` drops only equal neighbours, so
  // the sort must come first.
  std::sort(lost.begin(), lost.end());
  lost.erase(std::unique(lost.begin(), lost.end()), lost.end());
  report.lost = std::move(lost);
  spdlog::info("verified files={} chunks={} missing={} repaired={} unchecked={} lost={}", report.files,
               report.chunks, report.missing, report.repaired, report.unchecked, report.lost.size());
  co_return report;
}

// Asks without repair, so nothing is uploaded. Only Lost puts a version in the result; Missing and
// Unchecked leave it out, so a version's absence is not proof that the store holds its chunks.
asio::awaitable<std::set<meta::VersionId>> Engine::not_stored(
    std::vector<std::pair<meta::VersionId, model::Manifest>> versions) {
  ChunkMap<meta::VersionId> map;
  for (const auto& [version, manifest] : versions) map.add_manifest(manifest, version);
  const auto& entries = map.entries();
  auto asks = map.asks();
  auto self = shared_from_this();
  auto answers = co_await check_all(std::move(self), s_->executor_, std::move(asks), false);
  std::set<meta::VersionId> out;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (answers[i] == ChunkCheck::Lost) out.insert(entries[i].owners.begin(), entries[i].owners.end());
  }
  co_return out;
}

// Stricter than `not_stored`: a store error counts as not held, and a copy on this Mac does not
// help. It stops at the first chunk that fails; a manifest with no chunks gives true.
asio::awaitable<bool> Engine::held_at_origin(model::Manifest manifest) {
  std::unordered_set<model::ShardKey, model::ShardKeyHash> seen;
  for (const auto& chunk : manifest.chunk_list()) {
    const model::ShardKey key{manifest.algorithm, chunk.hash};
    if (!seen.insert(key).second) continue;
    auto whole = co_await storage::stored_whole(s_->store_, key, stored_size(manifest, chunk));
    if (!whole || !*whole) co_return false;
  }
  co_return true;
}

}  // namespace vorn::engine
