/*
 * Exercises range reads over chunked files held in a fake store, and checks both the bytes
 * returned and how many fetches they cost. store_file cuts patterned bytes into equal chunks,
 * seals them when given a keyring, adds them to the store and builds the manifest; the tests then
 * read ranges and compare them with the plain copy kept in File. Damage is registered after the
 * file is stored, because it is addressed by the chunk's hash, and before the read that should
 * meet it. The last test puts a real cache in front of the fake store.
 */
#include "vorn/storage/reader.h"

#include <gtest/gtest.h>

#include "vorn/storage/testing/fake_store.h"
#include "vorn/testing/log.h"
#include "vorn/storage/testing/run.h"
#include "vorn/storage/cache/cache.h"
#include "vorn/testing/temp_dir.h"

namespace vorn::storage {
namespace {

using testing::FakeStore;
using testing::run;

// The ring holds a single key version, with all 32 key bytes set to version + 1, so version 3 uses
// bytes of value 4. A ring made for 9 therefore can't open a file sealed under 3.
model::Keyring keyring(std::uint32_t version) {
  std::array<std::uint8_t, 32> k{};
  k.fill(static_cast<std::uint8_t>(version + 1));
  const std::string ctx = "drive-under-test";
  auto ring = model::Keyring::make(std::span(reinterpret_cast<const std::uint8_t*>(ctx.data()), ctx.size()),
                                   std::vector<model::DriveKey>{model::DriveKey(version, k)}, version);
  EXPECT_TRUE(ring);
  return *ring;
}

// A file of `n` chunks of `size` plain bytes, stored (sealed with `ring` when given) in `store`.
struct File {
  model::Manifest manifest;
  // The unsealed contents in file order, also for sealed files, as the reference to compare reads
  // with.
  model::Bytes plain;
};
File store_file(FakeStore& store, std::size_t n, std::uint32_t size, const model::Keyring* ring = nullptr) {
  File f;
  std::vector<model::ChunkRef> refs;
  for (std::size_t i = 0; i < n; ++i) {
    // The second argument differs per chunk (1, 14, 27 and so on) and, cut to eight bits, doesn't
    // repeat within 256 chunks. Chunks must differ, since tests damage them and count fetches by
    // hash.
    auto p = testing::pattern_bytes(size, static_cast<std::uint8_t>(i * 13 + 1));
    f.plain.insert(f.plain.end(), p.begin(), p.end());
    model::Bytes stored = ring ? ring->sealer()->seal(p) : p;
    const auto key = store.add(std::move(stored));
    // Offset and length describe the plain file, while the hash comes from the stored bytes, which
    // for a sealed chunk are the sealed ones.
    refs.push_back(model::ChunkRef{i * size, size, key.hash});
  }
  auto m = model::Manifest::make(size, std::move(refs));
  EXPECT_TRUE(m);
  f.manifest = *m;
  if (ring) {
    // The manifest is built as a plain one and then marked as sealed. The key version recorded
    // here is the one a reader must find in its own keyring.
    f.manifest.format_version = 2;
    f.manifest.sealing = model::Sealing{model::SealScheme::Aes256GcmV1, *ring->current()};
  }
  return f;
}

// Half-open like read_range: from is included and to is not, so 10 to 20 gives ten bytes. It needs
// from <= to <= b.size().
model::Bytes range(const model::Bytes& b, std::size_t from, std::size_t to) {
  return model::Bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to));
}
// Both overloads return the same vector type, so a slice and a byte buffer can be compared
// directly.
std::vector<std::uint8_t> as_vec(const ByteSlice& s) { return {s.span().begin(), s.span().end()}; }
std::vector<std::uint8_t> as_vec(const model::Bytes& b) { return {b.begin(), b.end()}; }

TEST(Reader, ReadsRangesInFileOrderAcrossChunks) {
  auto store = std::make_shared<FakeStore>();
  auto f = store_file(*store, 5, 1000);
  // With chunks of 1000 bytes: the whole file, a range inside one chunk, the two bytes on either
  // side of a boundary, a range from the middle of chunk 1 to the first 200 bytes of chunk 4, and
  // the file's last byte.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {{0, 5000}, {10, 20}, {999, 1001}, {1500, 4200}, {4999, 5000}};
  for (const auto& [a, b] : cases) {
    auto r = run(read_range(store, f.manifest, a, b, {}));
    ASSERT_TRUE(r) << a << ".." << b << " " << r.error().text();
    EXPECT_EQ(as_vec(*r), as_vec(range(f.plain, a, b))) << a << ".." << b;
  }
}

TEST(Reader, OneSliceSharesTheChunksBuffer) {
  auto store = std::make_shared<FakeStore>();
  auto f = store_file(*store, 2, 1000);
  auto r = run(read_range(store, f.manifest, 100, 200, {}));
  ASSERT_TRUE(r);
  auto whole = run(store->get(model::ShardKey{model::HashAlgorithm::Sha256, f.manifest.chunk_list()[0].hash}));
  // Equal pointers show that a range inside one chunk is a view into the buffer the store handed
  // out, not a copy of it.
  EXPECT_EQ(r->owner().get(), whole->get());
}

TEST(Reader, RefusalsBeforeAnyRequest) {
  auto store = std::make_shared<FakeStore>();
  const auto ring = keyring(3);
  auto f = store_file(*store, 2, 100, &ring);
  // Empty range: no key lookup either.
  auto empty = run(read_range(store, f.manifest, 50, 50, keyring(9)));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto inverted = run(read_range(store, f.manifest, 60, 50, ring));
  ASSERT_FALSE(inverted);
  EXPECT_TRUE(std::holds_alternative<ReadError::Plan>(inverted.error().v));
  EXPECT_TRUE(inverted.error().text().starts_with("planning the read: "));
  // The file is 200 bytes long, so 201 is the first end position that must be refused.
  auto past = run(read_range(store, f.manifest, 0, 201, ring));
  ASSERT_FALSE(past);
  EXPECT_TRUE(std::holds_alternative<ReadError::Plan>(past.error().v));
  auto nokey = run(read_range(store, f.manifest, 0, 10, keyring(9)));
  ASSERT_FALSE(nokey);
  EXPECT_EQ(nokey.error(), (ReadError{ReadError::NoKey{3}}));
  EXPECT_EQ(nokey.error().text(), "the file is sealed with key version 3, which this device does not hold");
  // No fetch was made in any of the four cases, so range and key are both checked before the store
  // is asked.
  EXPECT_EQ(store->gets.load(), 0);
}

TEST(Reader, SealedChunksOpen) {
  auto store = std::make_shared<FakeStore>();
  const auto ring = keyring(3);
  auto f = store_file(*store, 3, 500, &ring);
  // Takes the last 300 bytes of chunk 0, all 500 of chunk 1 and the first 400 of chunk 2, so the
  // offsets have to be applied to the opened bytes.
  auto r = run(read_range(store, f.manifest, 200, 1400, ring));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(as_vec(*r), as_vec(range(f.plain, 200, 1400)));
}

TEST(Reader, DamageIsFetchedOnceMore) {
  struct Case {
    int damaged;
    bool verifies;
    int gets;
    bool ok;
    std::size_t warnings;
  };
  // One damaged read is cured by the second fetch, and two in a row end as corrupt after two
  // fetches. With a store that verifies its own reads, the damaged bytes pass after a single
  // fetch.
  for (const Case c : {Case{1, false, 2, true, 1}, Case{2, false, 2, false, 2}, Case{1, true, 1, true, 0}}) {
    vorn::testing::CapturedLog log{spdlog::level::trace};
    auto store = std::make_shared<FakeStore>();
    store->verifies = c.verifies;
    auto f = store_file(*store, 1, 300);
    const model::ShardKey key{model::HashAlgorithm::Sha256, f.manifest.chunk_list()[0].hash};
    store->damage(key, c.damaged);
    auto r = run(read_range(store, f.manifest, 0, 300, {}));
    EXPECT_EQ(r.has_value(), c.ok) << c.damaged;
    EXPECT_EQ(store->gets.load(), c.gets);
    // A chunk is fetched again at most once, so two damaged reads still log a single refetch.
    EXPECT_EQ(log.count("event=chunk_refetched"), c.damaged == 2 ? 1u : c.warnings);
    // A store that vouches for its reads is not tested again: its bytes pass as they are.
    if (c.ok) {
      EXPECT_EQ(as_vec(*r) == as_vec(f.plain), !c.verifies);
    }
    if (!c.ok && !c.verifies) {
      EXPECT_EQ(r.error(), (ReadError{ReadError::Corrupt{0, key}}));
      EXPECT_EQ(r.error().text(), "chunk at offset 0 did not match its hash \u2014 " + key.path() + " is corrupt");
    }
  }
}

TEST(Reader, LengthIsTestedBeforeTheHash) {
  const model::Bytes b = testing::pattern_bytes(10, 1);
  // These ten bytes match neither the length of 12 nor the empty hash, so the error text shows
  // which test comes first.
  const model::ChunkRef ref{4096, 12, {}};
  auto e = check(b, model::ShardKey{}, ref, 12);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "chunk at offset 4096 is 10 bytes, manifest says 12");
}

TEST(Reader, FortySlicesAtMostSixteenAtOnceInOrder) {
  auto store = std::make_shared<FakeStore>();
  auto f = store_file(*store, 40, 64);
  auto r = run(read_range(store, f.manifest, 0, 40 * 64, {}));
  ASSERT_TRUE(r);
  EXPECT_EQ(as_vec(*r), as_vec(f.plain));
  // An upper bound and not an exact count, because how many fetches overlap depends on scheduling.
  EXPECT_LE(store->max_running.load(), 16);
  EXPECT_EQ(store->gets.load(), 40);
  // A bound of 0 reads one at a time.
  auto one = std::make_shared<FakeStore>();
  auto g = store_file(*one, 5, 64);
  ASSERT_TRUE(run(read_range_with(one, g.manifest, 0, 5 * 64, {}, 0)));
  EXPECT_EQ(one->max_running.load(), 1);
}

TEST(Reader, TheEarliestFailingSliceDecides) {
  auto store = std::make_shared<FakeStore>();
  auto f = store_file(*store, 6, 64);
  auto key = [&](std::size_t i) { return model::ShardKey{model::HashAlgorithm::Sha256, f.manifest.chunk_list()[i].hash}; };
  // Each of the two chunks is damaged for two reads, so the refetch fails as well. Chunk 4 is
  // registered first, yet the error must name chunk 2 at offset 128: position in the file decides,
  // not the order of failure.
  store->damage(key(4), 2);
  store->damage(key(2), 2);
  auto r = run(read_range(store, f.manifest, 0, 6 * 64, {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (ReadError{ReadError::Corrupt{2 * 64, key(2)}}));
}

TEST(Reader, StorageErrorsPassThrough) {
  auto store = std::make_shared<FakeStore>();
  auto f = store_file(*store, 2, 64);
  // Set after store_file, so that only the read meets the error. Its text must come through
  // without a prefix, unlike that of a planning error.
  store->fail_with(StorageError::config("nope"));
  auto r = run(read_range(store, f.manifest, 0, 128, {}));
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().storage_error(), nullptr);
  EXPECT_EQ(r.error().text(), "nope");
}

// Through the cache, the opened form of a sealed chunk is kept: the next slice costs no open and
// no fetch, and still counts as a memory hit.
TEST(Reader, SlicesOfOneSealedChunkOpenItOnce) {
  vorn::testing::TempDir dir;
  // Declared after the directory and before the cache, so it is destroyed after the cache and
  // before the directory is removed.
  boost::asio::thread_pool pool{1};
  auto origin = std::make_shared<FakeStore>();
  const auto ring = keyring(1);
  auto f = store_file(*origin, 1, 100'000, &ring);
  CacheOptions o;
  o.dir = dir.path();
  auto cache = Cache::open(o, pool);
  ASSERT_TRUE(cache);
  auto store = std::make_shared<CachedStore>(origin, *cache);
  // This run finishes before the next one starts, so the second read finds the opened chunk
  // already in memory.
  auto a = run(read_range(store, f.manifest, 0, 10, ring));
  auto b = run(read_range(store, f.manifest, 10, 20, ring));
  ASSERT_TRUE(a && b);
  // The same owner means that both slices view one opened buffer; opening the chunk again would
  // have made another.
  EXPECT_EQ(a->owner().get(), b->owner().get());
  EXPECT_EQ(as_vec(*b), as_vec(range(f.plain, 10, 20)));
  EXPECT_EQ((*cache)->stats().l1_hits, 1u);
  EXPECT_EQ(origin->gets.load(), 1);
  pool.join();
}

}  // namespace
}  // namespace vorn::storage
