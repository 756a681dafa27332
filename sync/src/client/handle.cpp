// The handle the engine holds, and how it makes a client.
#include <boost/asio/this_coro.hpp>

#include "client/cycle.h"
#include "client/inner.h"
#include "vorn/runtime/log.h"
#include "vorn/runtime/runtime.h"
#include "vorn/storage/credentials/server.h"

namespace vorn::sync {

namespace {

namespace asio = boost::asio;

// Builds a sync client and wraps it in the `Syncer` the engine calls. `with_signal` checks the
// configuration and the store first, then makes the HTTP client and the shared `Inner`, and spawns
// the cycle task last, so a refusal leaves nothing running. The handle talks to that task through
// `Inner`'s atomics and its `wake` notification, and ends it through the shared stop event.
spdlog::logger& log() {
  static spdlog::logger& l = runtime::log::target("sync::client");
  return l;
}

// Shares `inner_` and `stopped_` with the cycle task, so both outlive the handle if the task is
// still winding down.
class Handle final : public Syncer {
 public:
  Handle(std::shared_ptr<client::Inner> inner, std::shared_ptr<runtime::Event> stopped, runtime::TaskHandle task)
      : inner_(std::move(inner)), stopped_(std::move(stopped)), task_(std::move(task)) {}
  // Dropped without `stop`: the cycle task is aborted without waiting, and the listener ends as
  // the stop flag goes up.
  ~Handle() override {
    std::lock_guard lock(task_mutex_);
    // Empty once `stop` has taken the task out; then only the event is set.
    if (task_) task_->cancel();
    stopped_->set();
  }

  void observe(std::shared_ptr<ChangeObserver> observer) override { inner_->observe(std::move(observer)); }
  void nudge() override { inner_->wake.notify_one(); }
  void pause(bool paused) override {
    // Stored before the wake, so the loop finds the pause already cleared. Setting it does not
    // interrupt a running cycle, as the flag is read only before one starts.
    inner_->paused.store(paused);
    if (!paused) inner_->wake.notify_one();
  }
  std::uint64_t retry_held() override {
    const std::uint64_t n = inner_->offer_held();
    // With nothing held there is no wake, so repeated calls cost no cycles.
    if (n != 0) {
      log().info("offering the changes held for space again count={}", n);
      inner_->wake.notify_one();
    }
    return n;
  }
  std::uint64_t unpark_all() override {
    const std::uint64_t n = inner_->unpark_all();
    if (n != 0) inner_->wake.notify_one();
    return n;
  }
  void note_conflict() override { inner_->counters().conflicts.fetch_add(1); }
  SyncerStats stats() const override {
    // These three come from one call, while the counters below are loaded one by one; a cycle
    // running meanwhile can make the figures differ slightly from each other.
    const auto [pending, held, cursor] = inner_->outbox_counts();
    const client::Counters& c = inner_->counters();
    SyncerStats s;
    s.sent = c.sent.load();
    s.duplicates = c.duplicates.load();
    s.refused = c.refused.load();
    s.dropped = c.dropped.load();
    s.parked = c.parked.load();
    s.echoes = c.echoes.load();
    s.remote_applied = c.remote_applied.load();
    s.rebases = c.rebases.load();
    s.conflicts = c.conflicts.load();
    s.signals = c.signals.load();
    s.backstop = c.backstop.load();
    s.backstop_caught = c.backstop_caught.load();
    s.errors = c.errors.load();
    s.pushes = c.pushes.load();
    s.pages = c.pages.load();
    s.heads = c.heads.load();
    s.waits = c.waits.load();
    s.held = held;
    s.cursor = cursor;
    s.pending = pending;
    s.paused = inner_->paused.load();
    s.unreachable_since_ms = unreachable_since_ms();
    return s;
  }
  Stuck stuck() const override { return inner_->stuck(); }
  std::optional<bool> server_supports(std::string_view feature) const override { return inner_->supports(feature); }
  std::optional<std::uint64_t> unreachable_since_ms() const override {
    // Loaded once, so the test and the returned value agree even if a cycle changes the mark in
    // between.
    const std::uint64_t ms = inner_->unreachable_since_ms.load();
    if (ms == 0) return std::nullopt;
    return ms;
  }
  asio::awaitable<void> stop() override {
    std::optional<runtime::TaskHandle> task;
    {
      std::lock_guard lock(task_mutex_);
      // Taken out under the mutex but joined outside it, so the lock is not held across the wait.
      // A second caller finds it empty and returns at once, even while the first is still waiting.
      task = std::exchange(task_, std::nullopt);
    }
    if (!task) co_return;
    // Must precede the join, since the cycle task ends only on this event.
    stopped_->set();
    co_await task->join();
  }
  // Needs no cycle task, so it works after `stop`. It waits for a cycle in progress, ignores the
  // pause, and leaves the error count and the reachability mark alone.
  asio::awaitable<std::expected<std::uint64_t, SyncError>> last_cycle() override { co_return co_await inner_->cycle(); }

  client::Inner& inner() { return *inner_; }

 private:
  std::shared_ptr<client::Inner> inner_;
  std::shared_ptr<runtime::Event> stopped_;
  mutable std::mutex task_mutex_;  // "task"
  std::optional<runtime::TaskHandle> task_;
};

}  // namespace

asio::awaitable<std::expected<std::shared_ptr<Syncer>, SyncError>> Syncer::with_signal(
    std::shared_ptr<engine::MetaCell> store, SyncConfig config, std::shared_ptr<ChangeSignal> signal) {
  // The bearer (the device token, else the device id) goes with every request: never over plain
  // http to another machine.
  if (auto ok = storage::check_bearer_url(config.server, "the sync server"); !ok)
    co_return std::unexpected(SyncError::config(ok.error().text()));
  {
    // Released at the end of this block, before `store` is moved into `Inner`.
    std::shared_lock lock(store->mutex);
    if (!store->store.device()) co_return std::unexpected(SyncError::not_synced());
  }
  const auto ex = co_await asio::this_coro::executor;
  net::Settings settings;
  settings.connect_timeout = std::chrono::seconds(10);
  settings.header_timeout = std::chrono::seconds(40);
  settings.body_timeout = std::chrono::seconds(30);
  settings.clock = config.clock;
  auto http = net::Client::make(ex, settings);
  // The second attempt uses default settings, without the time-outs and clock set above; if it
  // fails too, its text is returned as a `Config` error.
  if (!http) http = net::Client::make(ex, net::Settings{});
  if (!http) co_return std::unexpected(SyncError::config(http.error().text()));
  auto inner = std::make_shared<client::Inner>(std::move(config), std::move(store), std::move(*http), std::move(signal));
  auto stopped = std::make_shared<runtime::Event>();
  // The task gets its own copies of both pointers, so moving the originals into the handle
  // afterwards is fine.
  auto task = runtime::spawn_task(ex, cycle::run(inner, stopped), "sync cycle");
  co_return std::shared_ptr<Syncer>(std::make_shared<Handle>(std::move(inner), std::move(stopped), std::move(task)));
}

}  // namespace vorn::sync
