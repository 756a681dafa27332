// The engine over the real client: its statistics are the client's, and its change reaches the
// server through the last cycle at shutdown, which a paused drive skips, leaving the record in its
// outbox.
#include <gtest/gtest.h>

#include "vorn/engine/testing/engine_fixture.h"
#include "vorn/meta/store.h"
#include "vorn/sync/syncer.h"
#include "vorn/sync/testing/eventually.h"
#include "vorn/sync/testing/server.h"

namespace vorn::sync {
namespace {

using testing::StandInServer;
using testing::eventually;

class EngineSync : public engine::testing::EngineFixture {
 protected:
  std::shared_ptr<engine::Engine> open(bool paused) {
    auto c = config();
    c.sync = SyncConfig::make(server_.url());
    c.sync->listen = false;
    c.sync->backoff_base = std::chrono::hours(1);  // a failed cycle waits out the test
    c.paused = paused;
    auto h = host();
    h.start_sync = &Syncer::with_signal;
    auto e = try_open(std::move(c), std::move(h));
    EXPECT_TRUE(e) << e.error().text();
    return e ? *e : nullptr;
  }
  StandInServer server_;
};

TEST_F(EngineSync, TheLastCycleAtShutdownPushesWhatTheClientCouldNot) {
  auto e = open(false);
  ASSERT_TRUE(e);
  ASSERT_TRUE(eventually([&] { return server_.count("head") >= 2; }));  // the first cycle at start
  // The client's own cycle fails and backs off; the change waits in the outbox.
  server_.script("push", {.status = 500, .body = "busy"});
  ASSERT_TRUE(e->mkdir(meta::NodeId::ROOT, "made here"));
  ASSERT_TRUE(eventually([&] { return server_.count("push") == 1; }));
  EXPECT_EQ(server_.head(), 0u);
  ASSERT_TRUE(run(e->shutdown()));
  EXPECT_EQ(server_.head(), 1u);
  EXPECT_EQ(server_.count("push"), 2u);
}

TEST_F(EngineSync, TheEnginesSyncStatsAreTheClientsOwn) {
  auto e = open(false);
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->mkdir(meta::NodeId::ROOT, "made here"));
  e->nudge();
  ASSERT_TRUE(eventually([&] {
    const auto st = e->sync_stats();
    return st && st->sent == 1 && st->pending == 0 && st->cursor == 1;
  }));
  const auto st = e->sync_stats();
  EXPECT_EQ(st->pushes, server_.count("push"));
  EXPECT_FALSE(st->paused);
  EXPECT_EQ(st->errors, 0u);
  EXPECT_EQ(st->unreachable_since_ms, std::nullopt);
  e->set_paused(true);
  EXPECT_TRUE(e->sync_stats()->paused);
  ASSERT_TRUE(run(e->shutdown()));
}

TEST_F(EngineSync, APausedDriveShutsDownWithoutALastCycle) {
  auto e = open(true);
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->mkdir(meta::NodeId::ROOT, "made here"));
  ASSERT_TRUE(run(e->shutdown()));
  EXPECT_EQ(server_.count("push"), 0u);
  EXPECT_EQ(server_.head(), 0u);
  std::weak_ptr<engine::Engine> gone = e;
  e.reset();
  ASSERT_TRUE(eventually([&] { return gone.expired(); }));
  auto reopened = meta::MetaStore::open_inner(root() / "drive" / "meta.db", true);
  ASSERT_TRUE(reopened) << reopened.error().text();
  EXPECT_EQ(reopened->pending().size(), 1u);  // kept for the next start
}

}  // namespace
}  // namespace vorn::sync
