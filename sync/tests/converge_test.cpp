// Three devices of one drive, each a store with its own running client, make random changes in
// one shared folder while the server drops connections, fails with 500, answers slowly and loses
// answers to pushes it took; one device is abandoned mid-flight (its client dropped unstopped, its
// store closed) and reopened at random points. In the end every device holds the same tree, nothing
// is left pending, and everything a device made in its own folder (which no other device touches)
// is on all three. VORN_SYNC_RUNS sets how many seeded runs (3 by default).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "vorn/engine/meta_cell.h"
#include "vorn/meta/store.h"
#include "vorn/runtime/runtime.h"
#include "vorn/sync/syncer.h"
#include "vorn/sync/testing/eventually.h"
#include "vorn/sync/testing/server.h"
#include "vorn/testing/temp_dir.h"

namespace vorn::sync {
namespace {

using namespace std::chrono_literals;
using meta::NodeId;
using testing::StandInServer;
using testing::eventually;

class Device {
 public:
  Device(runtime::Runtime& rt, std::string path, std::string server) : rt_(rt), path_(std::move(path)), server_(std::move(server)) {
    open();
  }
  ~Device() { close(true); }

  void open() {
    // One fixed clock on every device, so that trees made on three devices compare equal.
    meta::OpenSettings settings;
    settings.now_ms = [] { return std::uint64_t{1'700'000'000'000}; };
    auto s = meta::MetaStore::open_inner(path_, true, settings);
    ASSERT_TRUE(s) << s.error().text();
    cell = std::make_shared<engine::MetaCell>(std::move(*s));
    SyncConfig c = SyncConfig::make(server_);
    c.backstop = 200ms;
    c.backoff_base = 5ms;
    auto h = rt_.block_on(Syncer::with_signal(cell, std::move(c), std::make_shared<NullSignal>()));
    ASSERT_TRUE(h) << h.error().text();
    syncer = *h;
  }
  // Stopped in order, or dropped mid-flight as a crash leaves it.
  void close(bool orderly) {
    if (!syncer) return;
    if (orderly) rt_.block_on(syncer->stop());
    syncer.reset();
    // An abandoned client's tasks may still hold the store for a moment.
    std::weak_ptr<engine::MetaCell> weak = cell;
    cell.reset();
    EXPECT_TRUE(eventually([&] { return weak.expired(); }));
  }
  template <class F>
  auto with_store(F f) {
    std::unique_lock lock(cell->mutex);
    return f(cell->store);
  }

  std::shared_ptr<engine::MetaCell> cell;
  std::shared_ptr<Syncer> syncer;

 private:
  runtime::Runtime& rt_;
  std::string path_, server_;
};

// One random change in the shared folder (or, now and then, the device's own folder).
void change(Device& d, std::mt19937& rng, const NodeId& shared, const NodeId& own, int step,
            std::vector<std::string>& own_made) {
  d.with_store([&](meta::MetaStore& s) {
    auto entries = s.tree().readdir(shared);
    std::vector<NodeId> ids;
    if (entries)
      for (const auto& e : *entries) ids.push_back(e.node->id);
    const std::string name = "n" + std::to_string(rng() % 12);
    const auto pick = [&] { return ids[rng() % ids.size()]; };
    switch (rng() % 7) {
      case 0:
        (void)s.mkdir(shared, name);
        break;
      case 1:
        (void)s.create_file(shared, name);
        break;
      case 2:
        if (!ids.empty()) (void)s.rename(pick(), shared, name);
        break;
      case 3:
        if (!ids.empty()) (void)s.unlink(pick());
        break;
      case 4:
        if (!ids.empty()) (void)s.set_xattr(pick(), "user.tag", std::vector<std::uint8_t>{static_cast<std::uint8_t>(step)});
        break;
      case 5:
        if (!ids.empty()) (void)s.set_mode(pick(), 0600 + static_cast<std::uint32_t>(rng() % 8));
        break;
      default: {
        const std::string mine = "made " + std::to_string(step);
        if (s.create_file(own, mine)) own_made.push_back(mine);
      }
    }
  });
  d.syncer->nudge();
}

TEST(Converge, ThreeDevicesAgreeAfterFaultsAndAnAbandonedClient) {
  const char* runs_env = std::getenv("VORN_SYNC_RUNS");
  const int runs = runs_env ? std::atoi(runs_env) : 3;
  int passed = 0;
  for (int run = 0; run < runs; ++run) {
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    vorn::testing::TempDir dir;
    StandInServer server;
    runtime::Runtime rt({.threads = 3, .blocking_threads = 1});
    std::vector<std::unique_ptr<Device>> devices;
    for (int i = 0; i < 3; ++i) devices.push_back(std::make_unique<Device>(rt, dir / ("d" + std::to_string(i) + ".db"), server.url()));

    // The shared folder, and a folder of each device's own, known to all before the race.
    const NodeId shared = *devices[0]->with_store([](meta::MetaStore& s) { return s.mkdir(NodeId::ROOT, "shared"); });
    std::vector<NodeId> own;
    for (int i = 0; i < 3; ++i) {
      own.push_back(*devices[static_cast<std::size_t>(i)]->with_store(
          [&](meta::MetaStore& s) { return s.mkdir(NodeId::ROOT, "own " + std::to_string(i)); }));
    }
    for (auto& d : devices) d->syncer->nudge();
    ASSERT_TRUE(eventually([&] {
      for (auto& d : devices)
        if (d->syncer->stats().cursor < 4 || d->syncer->stats().pending != 0) return false;
      return true;
    }));

    std::vector<std::vector<std::string>> own_made(3);
    const int steps = 40;
    for (int step = 0; step < steps; ++step) {
      // The server's faults, scripted ahead of whoever asks next.
      switch (rng() % 8) {
        case 0: server.script("push", {.drop = true}); break;
        case 1: server.script("push", {.status = 0, .drop = true}); break;  // taken, answer lost
        case 2: server.script("push", {.status = 500, .body = "busy"}); break;
        case 3: server.script("page", {.status = 0, .delay_ms = 30}); break;
        case 4: server.script("head", {.status = 503}); break;
        default: break;
      }
      for (std::size_t i = 0; i < 3; ++i) change(*devices[i], rng, shared, own[i], step, own_made[i]);
      if (rng() % 10 == 0) {
        // Device 2 goes away mid-flight and comes back over what its store kept.
        devices[2]->close(false);
        devices[2]->open();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 20));
    }

    // The faults end; every device settles.
    server.clear_script();
    const bool settled = eventually([&] {
      for (auto& d : devices) d->syncer->nudge();
      for (auto& d : devices) {
        const SyncerStats st = d->syncer->stats();
        if (st.pending != 0 || st.cursor != server.head()) return false;
      }
      return true;
    });
    ASSERT_TRUE(settled);
    const meta::Snapshot agreed = devices[0]->with_store([](meta::MetaStore& s) { return s.tree().snapshot(); });
    for (std::size_t i = 1; i < 3; ++i)
      EXPECT_EQ(devices[i]->with_store([](meta::MetaStore& s) { return s.tree().snapshot(); }), agreed) << "device " << i;
    for (std::size_t i = 0; i < 3; ++i) {
      for (const std::string& name : own_made[i]) {
        const bool there = devices[(i + 1) % 3]->with_store([&](meta::MetaStore& s) {
          auto found = s.tree().lookup(own[i], name);
          return found && found->has_value();
        });
        EXPECT_TRUE(there) << "device " << i << " made " << name;
      }
    }
    for (auto& d : devices) EXPECT_TRUE(d->syncer->stuck().parked.empty());
    if (!::testing::Test::HasFailure()) ++passed;
    devices.clear();
  }
  std::printf("convergence runs passed: %d of %d\n", passed, runs);
}

}  // namespace
}  // namespace vorn::sync
