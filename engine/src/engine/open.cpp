// Opening the engine: its parts built in a fixed order, and a failure dropping what was built.
#include "engine/state.h"
#include "vorn/engine/engine.h"

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <boost/asio/this_coro.hpp>
#include <system_error>

#include "vorn/base/check.h"
#include "vorn/model/checks.h"
#include "vorn/storage/cache/cache.h"

namespace vorn::engine {

namespace asio = boost::asio;

Engine::State::State(Engine& self, EngineConfig config, EngineHost host)
    : self_(self),
      config_(std::move(config)),
      clock_(host.clock ? std::move(host.clock) : runtime::real_clock()),
      executor_(std::move(host.executor)),
      blocking_(host.blocking),
      disk_(host.fs ? std::move(host.fs) : platform::posix_fs()),
      meta_vfs_(std::move(host.meta_vfs)),
      now_ms_(host.now_ms ? std::move(host.now_ms) : std::function<std::uint64_t()>(model::shared::now_ms)),
      chunker_(model::FixedChunker::make(config_.chunk_size)),
      paused_(config_.paused) {}

Engine::Engine(Private, EngineConfig config, EngineHost host)
    : s_(std::make_unique<State>(*this, std::move(config), std::move(host))) {}

Engine::~Engine() {
  // Only signals: the destructor may run on a task's own thread, after that task's last lock of
  // its weak reference, so waiting here could wait for itself.
  for (auto& slot : s_->slots_) {
    std::lock_guard lock(slot.mutex);
    if (slot.handle) slot.handle->cancel();
  }
}

// The steps of open, each of which may fail; what they built lives on the engine under
// construction, so a failure drops it in one place.
struct Opening {
  static asio::awaitable<EngineResult<std::shared_ptr<Engine>>> run(EngineConfig config, storage::SharedStore inner,
                                                                    EngineHost host);
  // Steps 3 to 17; the ids of the staged files found.
  static asio::awaitable<EngineResult<std::vector<meta::NodeId>>> build(Engine& e, storage::SharedStore inner,
                                                                        SyncStarter start_sync,
                                                                        std::shared_ptr<std::weak_ptr<Engine>> cell,
                                                                        std::shared_ptr<std::atomic<bool>> filled);
};

namespace {

// The settings database's failure, in its own words.
template <class E>
EngineError local_error(const E& e) {
  return EngineError::io_other(e.text());
}

}  // namespace

asio::awaitable<EngineResult<std::vector<meta::NodeId>>> Opening::build(Engine& e, storage::SharedStore inner,
                                                                        SyncStarter start_sync,
                                                                        std::shared_ptr<std::weak_ptr<Engine>> cell,
                                                                        std::shared_ptr<std::atomic<bool>> filled) {
  const EngineConfig& c = e.s_->config_;
  const bool with_sync = c.sync.has_value();

  // 3. The metadata store; a device id is minted only for a drive that syncs.
  meta::OpenSettings settings;
  settings.now_ms = e.s_->now_ms_;
  settings.vfs = e.s_->meta_vfs_;
  auto store = meta::MetaStore::open_inner(c.root / "meta.db", with_sync, settings);
  if (!store) co_return std::unexpected(EngineError{EngineError::Meta{std::move(store.error())}});

  // 4. A long log is compacted; a failure is no reason not to open.
  if (store->device()) {
    auto compacted = store->compact_if_long(10000);
    if (!compacted) {
      spdlog::warn("metadata log not compacted error={}", compacted.error().text());
    } else if (*compacted) {
      spdlog::info("metadata log compacted dropped={} remaining={}", (*compacted)->dropped, (*compacted)->remaining);
    }
  }

  // 5. Durability per commit, and the local time that conflict names show.
  store->set_relaxed(!c.durable_commits);
  store->set_utc_offset([](std::uint64_t at_ms) { return local_utc_offset(at_ms); });

  // 6. The lock, the feeds and the once-cell (the staged predicate's weak reference).
  e.s_->meta_ = std::make_shared<MetaCell>(std::move(*store));
  e.s_->changes_ = std::make_shared<ChangeLog>(e.s_->clock_);
  e.s_->states_ = std::make_shared<StateLog>(e.s_->clock_);

  // 7. The sync client, told which nodes are still being uploaded from here (those with a staged
  // copy), with a signal that never fires: nudges, the server's news and the backstop wake it.
  if (with_sync) {
    sync::SyncConfig sc = *c.sync;
    sc.paused = c.paused;
    sc.uploading = std::make_shared<std::function<bool(const meta::NodeId&)>>(
        [cell, filled](const meta::NodeId& node) {
          if (!filled->load(std::memory_order_acquire)) return true;
          auto strong = cell->lock();
          if (!strong) return false;
          return strong->s_->staging_->get(node) != nullptr;
        });
    e.s_->uploading_predicate_ = sc.uploading;
    if (!start_sync) {
      co_return std::unexpected(EngineError{EngineError::Sync{sync::SyncError::config("no sync client here")}});
    }
    auto started = co_await start_sync(e.s_->meta_, std::move(sc), std::make_shared<sync::NullSignal>());
    if (!started) co_return std::unexpected(EngineError{EngineError::Sync{std::move(started.error())}});
    e.s_->sync_ = std::move(*started);
    e.s_->sync_->observe(e.s_->changes_);
  }

  // 8. Staging, with the files it found.
  auto staging = Staging::open(c.root / "staging", e.s_->clock_, e.s_->disk_);
  if (!staging) co_return std::unexpected(std::move(staging.error()));
  e.s_->staging_ = std::move(staging->staging);
  e.s_->staging_->set_reserve(c.local_reserve);
  std::vector<meta::NodeId> found = std::move(staging->found);

  // 9. The settings database and the Keep Downloaded roots.
  auto local = LocalState::open(c.root / "local.db");
  if (!local) co_return std::unexpected(local_error(local.error()));
  auto roots = local->pins();
  if (!roots) co_return std::unexpected(local_error(roots.error()));
  e.s_->pins_ = std::make_shared<Pins>(std::move(*roots));

  // 10. Any change wakes the pinner while something is kept downloaded.
  e.s_->changes_->subscribe([pins = e.s_->pins_, wake = e.s_->pins_changed_](const Change&) {
    if (pins->any()) wake->notify_one();
  });

  // 11. The bandwidth limits as last set; a missing setting is no limit.
  auto up = local->setting_u64(max_upload_bps_key);
  if (!up) co_return std::unexpected(local_error(up.error()));
  auto down = local->setting_u64(max_download_bps_key);
  if (!down) co_return std::unexpected(local_error(down.error()));
  e.s_->local_.emplace(std::move(*local));
  e.s_->limits_ = std::make_shared<storage::Limits>(up->value_or(0), down->value_or(0), e.s_->clock_);

  // 12. Throttled, then metered, over the inner store.
  auto throttled = std::make_shared<storage::ThrottledStore>(std::move(inner), e.s_->limits_);
  auto metered = std::make_shared<storage::MeteredStore>(throttled);
  e.s_->counters_ = metered->counters();

  // 13. The chunk cache on top, when configured.
  if (c.cache) {
    auto cache = storage::Cache::open(*c.cache, *e.s_->blocking_, e.s_->clock_, storage::system_space(), e.s_->disk_);
    if (!cache) co_return std::unexpected(EngineError::io(cache.error()));
    e.s_->cache_ = std::move(*cache);
    e.s_->store_ = std::make_shared<storage::CachedStore>(metered, e.s_->cache_);
  } else {
    e.s_->store_ = metered;
  }

  // 14. The local Trash; 15. the local-only rules; 16. the import journal.
  auto trash = LocalTrash::open(c.trash_dir, e.s_->disk_);
  if (!trash) co_return std::unexpected(std::move(trash.error()));
  e.s_->trash_.emplace(std::move(*trash));
  if (c.local_only) {
    auto lo = LocalOnly::open(*c.local_only, e.s_->disk_);
    if (!lo) co_return std::unexpected(std::move(lo.error()));
    e.s_->local_only_ = std::move(*lo);
  }
  auto imports = ImportJournal::open(c.root / "imports", e.s_->disk_);
  if (!imports) co_return std::unexpected(std::move(imports.error()));
  e.s_->imports_ = std::move(*imports);

  // 17. The rest, none of which can fail.
  e.s_->allowance_ = std::make_shared<Allowance>(c.default_capacity);
  e.s_->keys_ = c.keys ? c.keys : Keys::plain();
  e.s_->remote_checkpoint_ = e.s_->clock_->now();
  e.s_->sent_ = std::make_shared<SentKeys>(e.s_->clock_);

  co_return found;
}

asio::awaitable<EngineResult<std::shared_ptr<Engine>>> Opening::run(EngineConfig config, storage::SharedStore inner,
                                                                    EngineHost host) {
  // 1. The configuration's own refusals, before anything touches the disk.
  if (auto refused = config.check()) co_return std::unexpected(std::move(*refused));
  if (!host.executor) host.executor = co_await asio::this_coro::executor;
  VORN_CHECK(host.blocking != nullptr, "an engine needs a blocking pool");

  // 2. The root, then its permission bits (a failure there is not one of open's).
  {
    std::error_code ec;
    std::filesystem::create_directories(config.root, ec);
    if (ec) co_return std::unexpected(EngineError::io(ec));
    ::chmod(config.root.c_str(), 0700);
  }

  auto start_sync = std::move(host.start_sync);
  auto engine = std::make_shared<Engine>(Engine::Private{}, std::move(config), std::move(host));
  Engine& e = *engine;
  const EngineConfig& c = e.s_->config_;
  auto cell = std::make_shared<std::weak_ptr<Engine>>();
  auto filled = std::make_shared<std::atomic<bool>>(false);

  auto built = co_await build(e, std::move(inner), std::move(start_sync), cell, filled);
  if (!built) {
    // Whatever failed drops the engine; a started sync client is stopped first.
    if (e.s_->sync_) co_await e.s_->sync_->stop();
    co_return std::unexpected(std::move(built.error()));
  }
  std::vector<meta::NodeId> found = std::move(*built);

  // 18, 19. Staged files found at start: their sparse sources, and one attempt for parked ones.
  e.find_sparse_sources(found);
  if (!found.empty()) {
    spdlog::info("recovering staged writes in the background count={}", found.size());
    if (auto n = e.s_->staging_->grant_one_attempt(c.park_after); n != 0) {
      spdlog::info("parked writes get one attempt on start count={}", n);
    }
  }

  // 20. The rules as the root .gitignore has them now.
  if (e.s_->local_only_) co_await e.refresh_local_rules();

  // 21. From here the sync client's predicate asks staging.
  *cell = engine;
  filled->store(true, std::memory_order_release);

  // 22, 23. The Trash's moves cut short, then the background tasks and, when imports are
  // pending, their resumption.
  e.recover_trash();
  e.s_->start_tasks();
  if (!e.s_->imports_->is_empty()) {
    e.s_->set_slot(Slot::Importer, runtime::spawn_task(e.s_->executor_, Engine::State::resume_imports(engine),
                                                       "importer"));
  }
  co_return engine;
}

asio::awaitable<EngineResult<std::shared_ptr<Engine>>> Engine::open(EngineConfig config, storage::SharedStore store,
                                                                    EngineHost host) {
  return Opening::run(std::move(config), std::move(store), std::move(host));
}

}  // namespace vorn::engine
