/*
 * Runs the chunk cache against a fake origin, a hand-moved clock and a temporary folder, and
 * checks where each read was answered. A read through `CachedStore` tries memory (`l1`), then disk
 * (`l2`), then the origin, and what it fetches fills the tiers above. Tests empty memory to force
 * a disk read, spoil or hold the disk copy to force other paths, and then compare the origin's
 * request counts, the cache's statistics and its log events. The last group covers pins, eviction
 * and clearing.
 */
#include "vorn/storage/cache/cache.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <condition_variable>
#include <mutex>

#include "vorn/platform/fs.h"
#include "vorn/testing/log.h"
#include "vorn/storage/testing/run.h"
#include "vorn/storage/testing/fake_store.h"
#include "vorn/testing/temp_dir.h"

namespace vorn::storage {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeStore;
using testing::run;

// Reports one tebibyte free until a test changes it, so disk space does not interfere by default.
// The value is atomic because a test may change it while the cache's pool threads are running.
struct FakeSpace final : SpaceProbe {
  std::atomic<std::uint64_t> free{1ull << 40};
  std::optional<std::uint64_t> free_bytes(const fs::path&) const override { return free.load(); }
  std::optional<std::uint64_t> opportunistic_bytes(const fs::path&) const override { return std::nullopt; }
};

// Members are destroyed in reverse order, so the temporary folder, declared first, outlives the
// cache and the pool that work in it.
struct Fixture {
  vorn::testing::TempDir dir;
  asio::thread_pool pool{2};
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  std::shared_ptr<FakeSpace> space = std::make_shared<FakeSpace>();
  std::shared_ptr<FakeStore> origin = std::make_shared<FakeStore>();
  std::shared_ptr<Cache> cache;
  std::shared_ptr<CachedStore> store;

  // By default the disk tier may hold 1 GiB and memory 64 MiB, far more than these tests store, so
  // nothing is evicted for size unless a test asks. `at` places the cache outside the temporary
  // folder, and `probe` replaces the fake free-space figure.
  explicit Fixture(std::uint64_t l2_max = 1ull << 30, std::uint64_t l1_max = 64ull << 20,
                   std::shared_ptr<SpaceProbe> probe = nullptr, std::string at = {}) {
    CacheOptions o;
    o.dir = at.empty() ? fs::path(dir.path()) / "cache" : fs::path(at);
    o.l1_max_bytes = l1_max;
    o.l2_max_bytes = l2_max;
    // With no reserve, only the probe's figure and the ceiling decide whether a chunk fits on
    // disk.
    o.min_free_bytes = 0;
    auto c = Cache::open(o, pool, clock, probe ? probe : space);
    EXPECT_TRUE(c);
    cache = *c;
    store = std::make_shared<CachedStore>(origin, cache);
  }
  // Waits for work still on the pool before any member is destroyed, so a disk write cannot run
  // against a folder that is being removed.
  ~Fixture() { pool.join(); }
  Result<SharedBytes> get(const model::ShardKey& k) { return run(store->get(k)); }
  // The path is where the entry would be; the file need not exist.
  fs::path file_of(const model::ShardKey& k) { return cache->l2().path(k); }
};

// Runs `n` gets of one key at once on this thread's test context.
std::vector<Result<SharedBytes>> concurrent_gets(CachedStore& store, const model::ShardKey& key, int n,
                                                 FakeStore& origin) {
  return run([&]() -> asio::awaitable<std::vector<Result<SharedBytes>>> {
    // Slots are optional because the readers fill them later. All are filled once `left` reaches
    // zero, so the dereference when they are gathered is sound.
    std::vector<std::optional<Result<SharedBytes>>> out(static_cast<std::size_t>(n));
    runtime::Event all_done;
    // A plain int is enough, since all the readers run on this one test context.
    int left = n;
    auto ex = co_await asio::this_coro::executor;
    // Held before the readers start; otherwise the first fetch could finish early and the rest
    // would be memory hits instead of waiters.
    origin.hold();
    for (int i = 0; i < n; ++i)
      asio::co_spawn(ex, [&, i]() -> asio::awaitable<void> {
        // `i` is captured by value because the loop has moved on by the time the coroutine stores
        // its result.
        out[static_cast<std::size_t>(i)] = co_await store.get(key);
        if (--left == 0) all_done.set();
      }, asio::detached);
    // Let every reader reach its wait before the one fetch may answer.
    for (int i = 0; i < 50; ++i) co_await asio::post(ex, asio::use_awaitable);
    origin.release();
    co_await all_done.wait();
    std::vector<Result<SharedBytes>> r;
    for (auto& o : out) r.push_back(std::move(*o));
    co_return r;
  }());
}

// One reader fetches and the other 63 wait for its result, hence one origin get and 63 coalesced
// reads.
TEST(CachedStore, SixtyFourReadersOfOneColdChunkCauseOneFetch) {
  Fixture f;
  const auto bytes = testing::pattern_bytes(100'000, 3);
  const auto k = f.origin->add(bytes);
  auto results = concurrent_gets(*f.store, k, 64, *f.origin);
  for (const auto& r : results) {
    ASSERT_TRUE(r);
    EXPECT_EQ(**r, bytes);
  }
  EXPECT_EQ(f.origin->gets.load(), 1);
  const auto s = f.cache->stats();
  EXPECT_EQ(s.origin_fetches, 1u);
  EXPECT_EQ(s.coalesced, 63u);
  EXPECT_FALSE(f.cache->is_in_flight(k));
  EXPECT_TRUE(fs::exists(f.file_of(k)));  // written to disk once, while the others waited
}

// A damaged answer is fetched again exactly once. With one damaged copy the second get is good and
// the read succeeds; with two the read fails as corrupt after the second get, with no third
// attempt, and nothing enters memory.
TEST(CachedStore, OriginDamage) {
  struct Case {
    int damaged;
    bool served;
    std::uint64_t verify_failures;
  };
  for (const Case c : {Case{0, true, 0}, Case{1, true, 1}, Case{2, false, 2}}) {
    Fixture f;
    vorn::testing::CapturedLog log{spdlog::level::trace};
    const auto bytes = testing::pattern_bytes(5000, 9);
    const auto k = f.origin->add(bytes);
    f.origin->damage(k, c.damaged);
    auto r = f.get(k);
    EXPECT_EQ(r.has_value(), c.served) << c.damaged;
    if (c.served) EXPECT_EQ(**r, bytes);
    else EXPECT_EQ(r.error(), StorageError::corrupt(k));
    // Both damaged cases end at two gets: the first attempt and the single retry.
    EXPECT_EQ(f.origin->gets.load(), c.damaged == 0 ? 1 : 2);
    EXPECT_EQ(f.cache->stats().origin_verify_failures, c.verify_failures);
    EXPECT_EQ(log.count("event=chunk_refetched"), c.damaged == 1 ? 1u : 0u);
    EXPECT_EQ(log.count("event=chunk_damaged"), c.damaged == 2 ? 1u : 0u);
    EXPECT_EQ(f.cache->l1().contains(k), c.served);
  }
}

TEST(CachedStore, DiskCopyThatNoLongerMatchesItsKeyIsDroppedAndRefetched) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> spoil;
  };
  // The pattern with seed 1 starts with byte 1, so writing 0x5a over it really changes the file.
  // The dangling link keeps a directory entry at the path while making it impossible to open.
  const Case cases[] = {
      {"bit rot", [](const fs::path& p) { std::fstream(p, std::ios::in | std::ios::out | std::ios::binary).put('\x5a'); }},
      {"cut short", [](const fs::path& p) { fs::resize_file(p, 10); }},
      {"unreadable", [](const fs::path& p) { fs::remove(p); fs::create_symlink("/nowhere", p); }},
  };
  for (const auto& c : cases) {
    Fixture f;
    vorn::testing::CapturedLog log{spdlog::level::trace};
    const auto bytes = testing::pattern_bytes(4096, 1);
    const auto k = f.origin->add(bytes);
    ASSERT_TRUE(f.get(k));
    // Without this the next read would be served from memory and never look at the spoiled file.
    f.cache->l1().clear();
    c.spoil(f.file_of(k));
    auto r = f.get(k);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(**r, bytes) << c.name;
    EXPECT_EQ(f.origin->gets.load(), 2) << c.name;
    // A file that cannot be opened yields no bytes to check, so it is refetched without counting
    // as a verification failure or logging damage.
    const bool damaged = std::string(c.name) != "unreadable";
    EXPECT_EQ(f.cache->stats().l2_verify_failures, damaged ? 1u : 0u) << c.name;
    EXPECT_EQ(log.count("event=cache_chunk_damaged"), damaged ? 1u : 0u) << c.name;
    // The fresh copy went back to disk, whole.
    f.cache->l1().clear();
    ASSERT_TRUE(f.get(k));
    EXPECT_EQ(f.origin->gets.load(), 2) << c.name;
    // Only this last read counts as a disk hit; the read that met the spoiled file does not.
    EXPECT_EQ(f.cache->stats().l2_hits, 1u) << c.name;
  }
}

// Every disk hit is hashed, however often the copy was served before and however unchanged its
// file seems: a copy changed with its size and times put back (as a decaying medium leaves them)
// is dropped on the next hit and the chunk comes from the store.
TEST(CachedStore, EveryDiskHitIsHashed) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> spoil;
  };
  // Overwrites the first byte in place, then restores access and modification times, so the size,
  // times and inode all look untouched. Only hashing the contents can tell.
  const auto rewrite_keeping_times = [](const fs::path& p) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    std::fstream(p, std::ios::in | std::ios::out | std::ios::binary).put('\x5a');
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  };
  // Builds a same-sized file with one bit changed and renames it over the entry. The path then
  // leads to a different inode with the old size and times.
  const auto replace_keeping_times = [](const fs::path& p) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    std::string body;
    {
      std::ifstream in(p, std::ios::binary);
      body.assign(std::istreambuf_iterator<char>(in), {});
    }
    body[0] = static_cast<char>(body[0] ^ 1);
    const fs::path other = p.string() + ".other";
    std::ofstream(other, std::ios::binary) << body;
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), times, 0), 0);
    fs::rename(other, p);
  };
  const Case cases[] = {
      {"changed in place, times put back", rewrite_keeping_times},
      {"replaced by a file of the same size and times", replace_keeping_times},
      {"cut short", [](const fs::path& p) { fs::resize_file(p, 10); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const auto bytes = testing::pattern_bytes(4096, 4);
    const auto k = f.origin->add(bytes);
    ASSERT_TRUE(f.get(k));
    // Two clean disk hits come first, so a cache that stopped hashing a copy after it had proved
    // good would be caught by the spoiled read.
    for (int i = 0; i < 2; ++i) {
      f.cache->l1().clear();
      ASSERT_TRUE(f.get(k));
    }
    EXPECT_EQ(f.cache->stats().l2_hits, 2u);
    c.spoil(f.file_of(k));
    f.cache->l1().clear();
    auto r = f.get(k);
    ASSERT_TRUE(r);
    EXPECT_EQ(**r, bytes);
    EXPECT_EQ(f.origin->gets.load(), 2);
    EXPECT_EQ(f.cache->stats().l2_verify_failures, 1u);
    // Still 2: a copy that fails its check is a verification failure and not a hit.
    EXPECT_EQ(f.cache->stats().l2_hits, 2u);
  }
}

// A file in the disk cache larger than any stored chunk is damaged whatever it holds, and is
// refused without being read: a sparse file of two tebibytes costs nothing to refuse.
TEST(CachedStore, ADiskCopyLargerThanAChunkIsRefusedUnread) {
  Fixture f;
  vorn::testing::CapturedLog log{spdlog::level::trace};
  const auto bytes = testing::pattern_bytes(4096, 6);
  const auto k = f.origin->add(bytes);
  ASSERT_TRUE(f.get(k));
  f.cache->l1().clear();
  std::error_code ec;
  // Growing the file adds a hole rather than data, so it takes up almost no space. The error-code
  // form lets a file system that refuses the size fail the assertion with a message instead of
  // throwing.
  fs::resize_file(f.file_of(k), 2ull << 40, ec);
  ASSERT_FALSE(ec) << ec.message();
  auto r = f.get(k);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(**r, bytes);
  EXPECT_EQ(f.origin->gets.load(), 2);
  EXPECT_EQ(f.cache->stats().l2_verify_failures, 1u);
  EXPECT_EQ(log.count("event=cache_chunk_damaged"), 1u);
  EXPECT_EQ(fs::file_size(f.file_of(k)), bytes.size());  // the fresh copy replaced it
}

// The second read comes from disk and refills memory, so the third never reaches the disk: one hit
// on each tier and one fetch.
TEST(CachedStore, DiskHitsVerifyOnceThenServeFromMemory) {
  Fixture f;
  const auto k = f.origin->add(testing::pattern_bytes(1000, 2));
  ASSERT_TRUE(f.get(k));
  f.cache->l1().clear();
  ASSERT_TRUE(f.get(k));
  ASSERT_TRUE(f.get(k));
  const auto s = f.cache->stats();
  EXPECT_EQ(s.l2_hits, 1u);
  EXPECT_EQ(s.l1_hits, 1u);
  EXPECT_EQ(s.origin_fetches, 1u);
}

TEST(CachedStore, WithoutADiskCeilingOnlyPinnedChunksGoToDisk) {
  Fixture f(/*l2_max=*/0);
  const auto a = f.origin->add(testing::pattern_bytes(100, 1));
  const auto b = f.origin->add(testing::pattern_bytes(100, 2));
  // The pin is set before the chunk is fetched, so a pin has to work for a key the cache does not
  // hold yet.
  f.cache->pin_keys({b});
  ASSERT_TRUE(f.get(a));
  ASSERT_TRUE(f.get(b));
  EXPECT_FALSE(fs::exists(f.file_of(a)));
  EXPECT_TRUE(fs::exists(f.file_of(b)));
  EXPECT_TRUE(f.cache->is_on_disk(b));
}

// The gap is measured from the previous read, not the first. The five reads span 4.5 seconds, but
// each comes 900 ms after the one before, so none promotes the entry.
TEST(CachedStore, ReadsWithinASecondNeverPromote) {
  Fixture f;
  const auto k = f.origin->add(testing::pattern_bytes(100, 1));
  const auto other = f.origin->add(testing::pattern_bytes(100, 2));
  ASSERT_TRUE(f.get(k));
  ASSERT_TRUE(f.get(other));
  for (int i = 0; i < 5; ++i) {
    f.clock->advance(900ms);
    ASSERT_TRUE(f.get(k));
  }
  // Still on probation: the older entry is the first victim.
  auto v = f.cache->l2().evict_bytes(1);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].first, f.file_of(k));
}

// A gap of exactly one second is enough. `k` is the older entry, yet `other` is evicted first, so
// `k` must have been promoted. The promoting read is a memory hit, which shows that such reads
// count for the disk order too.
TEST(CachedStore, AReadASecondAfterThePreviousPromotes) {
  Fixture f;
  const auto k = f.origin->add(testing::pattern_bytes(100, 1));
  const auto other = f.origin->add(testing::pattern_bytes(100, 2));
  ASSERT_TRUE(f.get(k));
  ASSERT_TRUE(f.get(other));
  f.clock->advance(1s);
  ASSERT_TRUE(f.get(k));
  auto v = f.cache->l2().evict_bytes(1);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].first, f.file_of(other));
}

// Covers the three places a prefetch can find its chunk: in memory it is skipped, on disk it is
// lifted into memory without a request, and otherwise it is fetched from the origin. All three
// count as prefetches, the skipped one included.
TEST(CachedStore, Prefetch) {
  Fixture f;
  const auto mem = f.origin->add(testing::pattern_bytes(100, 1));
  const auto disk = f.origin->add(testing::pattern_bytes(100, 2));
  const auto cold = f.origin->add(testing::pattern_bytes(100, 3));
  ASSERT_TRUE(f.get(mem));
  ASSERT_TRUE(f.get(disk));
  f.cache->l1().remove(disk);
  ASSERT_TRUE(run(f.store->prefetch(mem)));
  EXPECT_EQ(f.cache->stats().prefetch_skips, 1u);
  ASSERT_TRUE(run(f.store->prefetch(disk)));
  EXPECT_TRUE(f.cache->l1().contains(disk));
  EXPECT_EQ(f.origin->gets.load(), 2);
  ASSERT_TRUE(run(f.store->prefetch(cold)));
  EXPECT_EQ(f.origin->gets.load(), 3);
  // The fetched chunk stays counted as unread until a real read uses it, which moves it from
  // `prefetch_unread` to `prefetch_useful`.
  EXPECT_EQ(f.cache->stats().prefetch_unread, 1u);
  f.clock->advance(2s);
  ASSERT_TRUE(f.get(cold));  // the first real read: useful, and no promotion
  const auto s = f.cache->stats();
  EXPECT_EQ(s.prefetches, 3u);
  EXPECT_EQ(s.prefetch_useful, 1u);
  EXPECT_EQ(s.prefetch_unread, 0u);
}

// The size is answered first from memory and then from disk, so the origin sees no `head` at all.
TEST(CachedStore, HeadAndDelete) {
  Fixture f;
  const auto k = f.origin->add(testing::pattern_bytes(321, 1));
  ASSERT_TRUE(f.get(k));
  EXPECT_EQ(run(f.store->head(k)).value(), std::optional<std::uint64_t>{321});
  f.cache->l1().clear();
  EXPECT_EQ(run(f.store->head(k)).value(), std::optional<std::uint64_t>{321});
  EXPECT_EQ(f.origin->heads.load(), 0);
  f.origin->fail_with(StorageError::config("refused"));
  EXPECT_FALSE(run(f.store->delete_(k)));
  // When the origin refuses the delete, the local copy stays. Local copies go only once the origin
  // has deleted the chunk.
  EXPECT_TRUE(f.cache->is_on_disk(k));
  f.origin->fail_with(std::nullopt);
  ASSERT_TRUE(run(f.store->delete_(k)));
  EXPECT_FALSE(f.cache->is_on_disk(k));
  EXPECT_FALSE(fs::exists(f.file_of(k)));
  EXPECT_FALSE(f.cache->l1().contains(k));
}

// Both reads succeed and both failed writes are counted, but only the first is logged, so a broken
// disk does not flood the log.
TEST(CachedStore, WriteFailuresAreLoggedOnceAndNeverFailARead) {
  Fixture f;
  vorn::testing::CapturedLog log{spdlog::level::trace};
  const auto a = f.origin->add(testing::pattern_bytes(100, 1));
  const auto b = f.origin->add(testing::pattern_bytes(100, 2));
  // A file where the entries' folder should be: every write fails.
  fs::remove_all(fs::path(f.cache->dir()) / "blocks" / "sha256");
  // A regular file at this path stops the cache from creating or using a folder there. This works
  // even for root, which permission bits would not stop.
  std::ofstream(fs::path(f.cache->dir()) / "blocks" / "sha256") << "in the way";
  ASSERT_TRUE(f.get(a));
  ASSERT_TRUE(f.get(b));
  EXPECT_EQ(f.cache->stats().l2_write_failures, 2u);
  EXPECT_EQ(log.count("event=cache_write_failed"), 1u);
  EXPECT_FALSE(f.cache->is_on_disk(a));
}

// Each chunk skipped for lack of room is counted, while the warning appears once. When space
// returns, the next chunk is written and the recovery is logged.
TEST(CachedStore, NoRoomWarnsOnceAndRoomReturning) {
  Fixture f;
  vorn::testing::CapturedLog log{spdlog::level::trace};
  f.space->free = 0;
  const auto a = f.origin->add(testing::pattern_bytes(100, 1));
  const auto b = f.origin->add(testing::pattern_bytes(100, 2));
  const auto c = f.origin->add(testing::pattern_bytes(100, 3));
  ASSERT_TRUE(f.get(a));
  ASSERT_TRUE(f.get(b));
  EXPECT_EQ(f.cache->stats().l2_space_skips, 2u);
  EXPECT_EQ(log.count("event=cache_disk_full"), 1u);
  f.space->free = 1ull << 30;
  ASSERT_TRUE(f.get(c));
  EXPECT_EQ(log.count("disk cache has room again"), 1u);
  EXPECT_TRUE(f.cache->is_on_disk(c));
}

// A real full disk: a small tmpfs this test mounts (tests run as root; skipped where mounting
// is refused).
TEST(CachedStore, AFullDiskServesFromMemoryAndOrigin) {
  vorn::testing::TempDir mnt;
  if (::mount("tmpfs", mnt.path().c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "cannot mount a tmpfs";
  // Declared before the inner block that holds the fixture, so the cache and its pool are gone
  // before the volume is detached, and the mount folder is removed last.
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{mnt.path()};
  vorn::testing::CapturedLog log{spdlog::level::trace};
  {
    Fixture f(1ull << 30, 64ull << 20, system_space(), mnt.path() + "/cache");
    // Most of the volume held by a file the cache cannot evict.
    std::ofstream(mnt.path() + "/filler", std::ios::binary) << std::string(900'000, 'f');
    std::vector<model::ShardKey> keys;
    // The volume is 1,048,576 bytes and the filler takes 900,000, leaving under 150,000: not
    // enough for even one chunk of 300,000 bytes. All six still fit easily in the memory tier.
    for (std::uint8_t i = 0; i < 6; ++i) keys.push_back(f.origin->add(testing::pattern_bytes(300'000, i)));
    for (const auto& k : keys) ASSERT_TRUE(f.get(k));
    const auto s = f.cache->stats();
    // The cache may see the shortage in the free-space figure or only when a write fails, so the
    // test accepts either, but expects a single warning in total.
    EXPECT_GT(s.l2_space_skips + s.l2_write_failures, 0u);
    EXPECT_EQ(log.count("event=cache_disk_full") + log.count("event=cache_write_failed"), 1u);
    for (const auto& k : keys) {
      auto r = f.get(k);
      ASSERT_TRUE(r);
      EXPECT_TRUE(k.verifies(**r));
    }
  }
}

// The read is cancelled while the origin is held. If its flight stayed registered, later readers
// of the key could wait for a fetch that nobody is running.
TEST(CachedStore, AnAbandonedReadEndsItsFlight) {
  Fixture f;
  const auto k = f.origin->add(testing::pattern_bytes(100, 1));
  f.origin->hold();
  const bool won = run([&]() -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    // `||` finishes with whichever side completes first and cancels the other. The gate is shut,
    // so the posted step wins and the result has index 1.
    auto r = co_await (f.store->get(k) || asio::post(ex, asio::use_awaitable));
    co_return r.index() == 0;
  }());
  EXPECT_FALSE(won);
  EXPECT_FALSE(f.cache->is_in_flight(k));
  f.origin->release();
  ASSERT_TRUE(f.get(k));
  // Only the later, completed fetch is counted.
  EXPECT_EQ(f.cache->stats().origin_fetches, 1u);
}

TEST(CachedStore, AReaderArrivingDuringAFetchWaitsForItInsteadOfTheDisk) {
  Fixture f;
  const auto k = f.origin->add(testing::pattern_bytes(100, 1));
  ASSERT_TRUE(f.get(k));
  f.cache->l1().clear();
  // The fetch of a flight in progress is simulated by holding the key's mutex.
  auto flight = f.cache->flight_lock(k);
  auto guard = flight->try_lock();
  ASSERT_TRUE(guard);
  auto r = run([&]() -> asio::awaitable<Result<SharedBytes>> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      // Gives the reader twenty turns on the shared executor to reach its wait before the hit
      // count is checked.
      for (int i = 0; i < 20; ++i) co_await asio::post(ex, asio::use_awaitable);
      EXPECT_EQ(f.cache->stats().l2_hits, 0u);  // not read while the fetch runs
      guard->unlock();
    }, asio::detached);
    co_return co_await f.store->get(k);
  }());
  ASSERT_TRUE(r);
  // Once the lock is free the reader finds the disk copy and uses it, without a second origin
  // request.
  EXPECT_EQ(f.cache->stats().l2_hits, 1u);
  EXPECT_EQ(f.origin->gets.load(), 1);
  // The test opened this flight by hand, so it also has to end it.
  f.cache->flight_done(k);
}

// A disk whose renames (the last step of writing a cache entry) wait until the test lets them go.
struct HeldRenames final : platform::PosixFs {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> waiting{0};
  platform::IoResult<void> rename(const std::string& from, const std::string& to) override {
    std::unique_lock lock(mutex);
    waiting.fetch_add(1);
    // Blocks the calling thread, not just a coroutine. The wait gives up the mutex, so several
    // renames can be held at once; the real rename then runs with the mutex taken again, one at a
    // time.
    cv.wait(lock, [&] { return open; });
    return platform::PosixFs::rename(from, to);
  }
  void let_go() {
    std::lock_guard lock(mutex);
    // Set under the mutex so that a rename between its check and its sleep cannot miss the
    // wake-up. It is never set back, so later renames pass straight through.
    open = true;
    cv.notify_all();
  }
};

struct HeldDiskFixture {
  vorn::testing::TempDir dir;
  asio::thread_pool pool{2};
  std::shared_ptr<HeldRenames> disk = std::make_shared<HeldRenames>();
  std::shared_ptr<FakeStore> origin = std::make_shared<FakeStore>();
  std::shared_ptr<Cache> cache;
  std::shared_ptr<CachedStore> store;
  HeldDiskFixture() {
    // Both size ceilings keep their defaults here.
    CacheOptions o;
    o.dir = fs::path(dir.path()) / "cache";
    o.min_free_bytes = 0;
    auto c = Cache::open(o, pool, std::make_shared<runtime::ManualClock>(), std::make_shared<FakeSpace>(), disk);
    EXPECT_TRUE(c);
    cache = *c;
    store = std::make_shared<CachedStore>(origin, cache);
  }
  ~HeldDiskFixture() {
    // Must come before the join: a pool thread stuck in a held rename would otherwise never
    // finish, and the join would hang.
    disk->let_go();
    pool.join();
  }
};

// A cold read has its verified bytes without waiting for the chunk's disk copy; a reader that
// comes while the copy is written gets it from memory, even once the memory tier let it go; and
// the copy lands on disk afterwards, whole.
TEST(CachedStore, AColdReadDoesNotWaitForTheDiskCopy) {
  HeldDiskFixture f;
  const auto bytes = testing::pattern_bytes(50'000, 7);
  const auto k = f.origin->add(bytes);
  // (The test runner takes a coroutine with a value.)
  run([&]() -> asio::awaitable<bool> {
    auto first = co_await f.store->get(k);
    // Expectations rather than assertions, because the ASSERT macros use a plain `return`, which a
    // coroutine does not allow.
    EXPECT_TRUE(first && **first == bytes);
    EXPECT_FALSE(f.cache->is_on_disk(k));  // its copy is still held at the rename
    // With memory empty and no entry on disk yet, the second read can avoid the origin only by
    // using the copy still being written.
    f.cache->l1().clear();
    auto second = co_await f.store->get(k);
    EXPECT_TRUE(second && **second == bytes);
    EXPECT_EQ(f.origin->gets.load(), 1);
    auto size = co_await f.store->head(k);
    EXPECT_TRUE(size && *size == std::optional<std::uint64_t>{bytes.size()});
    // Has to precede the wait for settled writes, which could not end while the rename is held.
    f.disk->let_go();
    co_await f.cache->writes_settled();
    EXPECT_TRUE(f.cache->is_on_disk(k));
    f.cache->l1().clear();
    auto third = co_await f.store->get(k);
    EXPECT_TRUE(third && **third == bytes);
    co_return true;
  }());
  EXPECT_EQ(f.origin->gets.load(), 1);
  // Only the third read is a disk hit; the second was served from the pending copy.
  EXPECT_EQ(f.cache->stats().l2_hits, 1u);
  EXPECT_EQ(f.cache->stats().origin_fetches, 1u);
}

// A chunk dropped while its disk copy is being written (deleted, evicted, the cache cleared) is
// not recorded once the copy is written, and its file does not stay behind.
TEST(CachedStore, AChunkDroppedWhileItsCopyIsWrittenStaysOffTheDisk) {
  // Each case drops the chunk by a different route while its rename is still held.
  struct Case {
    const char* name;
    std::function<asio::awaitable<void>(HeldDiskFixture&, const model::ShardKey&)> drop;
  };
  const Case cases[] = {
      {"deleted",
       [](HeldDiskFixture& f, const model::ShardKey& k) -> asio::awaitable<void> {
         auto r = co_await f.store->delete_(k);
         EXPECT_TRUE(r);
       }},
      {"evicted",
       [](HeldDiskFixture& f, const model::ShardKey& k) -> asio::awaitable<void> {
         f.cache->evict_keys({k});
         co_return;
       }},
      {"cleared",
       [](HeldDiskFixture& f, const model::ShardKey&) -> asio::awaitable<void> {
         f.cache->clear_with(true);
         co_return;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldDiskFixture f;
    const auto k = f.origin->add(testing::pattern_bytes(20'000, 8));
    run([&]() -> asio::awaitable<bool> {
      auto got = co_await f.store->get(k);
      EXPECT_TRUE(got);
      co_await c.drop(f, k);
      // The drop takes effect at once: later readers must not be given the pending copy, although
      // its write has not finished.
      EXPECT_FALSE(f.cache->pending_copy(k));
      f.disk->let_go();
      co_await f.cache->writes_settled();
      co_return true;
    }());
    EXPECT_FALSE(f.cache->is_on_disk(k));
    // The rename does go ahead after the drop, so this also checks that the file it put in place
    // was removed.
    EXPECT_FALSE(fs::exists(f.cache->l2().path(k)));
  }
}

TEST(L1Opened, TheOpenedFormCountsInTheCeilingAndGoesWithItsEntry) {
  auto clock = std::make_shared<runtime::ManualClock>();
  L1 l1(1000, clock);
  const auto a = model::ShardKey::for_stored_bytes(testing::pattern_bytes(400, 1));
  const auto b = model::ShardKey::for_stored_bytes(testing::pattern_bytes(400, 2));
  // The zero-filled buffers do not hash to these keys; `L1` stores what it is given and leaves
  // verification to its callers.
  l1.insert(a, std::make_shared<const model::Bytes>(400));
  l1.insert(b, std::make_shared<const model::Bytes>(400));
  l1.keep_opened(b, 7, std::make_shared<const model::Bytes>(340));  // 1140 > 1000: the older entry goes
  EXPECT_FALSE(l1.contains(a));
  // 400 + 400 + 340 is 1140, so `a` with its 400 bytes goes, leaving `b` with 400 sealed and 340
  // opened.
  EXPECT_EQ(l1.bytes(), 740u);
  EXPECT_FALSE(l1.read_opened(b, 8));  // another key version
  EXPECT_TRUE(l1.read_opened(b, 7));
  l1.insert(b, std::make_shared<const model::Bytes>(400));  // new sealed bytes drop the opened form
  EXPECT_FALSE(l1.read_opened(b, 7));
  // Inserting under the same key replaces the entry: the old 400 bytes and the 340 opened ones are
  // both taken off the total.
  EXPECT_EQ(l1.bytes(), 400u);
}

// ---- Upkeep ----

struct Upkeep : ::testing::Test {
  Fixture f;
  std::vector<model::ShardKey> keys;
  void SetUp() override {
    for (std::uint8_t i = 0; i < 4; ++i) {
      keys.push_back(f.origin->add(testing::pattern_bytes(1000u + i, i)));
      ASSERT_TRUE(f.get(keys.back()));
    }
  }
};

TEST_F(Upkeep, PinsSurviveEvictionAndADoublePinNeedsTwoUnpins) {
  f.cache->pin_keys({keys[0]});
  f.cache->pin_keys({keys[0]});
  // Asks for far more than the 4006 bytes held, so everything that may go does go. The pinned 1000
  // bytes are spared.
  EXPECT_EQ(f.cache->reclaim_bytes(1ull << 40), 1001u + 1002u + 1003u);
  EXPECT_TRUE(fs::exists(f.file_of(keys[0])));
  f.cache->unpin_keys({keys[0]}, false);
  // One of the two pins is still in place, so nothing is freed yet.
  EXPECT_EQ(f.cache->evict_keys({keys[0]}), 0u);
  f.cache->unpin_keys({keys[0]}, false);
  EXPECT_EQ(f.cache->evict_keys({keys[0]}), 1000u);
  EXPECT_FALSE(fs::exists(f.file_of(keys[0])));
  // Counts the three entries that `reclaim_bytes` removed; the one dropped by `evict_keys` is not
  // included.
  EXPECT_EQ(f.cache->stats().l2_evictions, 3u);
}

// With the flag set, removing the last pin also drops the chunk from disk and memory, where a
// plain unpin leaves it in place.
TEST_F(Upkeep, UnpinWithDropDeletesAndForgets) {
  f.cache->pin_keys({keys[1]});
  f.cache->unpin_keys({keys[1]}, true);
  EXPECT_FALSE(fs::exists(f.file_of(keys[1])));
  EXPECT_FALSE(f.cache->l1().contains(keys[1]));
}

TEST_F(Upkeep, EvictKeysSparesPinnedOnes) {
  f.cache->pin_keys({keys[0]});
  // Only the unpinned chunk's 1001 bytes are freed; the pinned one is passed over without an error
  // and keeps its memory copy too.
  EXPECT_EQ(f.cache->evict_keys({keys[0], keys[1]}), 1001u);
  EXPECT_TRUE(f.cache->l1().contains(keys[0]));
  EXPECT_FALSE(f.cache->l1().contains(keys[1]));
  EXPECT_TRUE(f.cache->is_on_disk(keys[0]));
}

TEST_F(Upkeep, EvictUnusedKeepsTheSetAndLeavesMemory) {
  // The set to keep is given as key paths. Only disk entries are evicted, so `keys[0]` can still
  // be read from memory.
  EXPECT_EQ(f.cache->evict_unused({keys[2].path()}), 1000u + 1001u + 1003u);
  EXPECT_TRUE(f.cache->is_on_disk(keys[2]));
  EXPECT_TRUE(f.cache->l1().contains(keys[0]));
  // An empty set keeps nothing, so the last chunk of 1002 bytes goes as well.
  EXPECT_EQ(f.cache->evict_unused({}), 1002u);
}

// Nothing is freed while the disk tier is under its ceiling: 4006 bytes against 1 GiB, then 2000
// against 2500.
TEST_F(Upkeep, ReclaimHonoursTheCeilingOnly) {
  EXPECT_EQ(run(f.cache->reclaim()), 0u);
  Fixture small(2500);
  for (std::uint8_t i = 0; i < 2; ++i) ASSERT_TRUE(small.get(small.origin->add(testing::pattern_bytes(1000, i))));
  EXPECT_EQ(run(small.cache->reclaim()), 0u);
  EXPECT_EQ(small.cache->l2().bytes(), 2000u);
}

TEST_F(Upkeep, ClearWithoutAllKeepsPins) {
  f.cache->pin_keys({keys[3]});
  f.cache->clear_with(false);
  // Pins protect only the disk copy; memory is emptied for pinned chunks too.
  EXPECT_EQ(f.cache->stats().l1_bytes, 0u);
  EXPECT_TRUE(fs::exists(f.file_of(keys[3])));
  EXPECT_FALSE(fs::exists(f.file_of(keys[0])));
  f.cache->clear_with(true);
  EXPECT_FALSE(fs::exists(f.file_of(keys[3])));
  // Clearing everything removes the pins along with the files.
  EXPECT_EQ(f.cache->stats().pinned_entries, 0u);
}

}  // namespace
}  // namespace vorn::storage
