// The handle: what it refuses to start with, and what it answers before any exchange.
#include "vorn/sync/syncer.h"

#include <gtest/gtest.h>

#include "vorn/sync/testing/client.h"

namespace vorn::sync {
namespace {

// Starts a Syncer through with_signal to check which stores and server addresses it turns down,
// and what a paused handle answers. Tests open a store in the fixture's folder, wrap it in a
// MetaCell and hand it over with a config. `mint` decides whether that store has a device id,
// without which it does not sync. Handles that did start are stopped while the runtime is still
// there to run the stop.
class Handle : public ::testing::Test {
 protected:
  std::expected<std::shared_ptr<Syncer>, SyncError> start(std::shared_ptr<engine::MetaCell> cell, SyncConfig c) {
    return rt_.block_on(Syncer::with_signal(std::move(cell), std::move(c), std::make_shared<NullSignal>()));
  }
  std::shared_ptr<engine::MetaCell> cell(bool mint) {
    auto s = meta::MetaStore::open_inner(dir_ / (mint ? "minted.db" : "bare.db"), mint);
    EXPECT_TRUE(s);
    return std::make_shared<engine::MetaCell>(std::move(*s));
  }
  runtime::Runtime rt_{{.threads = 1, .blocking_threads = 1}};
  vorn::testing::TempDir dir_;
};

TEST_F(Handle, RefusesAStoreWithoutADeviceAndABearerInTheClear) {
  auto bare = start(cell(false), SyncConfig::make("http://127.0.0.1:9"));
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().text(), "the store does not sync");
  // The bearer would cross the network in the clear: refused before anything starts or is sent.
  for (const char* server : {"http://sync.example.com", "http://10.0.0.1:8080", "ftp://127.0.0.1", "not a url"}) {
    // These fail as Config errors for a public name over plain http, a private address that is not
    // loopback, a scheme other than http or https, and text that is no URL.
    auto r = start(cell(true), SyncConfig::make(server));
    ASSERT_FALSE(r) << server;
    EXPECT_TRUE(std::holds_alternative<SyncError::Config>(r.error().v)) << server << ": " << r.error().text();
  }
  for (const char* server : {"https://sync.example.com", "http://127.0.0.1:9", "http://localhost:9", "http://[::1]:9"}) {
    auto r = start(cell(true), SyncConfig::make(server));
    ASSERT_TRUE(r) << server << ": " << r.error().text();
    rt_.block_on((*r)->stop());
  }
}

TEST_F(Handle, AnswersBeforeAnyExchange) {
  auto c = cell(true);
  ASSERT_TRUE(c->store.mkdir(meta::NodeId::ROOT, "a"));
  ASSERT_TRUE(c->store.mkdir(meta::NodeId::ROOT, "b"));
  SyncConfig config = SyncConfig::make("http://127.0.0.1:9");
  // Paused, so no cycle tries to push and both folders made above stay pending for the counts
  // below.
  config.paused = true;
  auto h = start(c, config);
  ASSERT_TRUE(h) << h.error().text();
  Syncer& s = **h;
  EXPECT_EQ(s.server_supports("symlink"), std::nullopt);
  EXPECT_EQ(s.unreachable_since_ms(), std::nullopt);
  // Nothing is held or parked yet, so both calls release nothing and return 0.
  EXPECT_EQ(s.retry_held(), 0u);
  EXPECT_EQ(s.unpark_all(), 0u);
  const SyncerStats st = s.stats();
  EXPECT_EQ(st.pending, 2u);
  EXPECT_EQ(st.held, 0u);
  EXPECT_EQ(st.cursor, 0u);
  EXPECT_TRUE(st.paused);
  EXPECT_EQ(s.stuck(), Stuck{});
  rt_.block_on(s.stop());
  rt_.block_on(s.stop());  // a second stop returns at once
}

}  // namespace
}  // namespace vorn::sync
