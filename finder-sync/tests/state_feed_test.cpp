/*
 * Runs a StateFeed against a stub daemon and checks the requests it sends, the badges and mount
 * points it reports, and what it keeps in memory. The fixture starts the stub, then the feed on
 * the stub's port, and records callbacks and log lines. Time comes from a manual clock, so a test
 * waits until the feed's tasks are asleep and then advances it. Work runs on other threads, so
 * results are polled with eventually, and the feed's tables are read under feed->lock.
 */
#include "vorn/finder_sync/state_feed.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "vorn/finder_sync/testing/stub_daemon.h"
#include "vorn/finder_sync/testing/wait.h"
#include "vorn/runtime/log.h"
#include "vorn/testing/log.h"
#include "vorn/testing/temp_dir.h"

namespace vorn::finder_sync {
namespace {

using namespace std::chrono_literals;
using testing::BadgeEvent;
using testing::eventually;
namespace json = boost::json;

// Each user id gets 16 candidates, 1000 apart: for 501 the last is 11150 + 15 * 1000 = 26150.
// Neighbouring ids start one port apart, while 501 and 1501 start at the same port.
TEST(CandidatePorts, FollowTheUserId) {
  const auto p501 = candidatePorts(501);
  ASSERT_EQ(p501.size(), 16u);
  EXPECT_EQ(p501.front(), 11150);
  EXPECT_EQ(p501[1], 12150);
  EXPECT_EQ(p501.back(), 26150);
  EXPECT_EQ(candidatePorts(502).front(), 11151);
  EXPECT_EQ(candidatePorts(0).front(), 11945);
  EXPECT_EQ(candidatePorts(1501).front(), 11150);
}

// A port nothing listens on: bound, then closed.
std::uint16_t deadPort() {
  // The zeroed sin_port lets the kernel choose a free port, which getsockname then reads back in
  // network byte order.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The feed's callbacks capture this fixture and its tasks run on rt, so TearDown ends the feed
// before either goes away.
class FeedTest : public ::testing::Test {
 protected:
  vorn::testing::TempDir dir;
  runtime::Runtime rt{{.threads = 2, .blocking_threads = 8}};
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  testing::BadgeRecorder badges;
  // Guards mounts, which the feed's callback appends to while the test thread reads.
  std::mutex mounts_mutex;
  std::vector<std::optional<std::string>> mounts;
  // Stays null in tests without a daemon; startFeed then falls back to default client options.
  std::unique_ptr<testing::StubDaemon> stub;
  std::shared_ptr<StateFeed> feed;
  // Not installed as the default log, so SetUp adds its sink by hand and TearDown removes it.
  vorn::testing::CapturedLog log{vorn::testing::LogCaptureOptions{.as_default = false}};

  void SetUp() override { runtime::log::add_sink(log.sink()); }

  // Call before startFeed, which takes the client options from the stub. The keychain folder lies
  // in the test's temporary directory.
  void startStub(std::vector<std::string> extra = {}) {
    stub = std::make_unique<testing::StubDaemon>(VORN_FINDER_STUB, std::filesystem::path(dir.path()) / "keychain",
                                                 std::move(extra));
  }
  // The callbacks are set before start, so the first mount point reported is not missed.
  void startFeed(std::uint16_t port) {
    StateFeed::Options o{.port = port,
                         .client = stub ? stub->clientOptions() : fskit_module::ClientOptions{},
                         .clock = clock,
                         .executor = rt.executor(),
                         .blocking = &rt.blocking()};
    feed = StateFeed::make(std::move(o));
    feed->setCallbacks([this](const std::string& url, std::optional<Badge> b, bool force) { badges.add({url, b, force}); },
                       [this](const std::optional<std::string>& m) {
                         std::lock_guard g(mounts_mutex);
                         mounts.push_back(m);
                       });
    feed->start();
  }
  std::vector<std::optional<std::string>> mountsSeen() {
    std::lock_guard g(mounts_mutex);
    return mounts;
  }
  // Waits until the feed follows the daemon: its first long poll (with "since") has arrived.
  void waitFollowing(std::size_t polls = 1) {
    // The count covers requests since the last stub->clear(), so after a clear it takes a new poll
    // to satisfy it.
    ASSERT_TRUE(eventually([&] {
      std::size_t n = 0;
      for (const auto& [op, f] : stub->requests()) n += op == "state_changes" && f.contains("since") ? 1 : 0;
      return n >= polls;
    }));
  }
  // Registers the folder and starts its listing under one lock, then waits with the lock released
  // so that the load can take it.
  void observe(const std::string& folder) {
    runtime::TaskHandle task;
    {
      std::lock_guard g(feed->lock);
      feed->addObserved(folder);
      task = feed->loadTask(folder);
    }
    ASSERT_TRUE(eventually([&] { return task.finished(); }));
  }
  // Text for failure messages: the requests, then the badges, with "!" after a forced one.
  std::string dump() {
    std::string out;
    for (const auto& [op, f] : stub->requests()) out += op + json::serialize(f) + " ";
    for (const auto& e : badges.events()) {
      out += e.url + "=" + (e.badge ? std::string(rawValue(*e.badge)) : std::string("none")) + (e.force ? "!" : "") + " ";
    }
    return out;
  }
  // Compares whole events, so the force flag must match as well as the badge.
  bool has(const BadgeEvent& e) {
    const auto all = badges.events();
    return std::find(all.begin(), all.end(), e) != all.end();
  }
  void TearDown() override {
    // The feed stops while its executor still runs, and the sink goes last, so log lines written
    // during shutdown are still captured.
    if (feed) feed->shutdown();
    feed.reset();
    rt.stop();
    runtime::log::remove_sink(log.sink());
  }
};

TEST_F(FeedTest, WithoutADaemonTheBackOffGrowsToThirtySeconds) {
  startFeed(deadPort());
  std::vector<long> delays;
  for (int i = 0; i < 6; ++i) {
    // Two sleepers: the reconnect loop and the once-a-minute backstop.
    ASSERT_TRUE(eventually([&] { return clock->sleepers() == 2; }));
    // The earliest deadline is the reconnect's. The first four delays bring the clock to 30 s; the
    // fifth ends at 60 s together with the backstop, and the sixth, due at 90 s, comes before the
    // next backstop at 120 s.
    const auto next = *clock->next_deadline();
    delays.push_back(std::chrono::duration_cast<std::chrono::seconds>(next - clock->now()).count());
    clock->advance_to(next);
  }
  // The delay doubles until 32 would pass the cap of 30, and then stays there.
  EXPECT_EQ(delays, (std::vector<long>{2, 4, 8, 16, 30, 30}));
}

TEST_F(FeedTest, FollowsTheDaemonAndBadgesWhatFinderShows) {
  startStub();
  stub->add("/Docs", "directory");
  stub->add("/Docs/a.txt");
  stub->add("/Docs/b.txt", "file", {{"state", "uploading"}});
  const auto kept = stub->add("/Docs/k.txt", "file", {{"pin", "pinned"}});
  startFeed(stub->port());
  waitFollowing();
  EXPECT_EQ(mountsSeen(), (std::vector<std::optional<std::string>>{"/Volumes/Drive"}));
  observe("/Volumes/Drive/Docs");
  // An item that needs no badge is still reported, with no value.
  EXPECT_TRUE(has({"/Volumes/Drive/Docs/a.txt", std::nullopt, false}));
  EXPECT_TRUE(has({"/Volumes/Drive/Docs/b.txt", Badge::syncing, false}));
  EXPECT_TRUE(has({"/Volumes/Drive/Docs/k.txt", Badge::kept, false}));
  EXPECT_EQ(stub->count("resolve"), 1u);
  EXPECT_EQ(stub->count("dir_states"), 1u);

  // A change arrives through the long poll; only the changed badge is reported.
  badges.clear();
  stub->set("/Docs/a.txt", {{"state", "problem"}});
  ASSERT_TRUE(eventually([&] { return has({"/Volumes/Drive/Docs/a.txt", Badge::attention, false}); }));
  stub->set("/Docs/b.txt", {{"state", "waiting"}});  // still syncing: no report
  // Nothing has cleared the requests, so three polls are the first one and those sent after the
  // replies for a.txt and b.txt. By then the change to b.txt has been delivered.
  waitFollowing(3);
  EXPECT_EQ(badges.size(), 1u);

  // Finder's own request for a known item comes from memory, forced.
  stub->clear();
  feed->badge("/Volumes/Drive/Docs/k.txt");
  // Checked without waiting: an answer from memory is reported before badge returns.
  EXPECT_TRUE(has({"/Volumes/Drive/Docs/k.txt", Badge::kept, true}));
  // One outside the observed folders is looked up: resolve, then item_states with its id.
  stub->add("/Other", "directory");
  const auto far = stub->add("/Other/far.txt", "file", {{"state", "local"}});
  feed->badge("/Volumes/Drive/Other/far.txt");
  ASSERT_TRUE(eventually([&] { return has({"/Volumes/Drive/Other/far.txt", Badge::onThisMac, true}); }));
  const auto reqs = stub->requests();
  ASSERT_GE(reqs.size(), 2u);
  // The record was cleared before k.txt was asked for, so a resolve in first place also shows that
  // k.txt caused no request.
  EXPECT_EQ(reqs[0].first, "resolve");
  EXPECT_EQ(reqs[1].first, "item_states");
  EXPECT_EQ(json::serialize(reqs[1].second.at("ids")), "[" + std::to_string(far) + "]");
  (void)kept;
}

// Changes below a folder are gathered for a quarter of a second and asked in one request for the
// folder and its known ancestors below the mount point.
TEST_F(FeedTest, ChangesBelowKnownFoldersAreFlushedOnce) {
  startStub();
  const auto docs = stub->add("/Docs", "directory");
  const auto sub = stub->add("/Docs/Sub", "directory");
  for (const auto* n : {"x", "y", "z"}) stub->add(std::string("/Docs/Sub/") + n);
  startFeed(stub->port());
  waitFollowing();
  // All three levels are observed so that /Docs and /Docs/Sub are themselves known items; the
  // flush asks only for known ancestors.
  observe("/Volumes/Drive");
  observe("/Volumes/Drive/Docs");
  observe("/Volumes/Drive/Docs/Sub");
  stub->clear();
  badges.clear();
  for (const auto* n : {"x", "y", "z"}) stub->set(std::string("/Docs/Sub/") + n, {{"state", "uploading"}});
  ASSERT_TRUE(eventually([&] { return badges.size() == 3; })) << dump();
  // The three badges came from the change records themselves, without asking for item states.
  EXPECT_EQ(stub->count("item_states"), 0u);
  // The flush waits on the clock: no request until it moves.
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 2; }));  // the backstop and the flush
  // Changed before the clock moves and with "record" false, so the folder's new state is left for
  // the flush to find.
  stub->set("/Docs/Sub", {{"state", "uploading"}, {"record", false}});
  clock->advance(StateFeed::flush_after);
  ASSERT_TRUE(eventually([&] { return has({"/Volumes/Drive/Docs/Sub", Badge::syncing, false}); }));
  std::vector<std::string> asked;
  for (const auto& [op, f] : stub->requests()) {
    if (op == "item_states") asked.push_back(json::serialize(f.at("ids")));
  }
  // Three changes give one request, holding both folders once each and not the mount point.
  EXPECT_EQ(asked, (std::vector<std::string>{"[" + std::to_string(docs) + "," + std::to_string(sub) + "]"}));

  // A change for an id the feed does not hold reports nothing and marks nothing due.
  badges.clear();
  stub->clear();
  stub->add("/Elsewhere");
  stub->set("/Elsewhere", {{"state", "problem"}});
  waitFollowing(1);
  EXPECT_EQ(badges.size(), 0u);
  // Only the backstop sleeps; a pending flush would make it two.
  EXPECT_EQ(clock->sleepers(), 1u) << "no flush is pending";
}

TEST_F(FeedTest, ALostCursorAndASubtreeChangeListTheFoldersAgain) {
  startStub();
  stub->add("/Docs", "directory");
  stub->add("/Docs/a.txt");
  startFeed(stub->port());
  waitFollowing();
  observe("/Volumes/Drive/Docs");
  stub->clear();
  // The state changes with "record" false and the change log is then trimmed, so the new badge has
  // to come from listing the folder again.
  stub->set("/Docs/a.txt", {{"state", "uploading"}, {"record", false}});
  stub->command({{"cmd", "trim"}});
  ASSERT_TRUE(eventually([&] { return has({"/Volumes/Drive/Docs/a.txt", Badge::syncing, false}); })) << dump();
  EXPECT_EQ(stub->count("dir_states"), 1u);
  EXPECT_EQ(stub->count("pins"), 0u) << "a lost cursor lists the folders again, not the kept roots";

  stub->clear();
  // A subtree change affects items that get no change record of their own, so both the kept roots
  // and the observed folder are fetched again.
  stub->set("/Docs", {{"pin", "pinned"}, {"root", true}, {"subtree", true}});
  ASSERT_TRUE(eventually([&] { return stub->count("pins") == 1; }));
  ASSERT_TRUE(eventually([&] { return stub->count("dir_states") == 1; }));
  // The kept root is known: an item below it has it above, the root itself has none.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard g(feed->lock);
    return feed->keptRoot("/Volumes/Drive/Docs/a.txt").has_value();
  }));
  // keptRoot is read under the lock, which the polling above took and released on each try. It
  // looks strictly above the path, so a kept root does not count as its own.
  std::lock_guard g(feed->lock);
  EXPECT_EQ(feed->keptRoot("/Volumes/Drive/Docs/a.txt"), "/Volumes/Drive/Docs");
  EXPECT_EQ(feed->keptRoot("/Volumes/Drive/Docs"), std::nullopt);
  EXPECT_EQ(feed->keptRoot("/Volumes/Drive/x"), std::nullopt);
}

TEST_F(FeedTest, AnUnmountedDaemonIsAskedForStatsEveryFiveSeconds) {
  startStub();
  // Set before the feed starts, so that its first stats reply already says unmounted.
  stub->command({{"cmd", "mount"}, {"mounted", false}});
  startFeed(stub->port());
  // Waits for the sleepers as well as the request: advancing before the next poll is asleep would
  // not wake it. The two are the mount poll and the backstop.
  ASSERT_TRUE(eventually([&] { return stub->count("stats") == 1 && clock->sleepers() == 2; }));
  clock->advance(StateFeed::mount_poll);
  ASSERT_TRUE(eventually([&] { return stub->count("stats") == 2 && clock->sleepers() == 2; }));
  for (const auto& [op, f] : stub->requests()) EXPECT_EQ(op, "stats");
  EXPECT_TRUE(mountsSeen().empty()) << "no mount point before, so none to take away";
  stub->command({{"cmd", "mount"}, {"mounted", true}, {"mountpoint", "/Volumes/Drive/"}});
  clock->advance(StateFeed::mount_poll);
  waitFollowing();
  // The daemon gave "/Volumes/Drive/"; the trailing slash is dropped, so paths can be joined to
  // the mount point.
  EXPECT_EQ(mountsSeen(), (std::vector<std::optional<std::string>>{"/Volumes/Drive"}));
  EXPECT_EQ(stub->count("pins"), 1u);
}

TEST_F(FeedTest, ADaemonRestartIsFoundAgainWithFreshItems) {
  startStub();
  stub->add("/Docs", "directory");
  const auto before = stub->add("/Docs/a.txt");
  startFeed(stub->port());
  waitFollowing();
  observe("/Volumes/Drive/Docs");
  {
    std::lock_guard g(feed->lock);
    ASSERT_EQ(feed->known("/Volumes/Drive/Docs/a.txt")->id, before);
  }
  stub->command({{"cmd", "restart"}});
  // The loss must be noticed before the clock is looked at, or the sleepers counted could be those
  // from before it.
  log.wait_for("lost Vorn on port");
  // Tried again one second after the loss.
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 2; }));
  // A lost connection is retried after 1 s, while a daemon that was never reached is first retried
  // after 2 s.
  EXPECT_EQ(*clock->next_deadline() - clock->now(), runtime::Clock::Duration(1s));
  stub->clear();
  // The items are added again while the feed still sleeps, so the reconnect finds them in place.
  stub->add("/Docs", "directory");
  const auto after = stub->add("/Docs/a.txt", "file", {{"state", "uploading"}});
  clock->advance(1s);
  waitFollowing();
  // No second observe is needed: the folder stays observed across the loss and is listed again
  // under the new ids.
  ASSERT_TRUE(eventually([&] { return has({"/Volumes/Drive/Docs/a.txt", Badge::syncing, false}); }));
  std::lock_guard g(feed->lock);
  EXPECT_EQ(feed->known("/Volumes/Drive/Docs/a.txt")->id, after);
  EXPECT_NE(before, after);
}

TEST_F(FeedTest, CommandsResolveTheirItemsAndLogFailures) {
  startStub();
  stub->add("/Docs", "directory");
  const auto a = stub->add("/Docs/a.txt");
  const auto gone = stub->add("/Docs/gone.txt");
  startFeed(stub->port());
  waitFollowing();
  observe("/Volumes/Drive/Docs");
  stub->clear();
  // A known item takes its id from memory; an unknown one is resolved; one that does not resolve
  // is left out.
  stub->add("/Docs/new.txt");
  rt.block_on(feed->perform("keep downloaded",
                            {"/Volumes/Drive/Docs/a.txt", "/Volumes/Drive/Docs/new.txt", "/Volumes/Drive/Docs/nope"},
                            StateFeed::pinOperation(true)));
  auto reqs = stub->requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].first, "resolve");
  EXPECT_EQ(reqs[1].first, "resolve");
  EXPECT_EQ(reqs[2].first, "pin");
  // The ids keep the order of the paths. The stub numbers items in sequence, so gone.txt is a + 1
  // and new.txt a + 2.
  EXPECT_EQ(json::serialize(reqs[2].second), R"({"ids":[)" + std::to_string(a) + "," + std::to_string(a + 2) +
                                                 R"(],"on":true,"evict":false})");
  // An id the daemon no longer knows fails the request with ESTALE, which is logged.
  stub->command({{"cmd", "remove"}, {"path", "/Docs/gone.txt"}});
  // The feed still holds the removed item's id, so it sends that id without resolving the path and
  // the daemon refuses it.
  rt.block_on(feed->perform("remove download", {"/Volumes/Drive/Docs/gone.txt"}, StateFeed::freeUpSpaceOperation()));
  EXPECT_TRUE(log.contains("remove download failed: ESTALE: unknown item " + std::to_string(gone))) << log.text();
  rt.block_on(feed->perform("remove download", {"/Volumes/Drive/Docs/a.txt"}, StateFeed::freeUpSpaceOperation()));
  EXPECT_TRUE(log.contains("removed downloads: 4096 bytes")) << log.text();
  // Nothing resolves: nothing is sent.
  stub->clear();
  rt.block_on(feed->perform("remove download", {"/Volumes/Drive/none"}, StateFeed::freeUpSpaceOperation()));
  EXPECT_EQ(stub->count("free_up_space"), 0u);
}

TEST_F(FeedTest, ACommandWithoutADaemonSendsNothing) {
  startFeed(deadPort());
  // perform still completes when there is no connection; the log line is the only sign that
  // nothing was done.
  rt.block_on(feed->perform("keep downloaded", {"/Volumes/Drive/a"}, StateFeed::pinOperation(true)));
  EXPECT_TRUE(log.contains("keep downloaded: Vorn is not running")) << log.text();
}

TEST_F(FeedTest, StopObservingForgetsChildrenOnly) {
  startStub();
  stub->add("/Docs", "directory");
  stub->add("/Docs/Sub", "directory");
  stub->add("/Docs/Sub/deep.txt");
  stub->add("/Docs/a.txt");
  startFeed(stub->port());
  waitFollowing();
  observe("/Volumes/Drive");
  observe("/Volumes/Drive/Docs");
  observe("/Volumes/Drive/Docs/Sub");
  // Held to the end of the body, so no load can bring items back between the checks, and released
  // before TearDown shuts the feed down.
  std::lock_guard g(feed->lock);
  feed->stopObserving("/Volumes/Drive/Docs");
  // /Docs stays known because it is a child of the mount point, which is still observed.
  EXPECT_TRUE(feed->known("/Volumes/Drive/Docs"));
  EXPECT_FALSE(feed->known("/Volumes/Drive/Docs/a.txt"));
  // Sub is forgotten as a child of /Docs although it is observed itself; deep.txt stays because
  // its own parent is still observed.
  EXPECT_FALSE(feed->known("/Volumes/Drive/Docs/Sub"));
  EXPECT_TRUE(feed->known("/Volumes/Drive/Docs/Sub/deep.txt"));
  EXPECT_FALSE(feed->observed().contains("/Volumes/Drive/Docs"));
}

}  // namespace
}  // namespace vorn::finder_sync
