// The write path over a real metadata store, real staging files and a local-directory chunk store:
// the main road from a new file to durable content, the choice between whole and sparse staging,
// staging that is retired under a write, and the refusals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "vorn/engine/staging/notes.h"
#include "vorn/engine/testing/engine_fixture.h"
#include "vorn/engine/testing/engine_probe.h"
#include "vorn/engine/testing/versions.h"
#include "vorn/model/encoder.h"
#include "vorn/testing/log.h"

namespace vorn::engine {
namespace {

using testing::EngineFixture;
constexpr std::uint64_t mib = 1 << 20;

// Bytes that differ with their offset and the seed, so a misplaced piece shows: each aligned
// 8-byte word is a mix of its index and the seed.
base::Bytes pattern(std::uint64_t seed, std::uint64_t offset, std::uint64_t len) {
  // The result depends on the seed and the absolute offset alone, so pattern(s, a, n) equals the
  // bytes at a in a longer run from 0. Tests rely on this when they cut expected bytes out of a
  // larger buffer.
  base::Bytes out(static_cast<std::size_t>(len));
  // Starting at offset 13, for example, word is 1 and the first byte out is number 5 of that word,
  // x >> 40; a start that is not aligned to 8 needs no special case.
  std::uint64_t word = offset / 8, x = 0;
  auto mix = [&] {
    x = word * 0x9e3779b97f4a7c15ull + seed;
    x ^= x >> 29;
    x *= 0xbf58476d1ce4e5b9ull;
  };
  mix();
  for (std::uint64_t i = 0, at = offset; i < len; ++i, ++at) {
    // The mix is redone only on entering a new 8-byte word, which keeps the 64 MiB patterns cheap
    // to make.
    if (at / 8 != word) {
      word = at / 8;
      mix();
    }
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(x >> (8 * (at % 8)));
  }
  return out;
}

// The store beneath the engine, counting what passes and calling a hook before each get.
class WatchedStore final : public storage::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  storage::Task<storage::SharedBytes> get(model::ShardKey key) override {
    // The count goes up before the hook runs, so a hook that blocks or retires a staging has
    // already been counted. The hook runs inside the fetch itself, ahead of the inner store, which
    // lets a test act at the point where a write is waiting for base bytes.
    ++gets;
    if (on_get) on_get();
    co_return co_await inner_->get(std::move(key));
  }
  // Atomic because fetches can run on the runtime's threads while the test reads the count.
  std::atomic<int> gets{0};
  // Called without a lock, so it is assigned only while no fetch is running: before a write starts
  // or after it has returned.
  std::function<void()> on_get;
};

// Drives one engine through its public write, truncate and flush, and looks at the staged file and
// the metadata through EngineProbe between the steps. A test opens the engine itself, since the
// choice of cache and the moment of opening differ from test to test.
class WriteTest : public EngineFixture {
 protected:
  // An engine over the watched store; `cached` false leaves out the chunk cache, so every read
  // of base bytes reaches the store.
  std::shared_ptr<Engine> open(bool cached = true, std::function<void(EngineConfig&)> change = {}) {
    auto c = config();
    // The tests finalize when they choose: the flusher leaves staged files alone while paused.
    c.paused = true;
    if (!cached) c.cache.reset();
    if (change) change(c);
    // Made once and kept over later calls, so an engine opened again in the same test finds the
    // chunks the earlier one stored.
    if (!watched) watched = std::make_shared<WatchedStore>(store());
    auto h = host();
    auto e = rt.block_on(Engine::open(std::move(c), watched, std::move(h)));
    // A fatal assertion cannot be used in a function that returns a value, so the failure is
    // recorded here and the caller gets a null engine.
    if (!e) ADD_FAILURE() << "open failed: " << e.error().text();
    return e ? *e : nullptr;
  }

  // Adds only the name to the metadata. The file has no version yet, so a first write is staged
  // over Base::empty().
  meta::NodeId create(const std::string& name) {
    auto id = EngineProbe::with_meta_mut(*engine,
                                         [&](meta::MetaStore& m) { return m.create_file(meta::NodeId::ROOT, name); });
    EXPECT_TRUE(id) << id.error().text();
    return *id;
  }

  // Gives the file content of its own, chunked at `chunk_size`, as if another device had written it.
  meta::VersionId install(const meta::NodeId& id, const base::Bytes& bytes, std::uint32_t chunk_size,
                          model::WriteState state = model::WriteState::ContentDurable) {
    // The chunks go into the same watched store the engine reads from, so the engine can later
    // fetch them as the base of a change.
    auto seeded =
        testing::seed_version(rt, *engine, id, bytes, {.chunk_size = chunk_size, .store = watched, .state = state});
    // Whatever seeding fetched is forgotten, so the count afterwards covers only what the engine
    // asks for.
    watched->gets = 0;
    return seeded.version;
  }

  EngineResult<Attr> write(const meta::NodeId& id, std::uint64_t offset, const base::Bytes& bytes) {
    return run(engine->write(id, offset, bytes));
  }
  EngineResult<Attr> truncate(const meta::NodeId& id, std::uint64_t size) { return run(engine->truncate(id, size)); }
  // With the flusher paused, this is how a staged change becomes a version in these tests.
  EngineResult<void> finalize(const meta::NodeId& id) { return run(engine->flush(id)); }

  std::optional<meta::Content> content(const meta::NodeId& id) {
    return EngineProbe::with_meta(*engine, [&](const meta::MetaStore& m) -> std::optional<meta::Content> {
      auto n = m.tree().get(id);
      // An unknown node and a node without content both give nullopt. Otherwise the content is
      // copied out, so the caller can use it after the metadata access has ended.
      if (!n || !(*n)->content()) return std::nullopt;
      return *(*n)->content();
    });
  }
  // Whether the file's durable content, read through the store, is `expected`.
  ::testing::AssertionResult durable_is(const meta::NodeId& id, const base::Bytes& expected) {
    auto c = content(id);
    if (!c) return ::testing::AssertionFailure() << "no content";
    auto bytes = run(engine->read_manifest(c->version.manifest, 0, c->version.manifest.len));
    if (!bytes) return ::testing::AssertionFailure() << bytes.error().text();
    // Sizes are compared first because the three-iterator std::mismatch reads as many bytes from
    // the second range as the first one has, and would run past a shorter result.
    if (bytes->size() != expected.size())
      return ::testing::AssertionFailure() << bytes->size() << " bytes, not " << expected.size();
    const auto at = std::mismatch(expected.begin(), expected.end(), bytes->span().begin()).first - expected.begin();
    if (at != static_cast<std::ptrdiff_t>(expected.size())) return ::testing::AssertionFailure() << "differs at " << at;
    return ::testing::AssertionSuccess();
  }
  // What the staged file itself holds in [offset, offset + len).
  base::Bytes staged_bytes(const meta::NodeId& id, std::uint64_t offset, std::uint64_t len) {
    auto cell = EngineProbe::staging(*engine).get(id);
    if (!cell) return {};
    // A cell's staged state is read under its mutex throughout these tests, as writes and
    // finalizing work on the same state.
    std::lock_guard lock(cell->mutex);
    auto bytes = cell->staged.read_at(offset, len);
    EXPECT_TRUE(bytes);
    return bytes ? *bytes : base::Bytes{};
  }

  // Declared before the engine, so it is destroyed after it; it also keeps the stored chunks while
  // a test drops one engine and opens another.
  std::shared_ptr<WatchedStore> watched;
  std::shared_ptr<Engine> engine;
};

// The range must lie inside b; nothing here checks it.
base::Bytes slice(const base::Bytes& b, std::uint64_t offset, std::uint64_t len) {
  return base::Bytes(b.begin() + static_cast<std::ptrdiff_t>(offset),
                     b.begin() + static_cast<std::ptrdiff_t>(offset + len));
}

// Follows one file through two rounds: staged over nothing and finalized into a first version,
// then staged over that version and finalized into a second.
TEST_F(WriteTest, ANewFileWrittenAndFinalizedReadsBack) {
  engine = open();
  const auto id = create("three");
  const base::Bytes data = pattern(1, 0, 3 * mib);

  auto attr = write(id, 0, data);
  ASSERT_TRUE(attr) << attr.error().text();
  EXPECT_EQ(attr->size, 3 * mib);
  auto cell = EngineProbe::staging(*engine).get(id);
  ASSERT_TRUE(cell);
  {
    std::lock_guard lock(cell->mutex);
    EXPECT_TRUE(cell->staged.dirty());
    EXPECT_EQ(cell->staged.base, meta::Base::empty());
    EXPECT_FALSE(cell->staged.sparse);
  }
  EXPECT_EQ(staged_bytes(id, 0, 3 * mib), data);
  EXPECT_EQ(engine->io_stats().writes, 1u);
  EXPECT_EQ(engine->io_stats().bytes_written, 3 * mib);

  ASSERT_TRUE(finalize(id));
  EXPECT_FALSE(EngineProbe::staging(*engine).get(id)) << "a settled staging is retired";
  {
    // The handle taken before the finalize keeps the cell alive after it has left the table, so
    // its retired flag can still be read.
    std::lock_guard lock(cell->mutex);
    EXPECT_TRUE(cell->staged.retired);
  }
  auto c = content(id);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->state, model::WriteState::ContentDurable);
  EXPECT_EQ(c->version.manifest.len, 3 * mib);
  EXPECT_TRUE(durable_is(id, data));

  // The next change stages the durable version whole and lands over it.
  const base::Bytes patch = pattern(2, 0, 100);
  // The patch starts 5 bytes past a MiB boundary and ends inside the file, so old bytes must
  // survive on both sides of it.
  ASSERT_TRUE(write(id, mib + 5, patch));
  base::Bytes expected = data;
  std::copy(patch.begin(), patch.end(), expected.begin() + static_cast<std::ptrdiff_t>(mib + 5));
  cell = EngineProbe::staging(*engine).get(id);
  ASSERT_TRUE(cell);
  {
    std::lock_guard lock(cell->mutex);
    EXPECT_EQ(cell->staged.base, meta::Base::version(c->version.id));
  }
  EXPECT_EQ(staged_bytes(id, 0, 3 * mib), expected);
  ASSERT_TRUE(finalize(id));
  EXPECT_TRUE(durable_is(id, expected));
  // A finalize makes a new version and does not alter the old one in place, so the id must change.
  EXPECT_NE(content(id)->version.id, c->version.id);
}

TEST_F(WriteTest, OnlyTheFirstChangeAfterDurabilityPublishesABadgeState) {
  engine = open();
  const auto id = create("badged");
  // Counts the entries for this node after a cursor; taking the cursor after create keeps the
  // entry of a new file, if there is one, out of the count.
  auto pushes = [&](std::uint64_t from) {
    int n = 0;
    for (const auto& change : engine->states()->since(from).entries)
      if (change.node == id) ++n;
    return n;
  };
  const base::Bytes patch = pattern(15, 0, 10);
  std::uint64_t cursor = engine->states()->cursor();
  ASSERT_TRUE(write(id, 0, patch));
  EXPECT_EQ(pushes(cursor), 1);
  cursor = engine->states()->cursor();
  ASSERT_TRUE(write(id, 10, patch));
  // This cuts the staged file from 20 bytes to 5, yet it stays dirty as before, so there is no new
  // state to publish.
  ASSERT_TRUE(truncate(id, 5));
  EXPECT_EQ(pushes(cursor), 0) << "the file was dirty already";
  ASSERT_TRUE(finalize(id));
  // Taken after the finalize, so what that published is not mistaken for the push of the next
  // write, which finds the file durable again.
  cursor = engine->states()->cursor();
  ASSERT_TRUE(write(id, 0, patch));
  EXPECT_EQ(pushes(cursor), 1);
}

TEST_F(WriteTest, TruncatesGrowAndCutTheStagedFile) {
  engine = open();
  const auto id = create("cut");
  const base::Bytes data = pattern(3, 0, 2 * mib);
  ASSERT_TRUE(write(id, 0, data));
  ASSERT_TRUE(finalize(id));

  // Kept to show that the truncations below leave the write count alone.
  const std::uint64_t writes_before = engine->io_stats().writes;
  auto attr = truncate(id, 2 * mib);  // the current size: nothing to stage
  ASSERT_TRUE(attr);
  EXPECT_EQ(attr->size, 2 * mib);
  EXPECT_FALSE(EngineProbe::staging(*engine).get(id));

  attr = truncate(id, mib + 1);
  ASSERT_TRUE(attr) << attr.error().text();
  EXPECT_EQ(attr->size, mib + 1);
  // Growing again after the cut must give zeros from mib + 1 on. The first version had data up to
  // 2 MiB, and none of it may come back.
  attr = truncate(id, 3 * mib);
  ASSERT_TRUE(attr);
  EXPECT_EQ(attr->size, 3 * mib);
  EXPECT_EQ(engine->io_stats().writes, writes_before) << "truncation adds nothing to the metrics";
  ASSERT_TRUE(finalize(id));
  // The first MiB and one byte of the old data, then zeros up to 3 MiB.
  base::Bytes expected = slice(data, 0, mib + 1);
  expected.resize(3 * mib, 0);
  EXPECT_TRUE(durable_is(id, expected));

  // A cut to 0 needs no content: the staging starts empty over the version.
  const auto version = content(id)->version.id;
  attr = truncate(id, 0);
  ASSERT_TRUE(attr);
  EXPECT_EQ(attr->size, 0u);
  auto cell = EngineProbe::staging(*engine).get(id);
  ASSERT_TRUE(cell);
  std::lock_guard lock(cell->mutex);
  // The staging still names the version it replaces, although it takes no bytes from it.
  EXPECT_EQ(cell->staged.base, meta::Base::version(version));
  EXPECT_EQ(cell->staged.size, 0u);
}

// Each case moves up to 64 MiB through staging and a finalize, so each is a test of its own: side
// by side they take a third of the time one after another did.
struct LargeVersionCase {
  const char* name;
  std::uint64_t len;
  // The chunk size in bytes the version is stored with, which need not be the engine's own.
  std::uint32_t chunk;
  // Whether the staging is expected to be sparse. That takes both a length of at least 64 MiB and
  // chunks of 8 MiB: 63 MiB fails the first condition, 4 MiB chunks the second.
  bool sparse;
  std::uint64_t seed;
};

// WriteTest already brings in the googletest base class, so only the parameter interface is added.
class LargeVersionTest : public WriteTest, public ::testing::WithParamInterface<LargeVersionCase> {};

// The last argument names each test after its case, so the names must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Sizes, LargeVersionTest,
                         ::testing::Values(LargeVersionCase{"Below64MiB", 63 * mib, 8 << 20, false, 11},
                                           LargeVersionCase{"At64MiB", 64 * mib, 8 << 20, true, 12},
                                           // another chunk size: whole whatever the length
                                           LargeVersionCase{"At64MiBIn4MiBChunks", 64 * mib, 4 << 20, false, 13}),
                         [](const ::testing::TestParamInfo<LargeVersionCase>& param) { return std::string(param.param.name); });

TEST_P(LargeVersionTest, StagedSparseOnlyAtTheThresholdAndTheEngineChunkSize) {
  // Without the chunk cache each fetch of base bytes reaches the watched store, which makes the
  // counts below exact.
  engine = open(/*cached=*/false);
  {
    const LargeVersionCase& tc = GetParam();
    SCOPED_TRACE(::testing::Message() << tc.len / mib << " MiB in chunks of " << tc.chunk / mib << " MiB");
    const auto id = create("big");
    base::Bytes source = pattern(tc.seed, 0, tc.len);
    const auto version = install(id, source, tc.chunk);

    // A small write inside an untouched chunk.
    const std::uint64_t at = tc.len / 2 + 3;
    const base::Bytes patch = pattern(99, at, 4096);
    auto attr = write(id, at, patch);
    ASSERT_TRUE(attr) << attr.error().text();
    EXPECT_EQ(attr->size, tc.len);
    auto cell = EngineProbe::staging(*engine).get(id);
    ASSERT_TRUE(cell);
    {
      std::lock_guard lock(cell->mutex);
      const Staged& s = cell->staged;
      EXPECT_EQ(s.base, meta::Base::version(version));
      // Fatal, because the checks that follow dereference the sparse record.
      ASSERT_EQ(s.sparse.has_value(), tc.sparse);
      if (tc.sparse) {
        EXPECT_EQ(s.sparse->source, (std::pair{id, version}));
        EXPECT_EQ(s.sparse->source_len, tc.len);
        const std::uint64_t touched = at / tc.chunk;
        for (std::uint64_t i = 0; i < s.sparse->chunk_count(); ++i) EXPECT_EQ(s.sparse->is_present(i), i == touched) << i;
      }
    }
    // Whole: every chunk fetched once; sparse: only the chunk the write touched in part.
    const auto chunks = static_cast<int>((tc.len + tc.chunk - 1) / tc.chunk);
    EXPECT_EQ(watched->gets.load(), tc.sparse ? 1 : chunks);
    // Around the write the staged file holds the source's bytes with the patch over them.
    base::Bytes& expected = source;
    // The patch goes into the source buffer itself through the reference, which spares a second
    // copy of up to 64 MiB; the unpatched bytes are not needed again.
    std::copy(patch.begin(), patch.end(), expected.begin() + static_cast<std::ptrdiff_t>(at));
    // Covers 3 bytes before the patch, its 4096 bytes and 97 after it, all in the touched chunk.
    // Elsewhere a sparse staging has nothing of the source to compare.
    EXPECT_EQ(staged_bytes(id, at - 3, 4196), slice(expected, at - 3, 4196));

    ASSERT_TRUE(finalize(id));
    // In the sparse case the untouched chunks must come from the source version; if the absent
    // parts of the staged file were taken as data, they would differ here.
    EXPECT_TRUE(durable_is(id, expected));
  }
}

TEST_F(WriteTest, AStagingRetiredUnderAWriteIsStagedAgainAtMostFourTimes) {
  vorn::testing::CapturedLog log;
  // The test counts a message in the captured log, so the level is lowered to debug here and put
  // back to info at the end.
  spdlog::set_level(spdlog::level::debug);
  engine = open(/*cached=*/false);
  const auto id = create("raced");
  const base::Bytes source = pattern(5, 0, 64 * mib);
  install(id, source, 8 << 20);

  // Each fetch of a source chunk retires the staging that asked for it, as finalizing does when it
  // settles a file under a write.
  int retire = 0;
  // The counter is a plain int: it is set before a write starts, and the test waits for that write
  // while the hook counts down.
  watched->on_get = [&] {
    if (retire > 0) {
      --retire;
      ASSERT_TRUE(EngineProbe::staging(*engine).remove(id));
    }
  };
  const base::Bytes patch = pattern(6, 0, 10);

  // The first attempt loses its staging during the fetch; the second fetches again with the
  // counter at 0 and goes through. That is one restaging.
  retire = 1;
  ASSERT_TRUE(write(id, 3, patch));
  // Taking the text also empties the capture, so the count at the end covers the second write
  // alone.
  std::string text = log.take();
  auto count = [](const std::string& s, std::string_view what) {
    std::size_t n = 0;
    for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(text, "staging retired under a write; staging again"), 1u) << text;
  base::Bytes expected = slice(source, 0, 13);
  std::copy(patch.begin(), patch.end(), expected.begin() + 3);
  EXPECT_EQ(staged_bytes(id, 0, 13), expected);

  const auto other = create("raced again");
  install(other, source, 8 << 20);
  // The first hook removes the staging of id, so the second file needs a hook of its own.
  watched->on_get = [&] {
    if (retire > 0) {
      --retire;
      ASSERT_TRUE(EngineProbe::staging(*engine).remove(other));
    }
  };
  // Four attempts in a row lose their staging and the write then gives up with an error. The
  // message is logged for the last of them too, hence four lines.
  retire = 4;
  auto failed = write(other, 3, patch);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), EngineError::io_other("staging kept being replaced under this write").text());
  EXPECT_EQ(count(log.take(), "staging retired under a write; staging again"), 4u);
  spdlog::set_level(spdlog::level::info);
}

// The second write must join the copy the first has begun. The first is held inside its fetch
// while the second starts, so the two overlap for certain.
TEST_F(WriteTest, TwoFirstWritesAtOnceMakeOneStagedCopy) {
  engine = open(/*cached=*/false);
  const auto id = create("shared");
  const base::Bytes source = pattern(7, 0, 2 * mib);
  install(id, source, 1 << 20);  // two chunks
  // The first fetch of the base waits until the second write has had its chance to run.
  std::atomic<bool> fetching{false}, go{false};
  watched->on_get = [&] {
    // The exchange returns false to the first caller only, so just that fetch blocks; later ones,
    // including that for the second chunk, pass straight through.
    if (!fetching.exchange(true)) go.wait(false);
  };
  const base::Bytes a = pattern(8, 0, 10), b = pattern(9, 0, 10);
  std::optional<EngineResult<Attr>> first, second;
  std::atomic<int> done{0};
  // Each write gets a strand of its own, so the two are not serialized with each other and the
  // second can run while the first is held.
  boost::asio::co_spawn(boost::asio::make_strand(rt.executor()), engine->write(id, 5, a), [&](std::exception_ptr, EngineResult<Attr> r) {
    first = std::move(r);
    ++done;
  });
  // Waits at most 2000 times 5 ms, about 10 seconds, so a write that never fetches fails the test
  // and does not hang it.
  for (int i = 0; i < 2000 && !fetching; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(fetching);
  boost::asio::co_spawn(boost::asio::make_strand(rt.executor()), engine->write(id, mib + 5, b), [&](std::exception_ptr, EngineResult<Attr> r) {
    second = std::move(r);
    ++done;
  });
  settle();
  // The value must change before the notify: wait(false) goes back to sleep if it wakes and still
  // sees false.
  go = true;
  go.notify_all();
  for (int i = 0; i < 2000 && done < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The counter goes up only after a result has been stored, so at 2 both optionals hold a value.
  ASSERT_EQ(done, 2);
  ASSERT_TRUE(*first) << first->error().text();
  ASSERT_TRUE(*second) << second->error().text();
  // Two chunks make one copy of the base. Had each write made its own, the count would be 4.
  EXPECT_EQ(watched->gets, 2) << "the base was copied in more than once";
  base::Bytes expected = source;
  std::copy(a.begin(), a.end(), expected.begin() + 5);
  std::copy(b.begin(), b.end(), expected.begin() + static_cast<std::ptrdiff_t>(mib + 5));
  EXPECT_EQ(staged_bytes(id, 0, 2 * mib), expected);
}

// The metadata knows this version, but its content is not yet durable, so a change that must keep
// old bytes has nothing to build on. A cut to zero keeps none and goes through.
TEST_F(WriteTest, RecordedButNotDurableContentCannotBeWrittenButCanBeCutToZero) {
  engine = open();
  const auto id = create("elsewhere");
  const auto version = install(id, pattern(7, 0, mib), 8 << 20, model::WriteState::RecordDurable);

  auto written = write(id, 0, pattern(8, 0, 10));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), (EngineError{EngineError::NotReadable{id}}));
  // Growing keeps the existing megabyte, so it is refused just as the write is.
  auto grown = truncate(id, 2 * mib);
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error(), (EngineError{EngineError::NotReadable{id}}));
  EXPECT_FALSE(EngineProbe::staging(*engine).get(id));
  // A refused change must leave nothing on disk either, neither the staging file nor the .fill
  // file beside it.
  EXPECT_FALSE(std::filesystem::exists(EngineProbe::staging(*engine).path_of(id)));
  EXPECT_FALSE(std::filesystem::exists(EngineProbe::staging(*engine).path_of(id) + ".fill"));

  auto cut = truncate(id, 0);
  ASSERT_TRUE(cut) << cut.error().text();
  EXPECT_EQ(cut->size, 0u);
  auto cell = EngineProbe::staging(*engine).get(id);
  ASSERT_TRUE(cell);
  {
    std::lock_guard lock(cell->mutex);
    EXPECT_EQ(cell->staged.base, meta::Base::version(version));
    EXPECT_TRUE(cell->staged.dirty());
  }
  // The version the change started from is also recorded with the file on disk, not only in
  // memory.
  EXPECT_EQ(notes::read_bases(EngineProbe::staging(*engine).path_of(id)), std::vector{meta::Base::version(version)});
  ASSERT_TRUE(finalize(id));
  EXPECT_EQ(content(id)->version.manifest.len, 0u);
}

TEST_F(WriteTest, ChangesAreRefusedOnAViewOnlyOrFullDrive) {
  engine = open();
  const auto id = create("refused");
  install(id, pattern(9, 0, mib), 8 << 20);
  const base::Bytes patch = pattern(10, 0, 10);

  struct Case {
    const char* what;
    std::function<void()> set;
    EngineError error;
  };
  const Case cases[] = {
      {"view only", [&] { EngineProbe::allowance(*engine)->set_view_only(true); },
       EngineError{EngineError::ReadOnly{std::string(message(ReadOnly::ViewOnly))}}},
      // A pool exactly as large as what the drive holds.
      {"full", [&] { EngineProbe::allowance(*engine)->update_pooled(mib, 0); },
       EngineError{EngineError::NoSpace{std::string(message(ReadOnly::Full))}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    // Both limits are lifted before each case sets its own. Without this the view-only flag of the
    // first case would still be set in the second and hide the answer for a full drive.
    EngineProbe::allowance(*engine)->set_view_only(false);
    EngineProbe::allowance(*engine)->update_pooled(1ull << 40, 0);
    tc.set();
    auto w = write(id, 0, patch);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), tc.error);
    // Even a cut from 1 MiB to 5 bytes is refused, on the full drive as well as the view-only one.
    auto t = truncate(id, 5);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), tc.error);
    EXPECT_FALSE(EngineProbe::staging(*engine).get(id));
  }
}

TEST_F(WriteTest, FoldersAndLinksAreNotStaged) {
  engine = open();
  auto folder =
      EngineProbe::with_meta_mut(*engine, [](meta::MetaStore& m) { return m.mkdir(meta::NodeId::ROOT, "folder"); });
  auto link = EngineProbe::with_meta_mut(
      *engine, [](meta::MetaStore& m) { return m.create_symlink(meta::NodeId::ROOT, "link", "folder"); });
  ASSERT_TRUE(folder && link);
  const base::Bytes patch = pattern(11, 0, 10);
  auto w = write(*folder, 0, patch);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), (EngineError{EngineError::IsADirectory{*folder}}));
  w = write(*link, 0, patch);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), (EngineError{EngineError::IsASymlink{*link}}));
  // A size of 0 needs no content, but the kind of node is still checked.
  auto t = truncate(*link, 0);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), (EngineError{EngineError::IsASymlink{*link}}));
  // A fresh id that was never put into the metadata.
  const auto missing = meta::NodeId::make();
  w = write(missing, 0, patch);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), (EngineError{EngineError::NotFound{missing}}));
  EXPECT_TRUE(EngineProbe::staging(*engine).ids().empty());
}

TEST_F(WriteTest, ASparseStagingFindsItsSourceAgainAfterARestart) {
  engine = open(/*cached=*/false);
  const auto id = create("kept");
  base::Bytes source = pattern(12, 0, 64 * mib);
  const auto version = install(id, source, 8 << 20);
  const base::Bytes patch = pattern(13, 0, 10);
  ASSERT_TRUE(write(id, 5, patch));
  {
    // The handle lives only in this block, so it is gone before the engine is dropped.
    auto cell = EngineProbe::staging(*engine).get(id);
    std::lock_guard lock(cell->mutex);
    ASSERT_TRUE(cell->staged.sync_data());  // the sparse note goes to disk with the data
  }
  // The engine must be gone before the next one opens over the same directories. The watched store
  // stays, and with it the source's chunks.
  engine.reset();

  engine = open(/*cached=*/false);
  auto cell = EngineProbe::staging(*engine).get(id);
  ASSERT_TRUE(cell);
  {
    std::lock_guard lock(cell->mutex);
    const Staged& s = cell->staged;
    EXPECT_TRUE(s.found_at_start);
    ASSERT_TRUE(s.sparse);
    // Filled in when the engine opens: the note's node and version were looked up in the metadata
    // and the source's manifest was found.
    ASSERT_TRUE(s.sparse->source_manifest);
    EXPECT_EQ(s.sparse->source_manifest->len, 64 * mib);
    EXPECT_FALSE(s.parked);
  }
  // A write in another chunk copies that chunk in from the source found again.
  ASSERT_TRUE(write(id, 40 * mib, patch));
  base::Bytes& expected = source;
  std::copy(patch.begin(), patch.end(), expected.begin() + 5);
  std::copy(patch.begin(), patch.end(), expected.begin() + static_cast<std::ptrdiff_t>(40 * mib));
  // The result draws chunks 0 and 5 from the staged file and the other six from the source
  // version.
  ASSERT_TRUE(finalize(id));
  EXPECT_TRUE(durable_is(id, expected));
  EXPECT_NE(content(id)->version.id, version);
}

TEST_F(WriteTest, ASparseStagingWhoseSourceIsGoneIsParkedAtOpen) {
  // A sparse staging left by an earlier run, over a version this store never recorded.
  const auto id = meta::NodeId::make();
  const auto version = meta::VersionId::make();
  {
    // Opening and closing an engine once lays out the drive's directories, so the staging file
    // below can be created by hand.
    engine = open();
    engine.reset();
  }
  const auto path = root() / "drive" / "staging" / id.text();
  {
    platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.ok());
    // Gives the file its 64 MiB length without writing data, like a sparse staging in which no
    // chunk is present.
    ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(64 * mib)), 0);
    // There is no manifest to pass, so the source's length is set by hand on the next line before
    // the note is written to the open file.
    auto record = Sparse::over(id, version, nullptr, 8 << 20);
    record.source_len = 64 * mib;
    ASSERT_TRUE(notes::write_note(fd.get(), notes::sparse_attr, record.note()));
  }
  vorn::testing::CapturedLog log;
  engine = open();
  const std::string text = log.text();
  const std::string reason = "a large file's change cannot find the version it began from";
  std::size_t parked = 0;
  // The events are counted, not just found, as the staging must be parked once in an open.
  for (auto at = text.find("event=upload_parked"); at != std::string::npos; at = text.find("event=upload_parked", at + 1))
    ++parked;
  EXPECT_EQ(parked, 1u) << text;
  EXPECT_NE(text.find(reason + "; its staging is kept as it is"), std::string::npos) << text;
  // Parked for good on disk; this start's one attempt is granted in memory.
  auto note = notes::read_parked(path.string());
  ASSERT_TRUE(note);
  EXPECT_EQ(note->reason, reason);
  EXPECT_TRUE(note->permanent);
  auto cell = EngineProbe::staging(*engine).get(id);
  ASSERT_TRUE(cell);
  {
    std::lock_guard lock(cell->mutex);
    // With no manifest for the source there is nothing to copy missing chunks from, which is what
    // makes the write below fail.
    EXPECT_FALSE(cell->staged.sparse->source_manifest);
  }
  // A change that needs the source's bytes cannot be made.
  auto w = write(id, 100, pattern(14, 0, 10));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), (EngineError{EngineError::Invalid{reason}}));
}

}  // namespace
}  // namespace vorn::engine
