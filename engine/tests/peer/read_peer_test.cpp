// The read and write paths over moto, which scripts/test starts on 127.0.0.1, through the chunk
// cache: a new file written, finalized and read back; a large version changed in one small place
// reads its untouched ranges as the source had them, and only the chunks a write or read touches
// leave the store. Skips when moto's address is not in the environment.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>

#include "vorn/engine/testing/engine_fixture.h"
#include "vorn/engine/testing/engine_probe.h"
#include "vorn/engine/testing/moto_store.h"
#include "vorn/engine/testing/versions.h"
#include "vorn/model/encoder.h"
#include "vorn/storage/s3_store.h"
#include "vorn/testing/bytes.h"
#include "vorn/testing/peer.h"

namespace vorn::engine {
namespace {

constexpr std::uint64_t mib = 1ull << 20;
constexpr std::uint32_t chunk = 8u << 20;

using vorn::testing::random_bytes;

std::vector<std::uint8_t> slice(const base::Bytes& b, std::uint64_t from, std::uint64_t to) {
  return {b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to)};
}
std::vector<std::uint8_t> bytes_of(const Bytes& b) { return {b.span().begin(), b.span().end()}; }

// Moto beneath the engine, counting the gets that reach it and the bytes they bring.
class CountedStore final : public storage::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  storage::Task<storage::SharedBytes> get(model::ShardKey key) override {
    auto got = co_await inner_->get(std::move(key));
    ++gets;
    if (got) {
      bytes += (*got)->size();
      largest = std::max<std::uint64_t>(largest, (*got)->size());
    }
    co_return got;
  }
  std::atomic<std::uint64_t> gets{0}, bytes{0}, largest{0};
};

class ReadPeer : public testing::EngineFixture {
 protected:
  // An engine over moto with the cache; paused, so nothing is finalized
  // behind the test's back.
  std::shared_ptr<Engine> open_over(const std::shared_ptr<CountedStore>& counted, bool read_ahead = true) {
    auto c = config();
    c.paused = true;
    if (!read_ahead) c.readahead_bytes = 0;
    auto h = host();
    auto opened = rt.block_on(Engine::open(std::move(c), counted, std::move(h)));
    if (!opened) ADD_FAILURE() << opened.error().text();
    return opened ? *opened : nullptr;
  }
  std::optional<meta::Content> content(Engine& e, const meta::NodeId& id) {
    return EngineProbe::with_meta(e, [&](const meta::MetaStore& m) -> std::optional<meta::Content> {
      auto n = m.tree().get(id);
      if (!n || !(*n)->content()) return std::nullopt;
      return *(*n)->content();
    });
  }
};

TEST_F(ReadPeer, ANewFileWrittenFinalizedAndReadBackThroughTheCache) {
  auto store = testing::moto("engine-read");
  VORN_NEED_PEER(store, "moto is not running");
  auto counted = std::make_shared<CountedStore>(*store);
  auto e = open_over(counted);
  ASSERT_TRUE(e);

  auto id = e->create(meta::NodeId::ROOT, "Quarterly report.pdf");
  ASSERT_TRUE(id) << id.error().text();
  const base::Bytes data = random_bytes(3 * mib, ::getpid() + 1);
  // In the pieces a front end writes, the last one short.
  constexpr std::uint64_t piece = 1000 * 1024;
  for (std::uint64_t at = 0; at < data.size(); at += piece) {
    const auto end = std::min<std::uint64_t>(data.size(), at + piece);
    auto w = run(e->write(*id, at, std::span(data).subspan(at, end - at)));
    ASSERT_TRUE(w) << w.error().text();
  }
  EXPECT_EQ(counted->gets.load(), 0u) << "a new file needs nothing from the store";

  auto finalized = run(e->flush(*id));
  ASSERT_TRUE(finalized) << finalized.error().text();
  EXPECT_FALSE(EngineProbe::staging(*e).get(*id)) << "a settled staging is retired";
  auto c = content(*e, *id);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->state, model::WriteState::ContentDurable);
  EXPECT_EQ(c->version.manifest.len, 3 * mib);

  // Cold: one chunk from moto, read as written; warm: from the cache alone.
  EngineProbe::cache(*e)->clear_with(true);
  auto cold = run(e->read(*id, 0, 3 * mib));
  ASSERT_TRUE(cold) << cold.error().text();
  EXPECT_EQ(bytes_of(*cold), slice(data, 0, 3 * mib));
  EXPECT_EQ(counted->gets.load(), 1u);
  EXPECT_EQ(EngineProbe::cache(*e)->stats().origin_fetches, 1u);
  auto warm = run(e->read(*id, mib - 7, mib));
  ASSERT_TRUE(warm) << warm.error().text();
  EXPECT_EQ(bytes_of(*warm), slice(data, mib - 7, 2 * mib - 7));
  EXPECT_EQ(counted->gets.load(), 1u);
  // Past the end: what is there, then nothing.
  auto tail = run(e->read(*id, 3 * mib - 10, 100));
  ASSERT_TRUE(tail);
  EXPECT_EQ(bytes_of(*tail), slice(data, 3 * mib - 10, 3 * mib));
  auto past = run(e->read(*id, 3 * mib, 100));
  ASSERT_TRUE(past);
  EXPECT_EQ(past->size(), 0u);
}

TEST_F(ReadPeer, ASmallWriteIntoALargeVersionFetchesOneChunkAndReadsTheRestAsTheSource) {
  auto store = testing::moto("engine-read");
  VORN_NEED_PEER(store, "moto is not running");
  auto counted = std::make_shared<CountedStore>(*store);
  // Without read-ahead, so each read's own fetches are counted (read-ahead has tests of its own).
  auto e = open_over(counted, /*read_ahead=*/false);
  ASSERT_TRUE(e);

  // 100 MiB from another device, in the engine's chunk size.
  const base::Bytes source = random_bytes(100 * mib, ::getpid() + 2);
  auto id = e->create(meta::NodeId::ROOT, "large.mov");
  ASSERT_TRUE(id);
  testing::seed_version(rt, *e, *id, source, {.store = *store});
  ASSERT_FALSE(HasFailure());

  // 16 bytes in the middle of chunk 6: only that chunk leaves the store.
  const std::uint64_t at = 6 * std::uint64_t{chunk} + 4321;
  const std::string text = "changed in place";
  const auto patch = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  auto w = run(e->write(*id, at, patch));
  ASSERT_TRUE(w) << w.error().text();
  EXPECT_EQ(w->size, 100 * mib);
  EXPECT_EQ(counted->gets.load(), 1u);
  EXPECT_LE(counted->bytes.load(), std::uint64_t{chunk} + 4096) << "one chunk as stored, at most 8 MiB and its frame";
  {
    auto cell = EngineProbe::staging(*e).get(*id);
    ASSERT_TRUE(cell);
    std::lock_guard lock(cell->mutex);
    ASSERT_TRUE(cell->staged.sparse) << "100 MiB in the engine's chunk size is staged sparse";
  }
  base::Bytes expected = source;
  std::copy(patch.begin(), patch.end(), expected.begin() + static_cast<std::ptrdiff_t>(at));

  // The change and its chunk: from staging alone.
  auto around = run(e->read(*id, at - 100, 300));
  ASSERT_TRUE(around) << around.error().text();
  EXPECT_EQ(bytes_of(*around), slice(expected, at - 100, at + 200));
  EXPECT_EQ(counted->gets.load(), 1u);

  // Untouched ranges, the first byte and the last: each as the source has them, one chunk each.
  struct Range {
    std::uint64_t from, len;
    std::uint64_t gets_after;
  };
  const Range ranges[] = {{0, 4096, 2}, {100 * mib - 4096, 4096, 3}, {80 * mib, 64 * 1024, 4}, {80 * mib + 1, 10, 4}};
  for (const auto& r : ranges) {
    SCOPED_TRACE(::testing::Message() << "from " << r.from);
    auto got = run(e->read(*id, r.from, r.len));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(bytes_of(*got), slice(source, r.from, r.from + r.len));
    EXPECT_EQ(counted->gets.load(), r.gets_after);
  }
  EXPECT_LE(counted->largest.load(), std::uint64_t{chunk} + 4096);

  // Finalized, the new version reads as the source with the change in it.
  auto finalized = run(e->flush(*id));
  ASSERT_TRUE(finalized) << finalized.error().text();
  auto c = content(*e, *id);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->state, model::WriteState::ContentDurable);
  EngineProbe::cache(*e)->clear_with(true);
  for (const std::uint64_t from : {at - 4096, 6 * std::uint64_t{chunk} - 10, 99 * mib}) {
    auto got = run(e->read(*id, from, 8192));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(bytes_of(*got), slice(expected, from, from + 8192)) << "from " << from;
  }
}

TEST_F(ReadPeer, ALargeVersionChangedInOnePlaceFetchesOnlyWhatItsReadsTouch) {
  auto store = testing::moto("engine-read");
  VORN_NEED_PEER(store, "moto is not running");
  auto opened = rt.block_on(Engine::open(config(), *store, host()));
  ASSERT_TRUE(opened) << opened.error().text();
  auto e = *opened;

  // 100 MiB in thirteen chunks, stored and committed as the file's durable version.
  const base::Bytes source = random_bytes(100 * mib, ::getpid());
  const auto made =
      EngineProbe::with_meta_mut(*e, [&](meta::MetaStore& s) { return s.create_file(meta::NodeId{}, "large"); });
  ASSERT_TRUE(made);
  const meta::NodeId id = *made;
  const auto seeded = testing::seed_version(rt, *e, id, source, {.chunk_size = chunk, .store = *store});
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(seeded.encoded.chunks.size(), 13u);
  const model::Manifest manifest = seeded.encoded.manifest;
  const meta::VersionId version = seeded.version;

  // The change: a sparse staging over that version, chunk 6 copied in and 16 bytes written in it.
  auto cell = EngineProbe::staging(*e).create_sparse(
      id, std::nullopt, Sparse::over(id, version, std::make_shared<const model::Manifest>(manifest), chunk));
  ASSERT_TRUE(cell) << cell.error().text();
  const std::uint64_t changed = 6 * std::uint64_t{chunk};
  const auto before_copy = e->remote_gets();
  auto original = run(e->read_manifest(manifest, changed, changed + chunk));
  ASSERT_TRUE(original) << original.error().text();
  EXPECT_EQ(e->remote_gets() - before_copy, 1u);
  base::Bytes expected = source;
  const std::string text = "changed in place";
  {
    std::lock_guard lock((*cell)->mutex);
    ASSERT_TRUE((*cell)->staged.copy_in(6, original->span()));
    ASSERT_TRUE((*cell)->staged.write_at(changed + 1000,
                                          std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 1));
  }
  std::copy(text.begin(), text.end(), expected.begin() + static_cast<std::ptrdiff_t>(changed + 1000));
  ASSERT_TRUE(EngineProbe::staging(*e).promote(id, *cell));
  EngineProbe::cache(*e)->clear_with(true);  // what follows starts cold

  // Around the change: from staging alone.
  const auto gets = e->remote_gets();
  auto around = run(e->read(id, changed + 900, 300));
  ASSERT_TRUE(around) << around.error().text();
  EXPECT_EQ(bytes_of(*around), slice(expected, changed + 900, changed + 1200));
  EXPECT_EQ(e->remote_gets(), gets);

  // An untouched range far from it: one origin fetch of its one chunk, at most 8 MiB.
  const auto fetches = EngineProbe::cache(*e)->stats().origin_fetches;
  const auto down = e->remote_gets();
  auto far = run(e->read(id, 80 * mib, 64 * 1024));
  ASSERT_TRUE(far) << far.error().text();
  EXPECT_EQ(bytes_of(*far), slice(source, 80 * mib, 80 * mib + 64 * 1024));
  EXPECT_EQ(EngineProbe::cache(*e)->stats().origin_fetches - fetches, 1u);
  EXPECT_EQ(e->remote_gets() - down, 1u);

  // Across the change's chunk border: the source's chunk 5 and the staged chunk 6, byte for byte.
  auto border = run(e->read(id, changed - 4096, 8192));
  ASSERT_TRUE(border) << border.error().text();
  EXPECT_EQ(bytes_of(*border), slice(expected, changed - 4096, changed + 4096));
  EXPECT_EQ(EngineProbe::cache(*e)->stats().origin_fetches - fetches, 2u);
}

}  // namespace
}  // namespace vorn::engine
