// Finalizing over moto, which scripts/test starts on 127.0.0.1, with the chunk cache on: a write
// while the frozen copy is hashed stays dirty, a retry of the same generation neither hashes nor
// records again, bytes changed under a remembered manifest are a mismatch, and a kept file's
// chunks stay in the disk cache. Skips when moto is not running (VORN_ALLOW_PEER_SKIP).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <future>
#include <random>
#include <thread>

#include "vorn/engine/testing/engine_fixture.h"
#include "vorn/engine/testing/engine_probe.h"
#include "vorn/engine/testing/fault_store.h"
#include "vorn/engine/testing/moto_store.h"
#include "vorn/storage/cache/cache.h"
#include "vorn/testing/bytes.h"
#include "vorn/testing/log.h"
#include "vorn/testing/peer.h"

namespace vorn::engine {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
constexpr std::uint32_t chunk = 64 << 10;

// Bytes of this run alone: the bucket outlives a run, and a chunk already there is not sent again.
base::Bytes pattern(std::uint64_t seed, std::uint64_t len) {
  static const std::uint64_t run = std::random_device{}();
  return vorn::testing::random_bytes(len, seed * 1'000'003 + run);
}

class FinalizePeer : public testing::EngineFixture {
 protected:
  void SetUp() override {
    auto m = testing::moto("engine-finalize-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
    VORN_NEED_PEER(m.has_value(), "moto (VORN_TEST_MOTO_URL)");
    moto = *m;
    faults = std::make_shared<testing::FaultStore>(moto);
    auto c = config();
    c.chunk_size = chunk;
    c.paused = true;  // the tests finalize when they choose
    c.local_reserve = 0;
    auto e = rt.block_on(Engine::open(std::move(c), faults, host()));
    ASSERT_TRUE(e) << e.error().text();
    engine = *e;
  }

  // The hooks a test sets point at its own locals.
  void TearDown() override {
    if (engine) EngineProbe::set_before_hash(*engine, {});
  }

  meta::NodeId create(const std::string& name, meta::NodeId parent = meta::NodeId::ROOT) {
    auto id = engine->create(parent, name);
    EXPECT_TRUE(id) << id.error().text();
    return *id;
  }
  void write(const meta::NodeId& id, std::uint64_t at, const base::Bytes& b) {
    auto w = run(engine->write(id, at, b));
    ASSERT_TRUE(w) << w.error().text();
  }
  std::optional<meta::Content> content(const meta::NodeId& id) {
    return EngineProbe::with_meta(*engine, [&](const meta::MetaStore& m) -> std::optional<meta::Content> {
      auto n = m.tree().get(id);
      if (!n || !(*n)->content()) return std::nullopt;
      return *(*n)->content();
    });
  }
  // Whether moto itself holds every chunk of `m` (asked past the cache and the fault layer).
  bool in_moto(const model::Manifest& m) {
    for (const auto& c : m.chunk_list()) {
      auto got = run(moto->get(model::ShardKey{m.algorithm, c.hash}));
      if (!got) return false;
    }
    return true;
  }
  // How many chunks of `m` the disk cache holds.
  std::size_t in_disk_cache(const model::Manifest& m) {
    std::size_t n = 0;
    const auto& cache = EngineProbe::cache(*engine);
    for (const auto& c : m.chunk_list()) {
      auto got = run(cache->l2_get(model::ShardKey{m.algorithm, c.hash}));
      if (got) ++n;
    }
    return n;
  }
  SharedStaged staged(const meta::NodeId& id) { return EngineProbe::staging(*engine).get(id); }

  storage::SharedStore moto;
  std::shared_ptr<testing::FaultStore> faults;
  std::shared_ptr<Engine> engine;
};

TEST_F(FinalizePeer, AWriteWhileTheFrozenCopyIsHashedIsKeptForTheNextFinalize) {
  const auto id = create("busy");
  const base::Bytes first = pattern(1, 3 * chunk + 10);
  write(id, 0, first);

  // The hashing task waits until the test has written more.
  std::promise<void> entered, go_on;
  auto go = go_on.get_future().share();
  std::atomic<int> hashes{0};
  EngineProbe::set_before_hash(*engine, [&entered, go, &hashes] {
    if (hashes++ == 0) {
      entered.set_value();
      go.wait();
    }
  });
  auto done = std::make_shared<std::promise<EngineResult<void>>>();
  auto result = done->get_future();
  asio::co_spawn(asio::make_strand(rt.executor()), engine->finalize(id, false),
                 [done](const std::exception_ptr&, EngineResult<void> r) { done->set_value(std::move(r)); });
  entered.get_future().wait();
  const base::Bytes more = pattern(2, 100);
  write(id, chunk + 5, more);
  go_on.set_value();
  ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
  auto r = result.get();
  ASSERT_TRUE(r) << r.error().text();

  // The version holds the frozen bytes; the staged file stays, dirty, for the write after them.
  auto c = content(id);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->state, model::WriteState::ContentDurable);
  auto durable = run(engine->read_manifest(c->version.manifest, 0, c->version.manifest.len));
  ASSERT_TRUE(durable) << durable.error().text();
  EXPECT_TRUE(base::Bytes(durable->span().begin(), durable->span().end()) == first);
  EXPECT_TRUE(in_moto(c->version.manifest));
  auto cell = staged(id);
  ASSERT_TRUE(cell) << "the staged file is not retired under a newer write";
  {
    std::lock_guard lock(cell->mutex);
    EXPECT_TRUE(cell->staged.dirty());
    EXPECT_LT(cell->staged.clean_through, cell->staged.generation);
  }
  ASSERT_TRUE(run(engine->flush(id)));
  base::Bytes both = first;
  std::copy(more.begin(), more.end(), both.begin() + chunk + 5);
  c = content(id);
  durable = run(engine->read_manifest(c->version.manifest, 0, c->version.manifest.len));
  ASSERT_TRUE(durable);
  EXPECT_TRUE(base::Bytes(durable->span().begin(), durable->span().end()) == both);
  EXPECT_FALSE(staged(id));
}

TEST_F(FinalizePeer, ARetryOfTheSameBytesNeitherHashesNorRecordsAgainAndChangedBytesAreAMismatch) {
  vorn::testing::CapturedLog log;
  std::atomic<int> hashes{0};
  EngineProbe::set_before_hash(*engine, [&hashes] { ++hashes; });
  const auto id = create("retried");
  const base::Bytes bytes = pattern(3, 4 * chunk);
  write(id, 0, bytes);

  // The first attempt records the version and fails at the store.
  faults->refuse([](const storage::SharedBytes&) { return true; });
  auto failed = run(engine->finalize(id, false));
  ASSERT_FALSE(failed) << "puts " << faults->puts.load();
  EXPECT_TRUE(std::holds_alternative<EngineError::Upload>(failed.error().v)) << failed.error().text();
  auto recorded = content(id);
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->state, model::WriteState::RecordDurable);
  EXPECT_EQ(hashes.load(), 1);

  // The retry sends what the store lacks, under the same version, without hashing.
  faults->refuse({});
  ASSERT_TRUE(run(engine->finalize(id, false)));
  EXPECT_EQ(hashes.load(), 1) << "hashed again";
  auto durable = content(id);
  ASSERT_TRUE(durable);
  EXPECT_EQ(durable->version.id, recorded->version.id) << "recorded again";
  EXPECT_EQ(durable->state, model::WriteState::ContentDurable);
  EXPECT_TRUE(in_moto(durable->version.manifest));

  // Another file: recorded, failed, then its staged bytes change on the disk behind the engine's
  // back (no new generation): the retry uploads bytes its remembered manifest does not describe.
  const auto other = create("changed");
  const base::Bytes other_bytes = pattern(6, 4 * chunk);
  write(other, 0, other_bytes);
  faults->refuse([](const storage::SharedBytes&) { return true; });
  ASSERT_FALSE(run(engine->finalize(other, false)));
  faults->refuse({});
  {
    const int fd = ::open(EngineProbe::staging(*engine).path_of(other).c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::uint8_t x = 0x5a;
    ASSERT_EQ(::pwrite(fd, &x, 1, 3 * chunk + 9), 1);
    ::close(fd);
  }
  log.take();
  auto mismatch = run(engine->finalize(other, false));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().text(), EngineError{EngineError::Upload{UploadError{UploadError::Mismatch{}}}}.text());
  EXPECT_NE(log.take().find("the bytes uploaded are not the version recorded; staging kept, and hashed again next time id=" +
                            other.text()),
            std::string::npos);
  EXPECT_EQ(hashes.load(), 2) << "the remembered manifest was used";
  // Hashed again, the bytes the staged file holds become the version.
  ASSERT_TRUE(run(engine->finalize(other, false)));
  EXPECT_EQ(hashes.load(), 3);
  auto c = content(other);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->state, model::WriteState::ContentDurable);
  auto back = run(engine->read_manifest(c->version.manifest, 0, c->version.manifest.len));
  ASSERT_TRUE(back);
  base::Bytes want = other_bytes;
  want[3 * chunk + 9] = 0x5a;
  EXPECT_TRUE(base::Bytes(back->span().begin(), back->span().end()) == want);
}

TEST_F(FinalizePeer, AKeptFilesChunksStayInTheDiskCacheOthersOnlyGoToTheStore) {
  auto kept_dir = engine->mkdir(meta::NodeId::ROOT, "kept");
  ASSERT_TRUE(kept_dir);
  const auto kept = create("kept file", *kept_dir);
  const auto plain = create("plain file");
  write(kept, 0, pattern(4, 3 * chunk + 1));
  write(plain, 0, pattern(5, 3 * chunk + 1));
  ASSERT_TRUE(engine->pin(*kept_dir));
  ASSERT_TRUE(engine->under_pin(kept));
  ASSERT_FALSE(engine->under_pin(plain));
  ASSERT_TRUE(run(engine->flush(kept)));
  ASSERT_TRUE(run(engine->flush(plain)));

  const auto k = content(kept), p = content(plain);
  ASSERT_TRUE(k && p);
  EXPECT_TRUE(in_moto(k->version.manifest));
  EXPECT_TRUE(in_moto(p->version.manifest));
  EXPECT_EQ(in_disk_cache(k->version.manifest), k->version.manifest.chunk_list().size());
  EXPECT_EQ(in_disk_cache(p->version.manifest), 0u);
}

}  // namespace
}  // namespace vorn::engine
