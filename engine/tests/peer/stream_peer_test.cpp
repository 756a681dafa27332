// Early streaming over moto, which scripts/test starts on 127.0.0.1: the streamer task sends the
// complete chunks of a large file still being written, sends a chunk again once it changes, and
// leaves small files and drives it cannot seal for alone. Skips when moto is not running.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "vorn/engine/testing/engine_fixture.h"
#include "vorn/engine/testing/engine_probe.h"
#include "vorn/engine/testing/moto_store.h"
#include "vorn/model/encoder.h"
#include "vorn/testing/bytes.h"
#include "vorn/testing/peer.h"

namespace vorn::engine {
namespace {

using namespace std::chrono_literals;
constexpr std::uint64_t mib = 1ull << 20;

using vorn::testing::random_bytes;

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds most = 20s) {
  const auto until = std::chrono::steady_clock::now() + most;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Waits out `passes` more streamer passes; with `idle`, the last of them with no stream task
// running, so what the test then sees is all that went early. (A drive without its key starts a
// stream task every pass that ends at once, sending nothing.)
bool streamer_passed(const Engine& e, std::uint64_t passes, bool idle) {
  const std::uint64_t from = EngineProbe::streamer_passes(e);
  return wait_for(
      [&] { return EngineProbe::streamer_passes(e) >= from + passes && (!idle || EngineProbe::stream_tasks(e) == 0); });
}

class StreamPeer : public testing::EngineFixture {
 protected:
  // The streamer runs on its own; nothing is finalized while the test looks.
  std::shared_ptr<Engine> open_streaming(std::shared_ptr<Keys> keys = nullptr) {
    store_ = testing::moto("engine-stream-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
    if (!store_) return nullptr;
    auto c = config();
    c.cache.reset();
    c.flush_after = 1h;
    c.large_file_quiet = 1h;
    c.longest_wait = 1h;
    c.flush_poll = 10ms;
    if (keys) c.keys = std::move(keys);
    auto h = host();
    auto e = rt.block_on(Engine::open(std::move(c), *store_, std::move(h)));
    EXPECT_TRUE(e) << (e ? "" : e.error().text());
    return e ? *e : nullptr;
  }

  meta::NodeId create(Engine& e, const std::string& name) {
    auto id =
        EngineProbe::with_meta_mut(e, [&](meta::MetaStore& m) { return m.create_file(meta::NodeId::ROOT, name); });
    EXPECT_TRUE(id);
    return *id;
  }
  // Written front to back in 1 MiB pieces, as an application copying a file would.
  void write_sequentially(Engine& e, const meta::NodeId& id, const base::Bytes& bytes) {
    for (std::uint64_t at = 0; at < bytes.size(); at += mib) {
      const auto n = std::min<std::uint64_t>(mib, bytes.size() - at);
      auto w = run(e.write(id, at, std::span(bytes.data() + at, static_cast<std::size_t>(n))));
      ASSERT_TRUE(w) << w.error().text();
    }
  }
  // Whether moto holds the plain chunk [from, from + len) of `bytes` as an unsealed object.
  bool stored(const base::Bytes& bytes, std::uint64_t from, std::uint64_t len) {
    const auto chunk = model::EncodedChunk::of(
        nullptr, base::Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                             bytes.begin() + static_cast<std::ptrdiff_t>(from + len)));
    auto head = run((*store_)->head(chunk.key));
    EXPECT_TRUE(head) << (head ? "" : head.error().text());
    return head && head->has_value() && **head == chunk.stored->size();
  }

  std::optional<storage::SharedStore> store_;
};

TEST_F(StreamPeer, ASequentialWriteStreamsItsCompleteChunksAndAChangedChunkGoesAgain) {
  auto e = open_streaming();
  VORN_NEED_PEER(store_, "moto is not running");
  ASSERT_TRUE(e);
  const std::uint64_t chunk = EngineProbe::config(*e).chunk_size;
  base::Bytes bytes = random_bytes(20 * mib, ::getpid());
  const auto id = create(*e, "large");
  write_sequentially(*e, id, bytes);

  // Chunks 0 and 1 are complete; the last 4 MiB are not a chunk yet.
  ASSERT_TRUE(wait_for([&] { return e->io_stats().early_chunks == 2; })) << e->io_stats().early_chunks;
  ASSERT_TRUE(streamer_passed(*e, 20, /*idle=*/true));
  EXPECT_EQ(e->io_stats().early_chunks, 2u);
  EXPECT_EQ(e->remote_stats().puts, 2u);
  EXPECT_TRUE(stored(bytes, 0, chunk));
  EXPECT_TRUE(stored(bytes, chunk, chunk));
  EXPECT_FALSE(stored(bytes, 2 * chunk, bytes.size() - 2 * chunk));

  // A change inside chunk 0: the new chunk 0 goes up; chunk 1, already there, is not put again.
  const std::string patch = "rewritten at the start";
  ASSERT_TRUE(run(e->write(id, 100, std::span(reinterpret_cast<const std::uint8_t*>(patch.data()), patch.size()))));
  std::copy(patch.begin(), patch.end(), bytes.begin() + 100);
  ASSERT_TRUE(wait_for([&] { return e->remote_stats().puts == 3; })) << e->remote_stats().puts;
  ASSERT_TRUE(streamer_passed(*e, 20, /*idle=*/true));
  EXPECT_EQ(e->remote_stats().puts, 3u);
  EXPECT_TRUE(stored(bytes, 0, chunk));
}

// Nothing goes early: fifty streamer passes later no chunk was sent and the file is still staged.
void expect_nothing_streamed(Engine& e) {
  ASSERT_TRUE(streamer_passed(e, 50, /*idle=*/false));
  EXPECT_EQ(e.io_stats().early_chunks, 0u);
  EXPECT_EQ(e.remote_stats().puts, 0u);
  EXPECT_EQ(EngineProbe::staging(e).dirty().size(), 1u);
}

TEST_F(StreamPeer, AFileBelowTheLargeSizeNeverStreams) {
  auto e = open_streaming();
  VORN_NEED_PEER(store_, "moto is not running");
  ASSERT_TRUE(e);
  write_sequentially(*e, create(*e, "small"), random_bytes(7 * mib, 7));
  expect_nothing_streamed(*e);
}

TEST_F(StreamPeer, ASealedDriveWithoutItsKeyStreamsNothing) {
  auto e = open_streaming(std::make_shared<Keys>(Keys::Unknown{}));
  VORN_NEED_PEER(store_, "moto is not running");
  ASSERT_TRUE(e);
  write_sequentially(*e, create(*e, "sealed"), random_bytes(20 * mib, 9));
  expect_nothing_streamed(*e);
}

}  // namespace
}  // namespace vorn::engine
