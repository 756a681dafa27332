// Keep Downloaded over moto, which scripts/test starts on 127.0.0.1: the pinner brings a kept
// folder of 50 MiB down whole into the disk cache, the bytes stay through a clear of what is not
// kept, and a root whose store cannot be reached pauses with the reason. Skips when moto is not
// running (VORN_ALLOW_PEER_SKIP).
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "vorn/engine/testing/engine_fixture.h"
#include "vorn/engine/testing/engine_probe.h"
#include "vorn/engine/testing/moto_store.h"
#include "vorn/engine/testing/versions.h"
#include "vorn/storage/cache/cache.h"
#include "vorn/testing/bytes.h"
#include "vorn/testing/peer.h"

namespace vorn::engine {
namespace {

using namespace std::chrono_literals;
constexpr std::uint64_t mib = 1ull << 20;

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds most = 60s) {
  const auto until = std::chrono::steady_clock::now() + most;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Moto behind a switch: while `down`, every read fails as a store that cannot be reached would.
// Counts the reads that reach moto.
class Switched final : public storage::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  storage::Task<storage::SharedBytes> get(model::ShardKey key) override {
    ++gets;
    if (down) co_return std::unexpected(unreachable());
    co_return co_await inner_->get(std::move(key));
  }
  storage::Task<storage::SharedBytes> get_origin(model::ShardKey key) override {
    ++gets;
    if (down) co_return std::unexpected(unreachable());
    co_return co_await inner_->get_origin(std::move(key));
  }
  static storage::StorageError unreachable() {
    return storage::StorageError::backend(storage::ClientError::generic("test", "the store cannot be reached"));
  }
  std::atomic<bool> down{false};
  std::atomic<int> gets{0};
};

class PinnerPeer : public testing::EngineFixture {
 protected:
  void SetUp() override {
    auto m = testing::moto("engine-pinner-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
    VORN_NEED_PEER(m.has_value(), "moto (VORN_TEST_MOTO_URL)");
    moto = *m;
    switched = std::make_shared<Switched>(moto);
    auto c = config();
    c.paused = true;
    c.local_reserve = 0;
    auto e = rt.block_on(Engine::open(std::move(c), switched, host()));
    ASSERT_TRUE(e) << e.error().text();
    engine = *e;
  }

  // A file another device wrote: its chunks in moto, its version content-durable.
  meta::NodeId seeded(const meta::NodeId& parent, const std::string& name, const base::Bytes& bytes) {
    auto id = engine->create(parent, name);
    EXPECT_TRUE(id) << id.error().text();
    testing::seed_version(rt, *engine, *id, bytes, {.store = moto});
    return *id;
  }
  std::vector<model::ShardKey> keys_of(const meta::NodeId& id) {
    return EngineProbe::with_meta(*engine, [&](const meta::MetaStore& m) {
      std::vector<model::ShardKey> out;
      auto n = m.tree().get(id);
      if (!n || !(*n)->content()) return out;
      const auto& manifest = (*n)->content()->version.manifest;
      for (const auto& c : manifest.chunk_list()) out.push_back(model::ShardKey{manifest.algorithm, c.hash});
      return out;
    });
  }
  std::size_t on_disk(const meta::NodeId& id) {
    std::size_t n = 0;
    for (const auto& k : keys_of(id)) n += EngineProbe::cache(*engine)->is_on_disk(k) ? 1 : 0;
    return n;
  }
  bool whole(const std::optional<PinStatus>& s) { return s && s->total_bytes != 0 && s->on_disk_bytes == s->total_bytes && !s->hydrating; }

  storage::SharedStore moto;
  std::shared_ptr<Switched> switched;
  std::shared_ptr<Engine> engine;
};

TEST_F(PinnerPeer, AKeptFolderComesDownWholeStaysThroughAClearAndAnUnreachableStorePausesItsRoot) {
  auto kept = engine->mkdir(meta::NodeId::ROOT, "kept");
  ASSERT_TRUE(kept);
  auto inner = engine->mkdir(*kept, "inner");
  ASSERT_TRUE(inner);
  std::vector<std::pair<meta::NodeId, base::Bytes>> files;
  for (int k = 0; k < 5; ++k) {
    base::Bytes b = vorn::testing::random_bytes(10 * mib, static_cast<std::uint64_t>(k) + 1);
    const auto id = seeded(k % 2 == 0 ? *kept : *inner, "f" + std::to_string(k), b);
    files.emplace_back(id, std::move(b));
  }
  const base::Bytes loose_bytes = vorn::testing::random_bytes(3 * mib, 9);
  const auto loose = seeded(meta::NodeId::ROOT, "loose", loose_bytes);

  // Pinned: the pinner brings every chunk down, 50 MiB in all.
  auto pinned = engine->pin(*kept);
  ASSERT_TRUE(pinned) << pinned.error().text();
  EXPECT_EQ(pinned->files, 5u);
  EXPECT_EQ(pinned->total_bytes, 50 * mib);
  ASSERT_TRUE(wait_for([&] { return whole(engine->pin_status(*kept)); })) << "the folder did not come down";
  for (const auto& [id, b] : files) EXPECT_EQ(on_disk(id), keys_of(id).size());

  // A file outside the root, read once, is in the cache too; a clear of what is not kept drops it
  // and leaves the kept chunks.
  auto read = run(engine->read(loose, 0, loose_bytes.size()));
  ASSERT_TRUE(read) << read.error().text();
  engine->clear_cache_with(false);
  EXPECT_EQ(on_disk(loose), 0u);
  for (const auto& [id, b] : files) EXPECT_EQ(on_disk(id), keys_of(id).size());
  EXPECT_TRUE(whole(engine->pin_status(*kept)));
  // And they read back without the store.
  const int gets = switched->gets.load();
  for (const auto& [id, b] : files) {
    auto back = run(engine->read(id, 0, b.size()));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_TRUE(base::Bytes(back->span().begin(), back->span().end()) == b);
  }
  EXPECT_EQ(switched->gets.load(), gets) << "a kept chunk was fetched again";

  // A root whose bytes the store cannot give pauses with the reason; the whole root does not.
  auto away = engine->mkdir(meta::NodeId::ROOT, "away");
  ASSERT_TRUE(away);
  const auto far = seeded(*away, "far", vorn::testing::random_bytes(2 * mib, 11));
  switched->down = true;
  ASSERT_TRUE(engine->pin(*away));
  ASSERT_TRUE(wait_for([&] {
    auto s = engine->pin_status(*away);
    return s && s->paused.has_value();
  })) << "the root did not pause";
  const auto paused = engine->pin_status(*away);
  EXPECT_NE(paused->paused->find("the store cannot be reached"), std::string::npos) << *paused->paused;
  EXPECT_EQ(on_disk(far), 0u);
  EXPECT_FALSE(engine->pin_status(*kept)->paused);

  // Reachable again, the next pass brings it down and the pause goes.
  switched->down = false;
  ASSERT_TRUE(engine->pin(*away));
  ASSERT_TRUE(wait_for([&] {
    auto s = engine->pin_status(*away);
    return whole(s) && !s->paused;
  })) << "the root stayed paused";
  EXPECT_EQ(on_disk(far), keys_of(far).size());
}

}  // namespace
}  // namespace vorn::engine
