// Releasing parked writes, new drive keys, and reading a recorded version.
#include <spdlog/spdlog.h>

#include <limits>

#include "engine/state.h"
#include "vorn/engine/engine.h"

namespace vorn::engine {

namespace asio = boost::asio;

std::vector<std::pair<meta::NodeId, Parked>> Engine::parked() const { return s_->staging_->parked(); }

// Returns how many writes were released, plus the sync client's records when no node is given.
std::uint64_t Engine::unpark(const std::optional<meta::NodeId>& node) {
  std::uint64_t n = s_->staging_->unpark(node);
  if (n != 0) {
    spdlog::info("retrying parked writes count={}", n);
    if (node) note_state(*node);
    for (const auto& id : s_->staging_->dirty()) {
      // The named node was already noted above, so it is skipped here.
      if (!node || id != *node) note_state(id);
    }
  }
  // Sync records are released only when everything is. The nudge follows even if there were none.
  if (!node && s_->sync_) {
    if (auto records = s_->sync_->unpark_all(); records != 0) {
      spdlog::info("retrying parked sync records count={}", records);
      n += records;
    }
    s_->sync_->nudge();
  }
  return n;
}

bool Engine::apply_keys(Keys::State state) {
  // The keys go in before anything is retried, because `finalize` asks for a sealer first and
  // would fail again without one. When `set` answers false, nothing is retried.
  if (!s_->keys_->set(std::move(state))) return false;
  const std::uint64_t waited = s_->staging_->retry_now();
  const std::uint64_t parked = unpark(std::nullopt);
  // The sum saturates at the maximum instead of wrapping.
  const std::uint64_t total = waited > std::numeric_limits<std::uint64_t>::max() - parked
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : waited + parked;
  if (total != 0) spdlog::info("this drive's keys arrived: finishing what waited for them count={}", total);
  nudge();
  return true;
}

asio::awaitable<EngineResult<Bytes>> Engine::read_version(meta::NodeId file, meta::VersionId version,
                                                          std::uint64_t offset, std::uint64_t len) {
  auto entry = s_->with_meta([&](const meta::MetaStore& m) { return m.version(file, version); });
  if (!entry) co_return std::unexpected(EngineError::from_store(std::move(entry.error())));
  model::Manifest manifest = std::move(entry->version.manifest);
  // The range is clamped to the version's length. For a length of 100, offset 90 and len 50 read
  // 90 to 100, and offset 200 gives an empty answer. Limiting `len` to the remaining room first
  // means the addition can't overflow.
  const std::uint64_t start = std::min(offset, manifest.len);
  const std::uint64_t room = manifest.len - start;
  const std::uint64_t end = start + std::min(len, room);
  if (start == end) co_return Bytes{};
  auto bytes = co_await read_manifest(std::move(manifest), start, end);
  if (!bytes) co_return std::unexpected(EngineError{EngineError::Read{std::move(bytes.error())}});
  co_return std::move(*bytes);
}

}  // namespace vorn::engine
