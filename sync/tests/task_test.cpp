// The cycle task and the held-request listener on a driven clock, against the in-process sync
// server: what wakes a cycle, back-off and its reset, reachability, divergence and the listener's
// news.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "client/cycle.h"
#include "client/inner.h"
#include "vorn/sync/syncer.h"
#include "vorn/sync/testing/client.h"
#include "vorn/sync/testing/eventually.h"
#include "vorn/sync/testing/server.h"

namespace vorn::sync {
namespace {

using namespace std::chrono_literals;
using meta::NodeId;
using testing::StandInServer;
using testing::eventually;

class Task : public ::testing::Test {
 protected:
  std::shared_ptr<Syncer> start(std::function<void(SyncConfig&)> configure = nullptr) {
    auto s = meta::MetaStore::open_inner(dir_ / "meta.db", true);
    EXPECT_TRUE(s);
    cell_ = std::make_shared<engine::MetaCell>(std::move(*s));
    SyncConfig c = SyncConfig::make(server_.url());
    c.clock = clock_;
    c.listen = false;
    if (configure) configure(c);
    auto h = rt_.block_on(Syncer::with_signal(cell_, std::move(c), std::make_shared<NullSignal>()));
    EXPECT_TRUE(h) << h.error().text();
    syncer_ = *h;
    return syncer_;
  }
  void TearDown() override {
    if (syncer_) rt_.block_on(syncer_->stop());
  }
  // The task waits for its next source once nothing but timers would wake it.
  bool waits_until(runtime::Clock::Instant at) {
    return eventually([&] { return clock_->next_deadline() == at; });
  }

  StandInServer server_;
  std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>();
  runtime::Runtime rt_{{.threads = 2, .blocking_threads = 1}};
  vorn::testing::TempDir dir_;
  std::shared_ptr<engine::MetaCell> cell_;
  std::shared_ptr<Syncer> syncer_;
};

TEST_F(Task, ANudgeTheBackstopAndAResumeEachRunOneCycle) {
  auto s = start();
  const auto t0 = clock_->now();
  // The first cycle at start pulls twice (reconciling first), even with nothing to push.
  ASSERT_TRUE(eventually([&] { return s->stats().heads == 2; }));
  ASSERT_TRUE(waits_until(t0 + 30s));
  {
    std::unique_lock lock(cell_->mutex);
    ASSERT_TRUE(cell_->store.mkdir(NodeId::ROOT, "a"));
  }
  s->nudge();
  ASSERT_TRUE(eventually([&] { return s->stats().sent == 1 && s->stats().pending == 0; }));
  EXPECT_EQ(server_.head(), 1u);
  // The backstop comes one period after start and counts itself.
  clock_->advance(30s);
  ASSERT_TRUE(eventually([&] { return s->stats().backstop == 1; }));
  ASSERT_TRUE(waits_until(t0 + 60s));
  // Paused: a backstop tick runs nothing and counts nothing, and is not made up afterwards.
  s->pause(true);
  const std::uint64_t heads = s->stats().heads;
  clock_->advance(30s);
  ASSERT_TRUE(waits_until(t0 + 90s));
  EXPECT_EQ(s->stats().backstop, 1u);
  EXPECT_EQ(s->stats().heads, heads);
  // Resuming asks for one cycle.
  s->pause(false);
  ASSERT_TRUE(eventually([&] { return s->stats().heads == heads + 1; }));
  EXPECT_EQ(s->stats().errors, 0u);
}

TEST_F(Task, NudgesDuringACycleMakeOneMoreCycle) {
  auto s = start();
  const auto t0 = clock_->now();
  ASSERT_TRUE(eventually([&] { return server_.count("head") == 2; }));
  ASSERT_TRUE(waits_until(t0 + 30s));
  // The next head is slow, so the cycle is still under way when the nudges come.
  server_.script("head", {.status = 0, .delay_ms = 300});
  s->nudge();
  ASSERT_TRUE(eventually([&] { return server_.count("head") == 3; }));
  s->nudge();
  s->nudge();
  // With nothing to push a cycle is one pull: one head each.
  ASSERT_TRUE(eventually([&] { return server_.count("head") == 4; }));
  ASSERT_TRUE(waits_until(t0 + 30s));
  EXPECT_EQ(s->stats().heads, 4u);
  EXPECT_EQ(server_.count("head"), 4u);
}

TEST_F(Task, FailuresBackOffDoublingAndASuccessEndsTheSpell) {
  auto s = start();
  ASSERT_TRUE(eventually([&] { return s->stats().heads == 2; }));
  const auto t0 = clock_->now();
  ASSERT_TRUE(waits_until(t0 + 30s));
  // Three pushes the server fails with 503: it counts as unreachable from the first.
  {
    std::unique_lock lock(cell_->mutex);
    ASSERT_TRUE(cell_->store.mkdir(NodeId::ROOT, "a"));
  }
  for (int i = 0; i < 3; ++i) server_.script("push", {.status = 503, .body = "busy"});
  s->nudge();
  ASSERT_TRUE(eventually([&] { return s->stats().errors == 1; }));
  const std::uint64_t since = *s->unreachable_since_ms();
  EXPECT_GT(since, 0u);
  // The wall clock stands on a whole second: the waits are the bare steps, 2 s then 4 s.
  ASSERT_TRUE(waits_until(clock_->now() + 2s));
  clock_->advance(2s);
  ASSERT_TRUE(eventually([&] { return s->stats().errors == 2; }));
  ASSERT_TRUE(waits_until(clock_->now() + 4s));
  EXPECT_EQ(s->unreachable_since_ms(), since);  // the spell's start stays
  // A nudge cuts the wait short; the count of failures runs on (the next wait is 8 s).
  s->nudge();
  ASSERT_TRUE(eventually([&] { return s->stats().errors == 3; }));
  ASSERT_TRUE(waits_until(clock_->now() + 8s));
  clock_->advance(8s);
  ASSERT_TRUE(eventually([&] { return !s->unreachable_since_ms().has_value(); }));
  EXPECT_EQ(s->stats().errors, 3u);
  EXPECT_EQ(s->stats().pending, 0u);
  // After the success the next failure waits 2 s again; an error status of a head is no sign of
  // an unreachable server.
  server_.script("head", {.status = 404});
  s->nudge();
  ASSERT_TRUE(eventually([&] { return s->stats().errors == 4; }));
  ASSERT_TRUE(waits_until(clock_->now() + 2s));
  EXPECT_EQ(s->unreachable_since_ms(), std::nullopt);
}

TEST_F(Task, DivergenceIsReportedOnceAndOnlyWithACallback) {
  std::vector<std::string> told;
  std::mutex told_mutex;
  auto s = start([&](SyncConfig& c) {
    c.on_diverged = std::make_shared<std::function<void(std::string_view)>>([&](std::string_view text) {
      std::lock_guard lock(told_mutex);
      told.emplace_back(text);
    });
  });
  ASSERT_TRUE(eventually([&] { return s->stats().heads == 2; }));
  {
    std::unique_lock lock(cell_->mutex);
    ASSERT_TRUE(cell_->store.mkdir(NodeId::ROOT, "a"));
  }
  s->nudge();
  // `heads` rises as a head is sent: the cycle's last head must have reached the server before the
  // faults are scripted, or that head takes the first of them.
  ASSERT_TRUE(eventually([&] { return server_.count("head") == 4 && s->stats().cursor == 1; }));
  // The server's log lost the record this Mac read, twice in a row.
  for (int i = 0; i < 2; ++i) server_.script("head", {.status = 200, .body = R"({"gseq":0,"incarnation":"stand-in"})"});
  const std::uint64_t errors = s->stats().errors;
  s->nudge();
  ASSERT_TRUE(eventually([&] { return s->stats().errors == errors + 1; }));
  s->nudge();
  ASSERT_TRUE(eventually([&] { return s->stats().errors == errors + 2; }));
  std::lock_guard lock(told_mutex);
  EXPECT_EQ(told, (std::vector<std::string>{
                      "the server's log lost records this Mac holds: it can be trusted through 0, and this Mac has read to 1"}));
}

TEST_F(Task, TheReofferTimerOffersHeldRecordsAgainAndIsQuietWithNoneHeld) {
  auto s = start([](SyncConfig& c) { c.backstop = std::chrono::hours(1); });
  const auto t0 = clock_->now();
  ASSERT_TRUE(eventually([&] { return s->stats().heads == 2; }));
  {
    std::unique_lock lock(cell_->mutex);
    ASSERT_TRUE(cell_->store.mkdir(NodeId::ROOT, "a"));
  }
  server_.script("push", {.status = 409, .body = R"({"head":0,"reason":"full","code":"storage_full"})"});
  s->nudge();
  ASSERT_TRUE(eventually([&] { return s->stats().held == 1; }));
  ASSERT_TRUE(waits_until(t0 + 300s));
  clock_->advance(300s);
  ASSERT_TRUE(eventually([&] { return s->stats().pending == 0 && s->stats().sent == 1; }));
  // Nothing held: the next tick runs no cycle (the timer is simply set again).
  ASSERT_TRUE(waits_until(t0 + 600s));
  const std::uint64_t heads = s->stats().heads;
  clock_->advance(300s);
  ASSERT_TRUE(waits_until(t0 + 900s));
  EXPECT_EQ(s->stats().heads, heads);
}

TEST_F(Task, TheListenersNewsOfAnotherDeviceRunsASignalledCycle) {
  auto s = start([](SyncConfig& c) { c.listen = true; });
  ASSERT_TRUE(eventually([&] { return s->stats().heads == 2; }));
  // Once the head announced "wait", the listener holds a request; the server answers at once
  // with nothing new, so the listener rests out its second.
  clock_->advance(100ms);
  ASSERT_TRUE(eventually([&] { return s->stats().waits >= 1; }));
  const meta::DeviceId other = meta::DeviceId::make();
  server_.preload({meta::GlobalRecord{0, other, 1, meta::WalRecord{meta::WalRecord::CreateFolder{NodeId::make(), NodeId::ROOT, "theirs", 0}}}});
  clock_->advance(1s);
  ASSERT_TRUE(eventually([&] { return s->stats().signals == 1 && s->stats().cursor == 1; }));
  EXPECT_EQ(s->stats().remote_applied, 1u);
}

// The listener alone over a client's shared state, on a driven clock: what it tells the cycle task
// (`news`) and how long it rests after each answer.
class Listener : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = meta::MetaStore::open_inner(dir_ / "meta.db", true);
    ASSERT_TRUE(st);
    cell_ = std::make_shared<engine::MetaCell>(std::move(*st));
    SyncConfig c = SyncConfig::make(server_.url());
    c.clock = clock_;
    net::Settings settings;
    settings.clock = clock_;
    auto http = net::Client::make(rt_.executor(), settings);
    ASSERT_TRUE(http);
    inner_ = std::make_shared<client::Inner>(std::move(c), cell_, std::move(*http), nullptr);
    // As after a head that announced the word.
    inner_->set_features({"wait"});
    heard_ = runtime::spawn_task(rt_.executor(), hear(), "news");
    listener_ = runtime::spawn_task(rt_.executor(), listen::listen(inner_, stopped_), "listen");
  }
  void TearDown() override {
    stopped_->set();
    if (listener_) rt_.block_on(listener_->join());
    if (heard_) {
      heard_->cancel();
      rt_.block_on(heard_->join());
    }
  }
  boost::asio::awaitable<void> hear() {
    for (;;) {
      co_await inner_->news.wait();
      news_.fetch_add(1);
    }
  }
  // The listener rests until `at` (nothing else waits on the clock).
  bool rests_until(runtime::Clock::Instant at) {
    return eventually([&] { return clock_->next_deadline() == at; });
  }
  static meta::GlobalRecord from_elsewhere(std::uint64_t n) {
    return {0, meta::DeviceId::make(), n, meta::WalRecord{meta::WalRecord::CreateFolder{NodeId::make(), NodeId::ROOT, "theirs " + std::to_string(n), 0}}};
  }

  StandInServer server_;
  std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>();
  runtime::Runtime rt_{{.threads = 2, .blocking_threads = 1}};
  vorn::testing::TempDir dir_;
  std::shared_ptr<engine::MetaCell> cell_;
  std::shared_ptr<client::Inner> inner_;
  std::shared_ptr<runtime::Event> stopped_ = std::make_shared<runtime::Event>();
  std::atomic<int> news_{0};
  std::optional<runtime::TaskHandle> heard_, listener_;
};

TEST_F(Listener, FailedHeldRequestsRestTwoFourAndEightSecondsAndASuccessStartsAgain) {
  const auto t0 = clock_->now();
  for (int i = 0; i < 3; ++i) server_.script("wait", {.status = 500, .body = "busy"});
  // Each rest counts from the start of the request that failed.
  ASSERT_TRUE(rests_until(t0 + 2s));
  clock_->advance(2s);
  ASSERT_TRUE(rests_until(t0 + 6s));
  clock_->advance(4s);
  ASSERT_TRUE(rests_until(t0 + 14s));
  EXPECT_EQ(inner_->counters().waits.load(), 3u);
  clock_->advance(8s);
  // Answered with nothing new: a second's rest; the next failure rests 2 s again.
  ASSERT_TRUE(rests_until(t0 + 15s));
  server_.script("wait", {.status = 503, .body = "later"});
  clock_->advance(1s);
  ASSERT_TRUE(rests_until(t0 + 17s));
  EXPECT_EQ(inner_->counters().waits.load(), 5u);
  EXPECT_EQ(news_.load(), 0);
}

TEST_F(Listener, AHeadEqualToWhatThisMacPushedWakesNothing) {
  const auto t0 = clock_->now();
  ASSERT_TRUE(rests_until(t0 + 1s));  // nothing in the log yet
  // The log moves by a record this Mac pushed (it knows its number) before it pulled it.
  server_.preload({from_elsewhere(1)});
  inner_->raise_pushed_through(1);
  clock_->advance(1s);
  ASSERT_TRUE(rests_until(t0 + 1s + 50ms));
  EXPECT_EQ(news_.load(), 0);
  // Another record beyond it is news.
  server_.preload({from_elsewhere(2)});
  clock_->advance(50ms);
  ASSERT_TRUE(eventually([&] { return news_.load() == 1; }));
}

}  // namespace
}  // namespace vorn::sync
