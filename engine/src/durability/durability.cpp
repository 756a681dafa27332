// The engine's side of durability: finalize under the node's finalize gate, releasing parked
// writes, new drive keys, the network coming and going, and reading a recorded version.
#include <spdlog/spdlog.h>

#include <limits>

#include "engine/state.h"
#include "vorn/engine/engine.h"

namespace vorn::engine {

namespace asio = boost::asio;

namespace {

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

}  // namespace

asio::awaitable<EngineResult<void>> Engine::finalize(meta::NodeId node) {
  Counted counted(s_->finalizing_);
  if (!s_->finalizer_)
    co_return std::unexpected(EngineError{EngineError::Unsupported{"finalizing is not available here"}});
  // Keeps the engine alive across the waits, whoever called.
  auto self = shared_from_this();
  Gate gate = s_->staging_->finalize_gate(node);
  auto held = co_await gate->lock();
  auto done = co_await s_->finalizer_->finalize(self, node);
  held.unlock();
  if (!done) co_return done;
  // A store that took this file is likely to take the ones set aside for passing failures.
  if (auto n = s_->staging_->unpark_transient(); n != 0) {
    spdlog::info("the store answers again; retrying parked writes count={}", n);
  }
  co_return done;
}

std::vector<std::pair<meta::NodeId, Parked>> Engine::parked() const { return s_->staging_->parked(); }

std::uint64_t Engine::unpark(const std::optional<meta::NodeId>& node) {
  std::uint64_t n = s_->staging_->unpark(node);
  if (n != 0) {
    spdlog::info("retrying parked writes count={}", n);
    if (node) note_state(*node);
    for (const auto& id : s_->staging_->dirty()) {
      if (!node || id != *node) note_state(id);
    }
  }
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
  if (!s_->keys_->set(std::move(state))) return false;
  const std::uint64_t waited = s_->staging_->retry_now();
  const std::uint64_t parked = unpark(std::nullopt);
  const std::uint64_t total = waited > std::numeric_limits<std::uint64_t>::max() - parked
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : waited + parked;
  if (total != 0) spdlog::info("this drive's keys arrived: finishing what waited for them count={}", total);
  nudge();
  return true;
}

void Engine::set_network(bool up) {
  s_->network_down_.store(!up, std::memory_order_relaxed);
  if (!up) return;
  if (s_->sync_) s_->sync_->nudge();
  if (auto node = s_->staging_->probe_transient(s_->config_.park_after)) {
    spdlog::info("the network is back: trying a set-aside upload now id={}", node->text());
  }
}

bool Engine::quiet() const {
  if (!s_->staging_->dirty().empty()) return false;
  if (!s_->sync_) return true;
  return s_->with_meta([](const meta::MetaStore& m) { return m.pending().empty(); });
}

asio::awaitable<EngineResult<Bytes>> Engine::read_version(meta::NodeId file, meta::VersionId version,
                                                          std::uint64_t offset, std::uint64_t len) {
  auto entry = s_->with_meta([&](const meta::MetaStore& m) { return m.version(file, version); });
  if (!entry) co_return std::unexpected(EngineError::from_store(std::move(entry.error())));
  model::Manifest manifest = std::move(entry->version.manifest);
  const std::uint64_t start = std::min(offset, manifest.len);
  const std::uint64_t room = manifest.len - start;
  const std::uint64_t end = start + std::min(len, room);
  if (start == end) co_return Bytes{};
  auto bytes = co_await read_manifest(std::move(manifest), start, end);
  if (!bytes) co_return std::unexpected(EngineError{EngineError::Read{std::move(bytes.error())}});
  co_return std::move(*bytes);
}

}  // namespace vorn::engine
