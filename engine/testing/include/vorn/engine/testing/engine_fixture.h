// An engine over real files for tests: a runtime, a drive root in a temporary folder and a
// local-directory chunk store, opened with the configuration a test adjusts.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>

#include "vorn/engine/engine.h"
#include "vorn/engine/testing/fault_store.h"
#include "vorn/runtime/clock.h"
#include "vorn/runtime/runtime.h"
#include "vorn/storage/s3_store.h"
#include "vorn/testing/temp_dir.h"

namespace vorn::engine::testing {

class EngineFixture : public ::testing::Test {
 protected:
  EngineFixture() : EngineFixture(2) {}
  // One runtime thread lets a test see what a task does within one pass, before the tasks it
  // starts get to run.
  explicit EngineFixture(std::size_t threads)
      : rt{runtime::Runtime::Options{.threads = threads, .blocking_threads = 2}} {}

  // The configuration `open_engine` uses; tests change it before opening.
  EngineConfig config() {
    auto c = EngineConfig::make(root() / "drive");
    c.trash_dir = root() / "trash";
    c.cache = storage::CacheOptions{.dir = root() / "cache", .min_free_bytes = 0};
    return c;
  }

  // The engine's store: a local directory under a fault layer the test steers (it lets
  // everything through until told otherwise).
  storage::SharedStore store() {
    if (!store_) {
      auto s = storage::S3Store::local_dir(root() / "blobs", rt.executor());
      EXPECT_TRUE(s.has_value());
      faults_ = std::make_shared<FaultStore>(*s);
      store_ = faults_;
    }
    return store_;
  }
  FaultStore& faults() {
    (void)store();
    return *faults_;
  }

  EngineHost host() {
    EngineHost h;
    h.executor = rt.executor();
    h.blocking = &rt.blocking();
    h.clock = clock;
    return h;
  }

  EngineResult<std::shared_ptr<Engine>> try_open(EngineConfig c) { return try_open(std::move(c), host()); }
  EngineResult<std::shared_ptr<Engine>> try_open(EngineConfig c, EngineHost h) {
    return rt.block_on(Engine::open(std::move(c), store(), std::move(h)));
  }
  std::shared_ptr<Engine> open_engine(EngineConfig c) {
    auto e = try_open(std::move(c));
    if (!e) ADD_FAILURE() << "open failed: " << e.error().text();
    return e ? *e : nullptr;
  }
  std::shared_ptr<Engine> open_engine() { return open_engine(config()); }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return rt.block_on(std::move(task));
  }

  // Lets the runtime run what is ready, so a test can show that something did not happen without
  // waiting on the wall clock: each round goes through the runtime's queue behind everything
  // queued before it, so a task started before the call has taken its next `rounds` steps by
  // the time this returns, unless it waits on a clock, the disk or the network.
  void settle(int rounds = 100) {
    for (int i = 0; i < rounds; ++i) rt.block_on(post_through());
  }

  std::filesystem::path root() const { return std::filesystem::path(dir.path()); }

  vorn::testing::TempDir dir;
  std::shared_ptr<runtime::Clock> clock = runtime::real_clock();
  runtime::Runtime rt;

 private:
  boost::asio::awaitable<void> post_through() {
    co_await boost::asio::post(rt.executor(), boost::asio::use_awaitable);
  }

  storage::SharedStore store_;
  std::shared_ptr<FaultStore> faults_;
};

}  // namespace vorn::engine::testing
