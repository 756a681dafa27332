// The read path over moto, which scripts/test starts on 127.0.0.1: a large version changed in one
// small place reads its untouched ranges as the source had them, and only the chunks a read
// touches leave the store. Skips when moto's address is not in the environment.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>

#include "../engine_fixture.h"
#include "moto_store.h"
#include "vorn/model/encoder.h"
#include "vorn/storage/s3_store.h"

namespace vorn::engine {
namespace {

constexpr std::uint64_t mib = 1ull << 20;
constexpr std::uint32_t chunk = 8u << 20;

base::Bytes random_bytes(std::size_t n, std::uint64_t seed) {
  base::Bytes b(n);
  std::mt19937_64 rng(seed);
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const std::uint64_t x = rng();
    std::memcpy(b.data() + i, &x, 8);
  }
  return b;
}

std::vector<std::uint8_t> slice(const base::Bytes& b, std::uint64_t from, std::uint64_t to) {
  return {b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to)};
}
std::vector<std::uint8_t> bytes_of(const Bytes& b) { return {b.span().begin(), b.span().end()}; }

class ReadPeer : public testing::EngineFixture {};

TEST_F(ReadPeer, ALargeVersionChangedInOnePlaceFetchesOnlyWhatItsReadsTouch) {
  auto store = testing::moto("engine-read");
  if (!store) GTEST_SKIP() << "moto is not running (scripts/test starts it)";
  auto opened = rt.block_on(Engine::open(config(), *store, host()));
  ASSERT_TRUE(opened) << opened.error().text();
  auto e = *opened;

  // 100 MiB in thirteen chunks, stored and committed as the file's durable version.
  const base::Bytes source = random_bytes(100 * mib, ::getpid());
  auto enc = model::StreamEncoder::make(model::FixedChunker::make(chunk));
  auto chunks = enc.push(source);
  auto done = std::move(enc).finish();
  ASSERT_TRUE(done);
  for (auto& c : done->second) chunks.push_back(std::move(c));
  ASSERT_EQ(chunks.size(), 13u);
  for (const auto& c : chunks) ASSERT_TRUE(run((*store)->put(c.key, c.stored)));
  const model::Manifest manifest = done->first;
  const auto [id, version] = e->with_meta_mut([&](meta::MetaStore& s) {
    auto made = s.create_file(meta::NodeId{}, "large");
    EXPECT_TRUE(made);
    auto v = s.set_content(*made, manifest, model::WriteState::ContentDurable);
    EXPECT_TRUE(v);
    return std::pair(*made, *v);
  });

  // The change: a sparse staging over that version, chunk 6 copied in and 16 bytes written in it.
  auto cell = e->staging().create_sparse(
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
  ASSERT_TRUE(e->staging().promote(id, *cell));
  e->cache()->clear_with(true);  // what follows starts cold

  // Around the change: from staging alone.
  const auto gets = e->remote_gets();
  auto around = run(e->read(id, changed + 900, 300));
  ASSERT_TRUE(around) << around.error().text();
  EXPECT_EQ(bytes_of(*around), slice(expected, changed + 900, changed + 1200));
  EXPECT_EQ(e->remote_gets(), gets);

  // An untouched range far from it: one origin fetch of its one chunk, at most 8 MiB.
  const auto fetches = e->cache()->stats().origin_fetches;
  const auto down = e->remote_gets();
  auto far = run(e->read(id, 80 * mib, 64 * 1024));
  ASSERT_TRUE(far) << far.error().text();
  EXPECT_EQ(bytes_of(*far), slice(source, 80 * mib, 80 * mib + 64 * 1024));
  EXPECT_EQ(e->cache()->stats().origin_fetches - fetches, 1u);
  EXPECT_EQ(e->remote_gets() - down, 1u);

  // Across the change's chunk border: the source's chunk 5 and the staged chunk 6, byte for byte.
  auto border = run(e->read(id, changed - 4096, 8192));
  ASSERT_TRUE(border) << border.error().text();
  EXPECT_EQ(bytes_of(*border), slice(expected, changed - 4096, changed + 4096));
  EXPECT_EQ(e->cache()->stats().origin_fetches - fetches, 2u);
}

}  // namespace
}  // namespace vorn::engine
