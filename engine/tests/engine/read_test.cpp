// The read path over a real engine: durable content committed straight into the metadata store
// with its chunks in the local-directory store, staged and sparse staged copies, the refusals,
// the counting, the read streams and read-ahead, and the record of the last failed read.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <fstream>
#include <thread>

#include "vorn/engine/local_only.h"
#include "vorn/engine/testing/engine_fixture.h"
#include "vorn/engine/testing/engine_probe.h"
#include "vorn/engine/testing/versions.h"
#include "vorn/model/encoder.h"
#include "vorn/testing/log.h"

namespace vorn::engine {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
constexpr std::uint64_t mib = 1ull << 20;
constexpr std::uint32_t small_chunk = 1u << 20;

base::Bytes pattern(std::size_t n, std::uint32_t seed) {
  base::Bytes b(n);
  std::uint64_t x = 0x9e3779b97f4a7c15ull * (seed + 1);
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b[i] = static_cast<std::uint8_t>(x);
  }
  return b;
}

std::vector<std::uint8_t> slice(const base::Bytes& b, std::uint64_t from, std::uint64_t to) {
  return {b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to)};
}
std::vector<std::uint8_t> bytes_of(const Bytes& b) { return {b.span().begin(), b.span().end()}; }

using testing::encode;
using testing::Encoded;

std::shared_ptr<const model::Keyring> keyring(std::uint32_t version) {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + version);
  const std::string ctx = "read-test-drive";
  auto ring = model::Keyring::make(std::span(reinterpret_cast<const std::uint8_t*>(ctx.data()), ctx.size()),
                                   std::vector<model::DriveKey>{model::DriveKey(version, k)}, version);
  EXPECT_TRUE(ring.has_value());
  return std::make_shared<const model::Keyring>(std::move(*ring));
}

template <class T>
const T* error_as(const EngineResult<Bytes>& r) {
  return r ? nullptr : std::get_if<T>(&r.error().v);
}

class ReadTest : public testing::EngineFixture {
 protected:
  EngineConfig small_chunks() {
    auto c = config();
    c.chunk_size = small_chunk;
    return c;
  }

  // Chunks into the origin store, below every cache and meter.
  void put_chunks(const Encoded& e) {
    for (const auto& c : e.chunks) ASSERT_TRUE(run(store()->put(c.key, c.stored)));
  }

  meta::NodeId commit(Engine& e, std::string_view name, const model::Manifest& m,
                      model::WriteState state = model::WriteState::ContentDurable) {
    return EngineProbe::with_meta_mut(e, [&](meta::MetaStore& s) {
      auto id = s.create_file(meta::NodeId{}, name);
      EXPECT_TRUE(id.has_value());
      EXPECT_TRUE(s.set_content(*id, m, state).has_value());
      return *id;
    });
  }

  // A file whose content is durable: its chunks stored, its manifest committed.
  meta::NodeId durable(Engine& e, std::string_view name, const base::Bytes& data, std::uint32_t chunk,
                       Encoded* out = nullptr) {
    const auto id =
        EngineProbe::with_meta_mut(e, [&](meta::MetaStore& s) { return s.create_file(meta::NodeId{}, name); });
    EXPECT_TRUE(id.has_value());
    auto seeded = testing::seed_version(rt, e, *id, data, {.chunk_size = chunk, .store = store()});
    if (out) *out = std::move(seeded.encoded);
    return *id;
  }

  EngineResult<Bytes> read(Engine& e, const meta::NodeId& id, std::uint64_t offset, std::uint64_t len) {
    return run(e.read(id, offset, len));
  }

  std::filesystem::path object_path(const model::ShardKey& key) { return root() / "blobs" / key.path(); }

  // Waits until every key is in the memory cache (read-ahead runs in a task of its own).
  bool eventually_cached(Engine& e, const std::vector<model::ShardKey>& keys) {
    for (int i = 0; i < 2000; ++i) {
      bool all = true;
      for (const auto& k : keys) all = all && EngineProbe::cache(e)->l1().contains(k);
      if (all) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
};

TEST_F(ReadTest, DurableFileReadsThroughTheStoreThenFromTheCache) {
  // The clock stands still: the flusher's once-a-second badge tick takes the read's presence mark,
  // and at a sanitizer's pace the cold read can outlast that second.
  clock = std::make_shared<runtime::ManualClock>();
  auto e = open_engine(small_chunks());
  ASSERT_TRUE(e);
  const base::Bytes data = pattern(3 * mib, 1);
  const auto id = durable(*e, "three", data, small_chunk);

  vorn::testing::CapturedLog log;
  spdlog::set_level(spdlog::level::trace);
  auto whole = read(*e, id, 0, data.size());
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_EQ(bytes_of(*whole), slice(data, 0, data.size()));
  EXPECT_EQ(e->remote_gets(), 3u);
  EXPECT_TRUE(EngineProbe::present(*e, id));
  const std::string cold = log.take();

  // Again, across a chunk border: from memory, warm.
  auto part = read(*e, id, mib - 10, 20);
  ASSERT_TRUE(part);
  EXPECT_EQ(bytes_of(*part), slice(data, mib - 10, mib + 10));
  EXPECT_EQ(e->remote_gets(), 3u);
  const std::string warm = log.take();
  spdlog::set_level(spdlog::level::info);
  EXPECT_NE(cold.find("read id=" + id.text() + " offset=0 len=3145728 cold=true us="), std::string::npos) << cold;
  EXPECT_NE(warm.find("read id=" + id.text() + " offset=1048566 len=20 cold=false us="), std::string::npos) << warm;

  // Inside one chunk: a view of the cached chunk, not a copy.
  auto inside = read(*e, id, 5, 100);
  ASSERT_TRUE(inside);
  EXPECT_EQ(bytes_of(*inside), slice(data, 5, 105));
  EXPECT_EQ(inside->owner()->size(), small_chunk);

  const auto m = e->io_stats();
  EXPECT_EQ(m.reads, 3u);
  EXPECT_EQ(m.reads_cold, 1u);
  EXPECT_EQ(m.bytes_read, data.size() + 20 + 100);
  EXPECT_EQ(m.reads_failed, 0u);
}

TEST_F(ReadTest, EndsOfADurableFile) {
  auto e = open_engine(small_chunks());
  ASSERT_TRUE(e);
  const base::Bytes data = pattern(2 * mib + 5, 2);
  const auto id = durable(*e, "ends", data, small_chunk);
  struct Case {
    std::uint64_t offset, len, want;
  } cases[] = {
      {data.size(), 10, 0},                        // at the end
      {data.size() + 100, 10, 0},                  // past it
      {0, 0, 0},                                   // nothing asked
      {data.size() - 3, 100, 3},                   // crossing it: up to the end
      {10, UINT64_MAX, data.size() - 10},          // a length that would overflow
  };
  for (const auto& c : cases) {
    auto r = read(*e, id, c.offset, c.len);
    ASSERT_TRUE(r) << c.offset;
    EXPECT_EQ(r->size(), c.want) << c.offset;
    if (c.want) {
      EXPECT_EQ(bytes_of(*r), slice(data, c.offset, c.offset + c.want));
    }
  }
  // The empty answers asked nothing of the store; the two real reads took the last chunk, then all.
  EXPECT_EQ(e->remote_gets(), 3u);
}

TEST_F(ReadTest, WhatAnItemWithoutReadableContentAnswers) {
  auto e = open_engine();
  ASSERT_TRUE(e);
  const base::Bytes data = pattern(1000, 3);
  const Encoded enc = encode(data, small_chunk);
  put_chunks(enc);
  const auto unwritten =
      EngineProbe::with_meta_mut(*e, [](meta::MetaStore& s) { return *s.create_file(meta::NodeId{}, "new"); });
  const auto folder =
      EngineProbe::with_meta_mut(*e, [](meta::MetaStore& s) { return *s.mkdir(meta::NodeId{}, "folder"); });
  const auto link = EngineProbe::with_meta_mut(
      *e, [](meta::MetaStore& s) { return *s.create_symlink(meta::NodeId{}, "link", "new"); });
  const auto uploading = commit(*e, "uploading", enc.manifest, model::WriteState::RecordDurable);
  const auto failed = commit(*e, "failed", enc.manifest, model::WriteState::ContentFailed);
  const auto missing = meta::NodeId::make();

  auto r = read(*e, unwritten, 0, 10);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  ASSERT_TRUE(error_as<EngineError::IsADirectory>(read(*e, folder, 0, 10)));
  ASSERT_TRUE(error_as<EngineError::IsASymlink>(read(*e, link, 0, 10)));
  EXPECT_EQ(error_as<EngineError::IsASymlink>(read(*e, link, 0, 10))->id, link);
  ASSERT_TRUE(error_as<EngineError::NotReadable>(read(*e, uploading, 0, 10)));
  ASSERT_TRUE(error_as<EngineError::NotReadable>(read(*e, failed, 0, 10)));
  ASSERT_TRUE(error_as<EngineError::NotFound>(read(*e, missing, 0, 10)));
  EXPECT_EQ(e->remote_gets(), 0u);
  // None of these is a failed read of stored bytes.
  EXPECT_EQ(e->io_stats().reads_failed, 0u);
  EXPECT_EQ(e->last_failed_read(), std::nullopt);
}

TEST_F(ReadTest, AStagedCopyIsReadInsteadOfTheRecord) {
  auto e = open_engine();
  ASSERT_TRUE(e);
  const base::Bytes recorded = pattern(4000, 4);
  const Encoded enc = encode(recorded, small_chunk);
  // Still uploading from here: not readable from the store, but this Mac holds the bytes.
  const auto id = commit(*e, "mine", enc.manifest, model::WriteState::RecordDurable);
  const base::Bytes staged = pattern(5000, 5);
  auto cell = EngineProbe::staging(*e).create(id, std::nullopt);
  ASSERT_TRUE(cell);
  {
    std::lock_guard lock((*cell)->mutex);
    ASSERT_TRUE((*cell)->staged.write_at(0, staged, 1));
  }
  ASSERT_TRUE(EngineProbe::staging(*e).promote(id, *cell));

  auto whole = read(*e, id, 0, 10000);
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_EQ(bytes_of(*whole), slice(staged, 0, staged.size()));
  auto tail = read(*e, id, 4990, 100);
  ASSERT_TRUE(tail);
  EXPECT_EQ(bytes_of(*tail), slice(staged, 4990, 5000));
  auto past = read(*e, id, 6000, 100);
  ASSERT_TRUE(past);
  EXPECT_TRUE(past->empty());
  EXPECT_EQ(e->remote_gets(), 0u);
  EXPECT_EQ(e->io_stats().reads, 3u);
  EXPECT_EQ(e->io_stats().reads_cold, 0u);
}

TEST_F(ReadTest, ASparseStagedFileTakesItsUntouchedRangesFromTheSource) {
  auto config = small_chunks();
  config.paused = true;  // the flusher would finalize the staged file under the test, reading its holes
  auto e = open_engine(config);
  ASSERT_TRUE(e);
  const base::Bytes source = pattern(3 * mib + 100, 6);
  Encoded enc;
  const auto id = durable(*e, "large", source, small_chunk, &enc);
  const auto version =
      EngineProbe::with_meta(*e, [&](const meta::MetaStore& s) { return (*s.tree().get(id))->content()->version.id; });
  auto manifest = std::make_shared<const model::Manifest>(enc.manifest);
  auto cell =
      EngineProbe::staging(*e).create_sparse(id, std::nullopt, Sparse::over(id, version, manifest, small_chunk));
  ASSERT_TRUE(cell) << cell.error().text();

  // Chunk 1 is copied in and changed in one small place; the others stay holes.
  base::Bytes expected = source;
  const std::string change = "a small change";
  const std::uint64_t at = mib + mib / 2;
  {
    std::lock_guard lock((*cell)->mutex);
    Staged& s = (*cell)->staged;
    ASSERT_TRUE(s.copy_in(1, slice(source, mib, 2 * mib)));
    ASSERT_TRUE(s.write_at(at, std::span(reinterpret_cast<const std::uint8_t*>(change.data()), change.size()), 1));
  }
  std::copy(change.begin(), change.end(), expected.begin() + static_cast<std::ptrdiff_t>(at));
  ASSERT_TRUE(EngineProbe::staging(*e).promote(id, *cell));

  // An untouched range fetches its one source chunk.
  auto head = read(*e, id, 100, 1000);
  ASSERT_TRUE(head) << head.error().text();
  EXPECT_EQ(bytes_of(*head), slice(expected, 100, 1100));
  EXPECT_EQ(e->remote_gets(), 1u);

  struct Case {
    std::uint64_t offset, len;
  } cases[] = {
      {0, source.size()},             // everything: source, staged, source
      {mib - 5, 10},                  // source into staged
      {at - 3, change.size() + 6},    // the change itself, from staging only
      {2 * mib - 5, 10},              // staged into source
      {3 * mib + 50, 1000},           // the tail chunk, cut at the end
  };
  for (const auto& c : cases) {
    auto r = read(*e, id, c.offset, c.len);
    ASSERT_TRUE(r) << c.offset << ": " << r.error().text();
    const std::uint64_t end = std::min<std::uint64_t>(source.size(), c.offset + c.len);
    EXPECT_EQ(bytes_of(*r), slice(expected, c.offset, end)) << c.offset;
  }
  // Chunk 1's source was never asked for: the staged bytes stand in for it.
  EXPECT_EQ(e->remote_gets(), 3u);

  // A sparse record whose source manifest is lost cannot fill its holes.
  {
    std::lock_guard lock((*cell)->mutex);
    (*cell)->staged.sparse->source_manifest.reset();
  }
  auto lost = read(*e, id, 0, 10);
  const auto* invalid = error_as<EngineError::Invalid>(lost);
  ASSERT_TRUE(invalid);
  EXPECT_EQ(invalid->text, "a large file's change cannot find the version it began from");
  auto staged_only = read(*e, id, at, change.size());  // needs nothing from the source
  ASSERT_TRUE(staged_only);
  EXPECT_EQ(bytes_of(*staged_only), slice(expected, at, at + change.size()));
}

TEST_F(ReadTest, TrashAndLocalOnlyFilesAreReadFromThisMacUncounted) {
  auto conf = config();
  conf.local_only = LocalOnlyConfig{root() / "mirror", {"*.tmp"}};
  auto e = open_engine(conf);
  ASSERT_TRUE(e);
  const std::string text = "kept only here";
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());

  LocalTrash& trash = EngineProbe::trash(*e);
  ASSERT_TRUE(trash.make_uid_dir());
  auto trashed = trash.create(trash::uid_dir_id(), "old note");
  ASSERT_TRUE(trashed) << trashed.error().text();
  ASSERT_TRUE(trash.write_local(*trashed, 0, bytes));

  LocalOnly& local = *EngineProbe::local_only(*e);
  auto scratch = local.create_in("", "build.tmp");
  ASSERT_TRUE(scratch) << scratch.error().text();
  ASSERT_TRUE(local.write(*scratch, 0, bytes));

  for (const auto& id : {*trashed, *scratch}) {
    auto whole = read(*e, id, 0, 100);
    ASSERT_TRUE(whole) << whole.error().text();
    EXPECT_EQ(std::string(whole->span().begin(), whole->span().end()), text);
    auto part = read(*e, id, 5, 4);
    ASSERT_TRUE(part);
    EXPECT_EQ(std::string(part->span().begin(), part->span().end()), "only");
  }
  EXPECT_EQ(e->io_stats().reads, 0u);
  EXPECT_EQ(e->io_stats().bytes_read, 0u);
}

TEST_F(ReadTest, ASealedFileWithoutItsKeyFailsAndAsksForTheKeys) {
  const auto ring = keyring(7);
  const base::Bytes data = pattern(5000, 7);
  const Encoded enc = encode(data, small_chunk, ring->sealer());
  ASSERT_TRUE(enc.manifest.sealing.has_value());
  put_chunks(enc);

  struct Case {
    const char* name;
    Keys::State state;
  } cases[] = {
      {"unknown", Keys::Unknown{}},
      {"another key", Keys::Sealed{keyring(8)}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conf = config();
    conf.root = root() / c.name;
    conf.cache->dir = conf.root / "cache";
    conf.keys = std::make_shared<Keys>(c.state);
    auto e = open_engine(conf);
    ASSERT_TRUE(e);
    const auto id = commit(*e, "sealed", enc.manifest);
    vorn::testing::CapturedLog log;
    auto r = read(*e, id, 0, 100);
    const auto* failed = error_as<EngineError::Read>(r);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->error, ReadError{ReadError::NoKey{7}});
    const std::string text = log.text();
    EXPECT_NE(text.find("key_missing"), std::string::npos) << text;
    EXPECT_EQ(text.find("key_missing"), text.rfind("key_missing")) << "once per read";
    // The keys watcher was woken.
    const bool woken = run([](Keys& k) -> asio::awaitable<bool> {
      using namespace asio::experimental::awaitable_operators;
      asio::steady_timer t(co_await asio::this_coro::executor, 2s);
      auto first = co_await (k.want_signal().wait() || t.async_wait(asio::use_awaitable));
      co_return first.index() == 0;
    }(*EngineProbe::keys(*e)));
    EXPECT_TRUE(woken);
    EXPECT_EQ(e->io_stats().reads_failed, 1u);
    EXPECT_EQ(e->last_failed_read(), (FailedRead{id, false}));
  }

  // With the key, the same chunks open.
  auto conf = config();
  conf.root = root() / "keyed";
  conf.cache->dir = conf.root / "cache";
  conf.keys = std::make_shared<Keys>(Keys::Sealed{ring});
  auto e = open_engine(conf);
  ASSERT_TRUE(e);
  const auto id = commit(*e, "sealed", enc.manifest);
  auto r = read(*e, id, 10, 100);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(bytes_of(*r), slice(data, 10, 110));
}

TEST_F(ReadTest, DamagedAndMissingChunksAreTheLastFailedRead) {
  auto e = open_engine(small_chunks());
  ASSERT_TRUE(e);
  const base::Bytes data = pattern(3 * mib, 8);
  Encoded enc;
  const auto id = durable(*e, "fragile", data, small_chunk, &enc);

  // The object file keeps its length but not its bytes: the refetch finds it damaged again.
  {
    std::fstream f(object_path(enc.chunks[1].key), std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f);
    f.seekp(100);
    f.write("damage", 6);
  }
  auto bad = read(*e, id, mib, 10);
  ASSERT_FALSE(bad);
  EXPECT_EQ(e->last_failed_read(), (FailedRead{id, true}));
  EXPECT_EQ(e->io_stats().reads_failed, 1u);
  EXPECT_EQ(e->io_stats().reads, 0u);
  // Its neighbour still reads.
  auto good = read(*e, id, 2 * mib, 10);
  ASSERT_TRUE(good);
  EXPECT_EQ(bytes_of(*good), slice(data, 2 * mib, 2 * mib + 10));

  // A missing object is a failure, but not damage.
  std::filesystem::remove(object_path(enc.chunks[0].key));
  ASSERT_FALSE(read(*e, id, 0, 10));
  EXPECT_EQ(e->last_failed_read(), (FailedRead{id, false}));
  EXPECT_EQ(e->io_stats().reads_failed, 2u);
}

TEST_F(ReadTest, SequentialReadsEarnReadAheadIntoTheCache) {
  auto conf = small_chunks();
  conf.readahead_bytes = 2 * mib;
  auto e = open_engine(conf);
  ASSERT_TRUE(e);
  const base::Bytes data = pattern(8 * mib, 10);
  Encoded enc;
  const auto id = durable(*e, "movie", data, small_chunk, &enc);
  auto key = [&](std::size_t i) { return enc.chunks[i].key; };

  // A read from 0 is sequential: a window of 2 MiB after it is prefetched, one chunk at a time.
  ASSERT_TRUE(read(*e, id, 0, mib));
  ASSERT_TRUE(eventually_cached(*e, {key(1), key(2)}));
  EXPECT_EQ(e->remote_gets(), 3u);
  EXPECT_FALSE(EngineProbe::cache(*e)->l1().contains(key(3)));

  // The next reads are warm; each one moves the window on.
  const auto cold_before = e->io_stats().reads_cold;
  auto next = read(*e, id, mib, mib);
  ASSERT_TRUE(next);
  EXPECT_EQ(bytes_of(*next), slice(data, mib, 2 * mib));
  EXPECT_EQ(e->io_stats().reads_cold, cold_before);
  ASSERT_TRUE(eventually_cached(*e, {key(3)}));  // the run is 2 MiB now: chunks 2 and 3

  // Neither a sequential read that ends inside the first quarter of its chunk nor a read that
  // starts a new stream prefetches.
  const auto prefetches = EngineProbe::cache(*e)->stats().prefetches;
  ASSERT_TRUE(read(*e, id, 2 * mib, 1000));
  ASSERT_TRUE(read(*e, id, 6 * mib, mib));
  settle();
  EXPECT_EQ(EngineProbe::cache(*e)->stats().prefetches, prefetches);
  EXPECT_FALSE(EngineProbe::cache(*e)->l1().contains(key(7)));
}

TEST_F(ReadTest, NoReadAheadWithoutAWindow) {
  auto conf = small_chunks();
  conf.readahead_bytes = 0;
  auto e = open_engine(conf);
  ASSERT_TRUE(e);
  const base::Bytes data = pattern(4 * mib, 11);
  const auto id = durable(*e, "plain", data, small_chunk);
  for (std::uint64_t at = 0; at < data.size(); at += mib) ASSERT_TRUE(read(*e, id, at, mib));
  EXPECT_EQ(EngineProbe::cache(*e)->stats().prefetches, 0u);
  EXPECT_EQ(e->remote_gets(), 4u);
  EXPECT_EQ(e->io_stats().reads_cold, 4u);
}

TEST_F(ReadTest, ReadStreams) {
  auto e = open_engine();
  ASSERT_TRUE(e);
  const auto id = meta::NodeId::make();
  constexpr std::uint64_t chunk = 8 * mib;
  // Reads at 0, 8 MiB, 16 MiB: one stream whose run grows.
  EXPECT_EQ(EngineProbe::reads_on(*e, id, 0, chunk), std::pair(true, chunk));
  EXPECT_EQ(EngineProbe::reads_on(*e, id, chunk, 2 * chunk), std::pair(true, 2 * chunk));
  EXPECT_EQ(EngineProbe::reads_on(*e, id, 2 * chunk, 3 * chunk), std::pair(true, 3 * chunk));
  // Within a chunk size of the last end, behind it too, still continues.
  EXPECT_EQ(EngineProbe::reads_on(*e, id, 2 * chunk + 5, 3 * chunk), std::pair(true, 3 * chunk));
  EXPECT_EQ(EngineProbe::reads_on(*e, id, 4 * chunk, 4 * chunk + 10), std::pair(true, 4 * chunk + 10));
  // More than a chunk size away: a new stream, not sequential.
  const std::uint64_t far = 100 * chunk;
  EXPECT_EQ(EngineProbe::reads_on(*e, id, far, far + 10), std::pair(false, far + 10));
  EXPECT_EQ(EngineProbe::reads_on(*e, id, far + 10, far + 20), std::pair(true, std::uint64_t{20}));
  EXPECT_EQ(EngineProbe::streams_of(*e, id), 2u);
  // Three more streams: the fifth pushes out the oldest (the one from 0, used before the far one).
  for (std::uint64_t i = 1; i <= 3; ++i) EngineProbe::reads_on(*e, id, far * (i + 1), far * (i + 1) + 1);
  EXPECT_EQ(EngineProbe::streams_of(*e, id), 4u);
  EXPECT_EQ(EngineProbe::reads_on(*e, id, far + 20, far + 30), std::pair(true, std::uint64_t{30}));
  EXPECT_EQ(EngineProbe::reads_on(*e, id, 4 * chunk + 10, 5 * chunk), std::pair(false, 5 * chunk));
  EXPECT_EQ(EngineProbe::streams_of(*e, id), 4u);
}

TEST_F(ReadTest, TheReadersTableIsEmptiedPastItsBound) {
  auto e = open_engine();
  ASSERT_TRUE(e);
  std::vector<meta::NodeId> ids;
  for (int i = 0; i < 4097; ++i) ids.push_back(meta::NodeId::make());
  for (const auto& id : ids) EngineProbe::reads_on(*e, id, 0, 10);
  EXPECT_EQ(EngineProbe::readers(*e), 4097u);
  // A known item does not empty it.
  EXPECT_EQ(EngineProbe::reads_on(*e, ids[0], 10, 20), std::pair(true, std::uint64_t{20}));
  EXPECT_EQ(EngineProbe::readers(*e), 4097u);
  // A new one does, and its stream is the only one left.
  const auto fresh = meta::NodeId::make();
  EngineProbe::reads_on(*e, fresh, 0, 10);
  EXPECT_EQ(EngineProbe::readers(*e), 1u);
  // The old item's stream is forgotten: reading on from where it ended starts afresh.
  EXPECT_EQ(EngineProbe::reads_on(*e, ids[0], 20, 30), std::pair(false, std::uint64_t{30}));
}

}  // namespace
}  // namespace vorn::engine
