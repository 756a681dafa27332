#include "vorn/storage/upload.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/post.hpp>

#include <array>
#include <cerrno>
#include <fstream>

#include "vorn/storage/testing/fake_store.h"
#include "vorn/testing/log.h"
#include "vorn/storage/testing/run.h"
#include "vorn/storage/reader.h"
#include "vorn/testing/temp_dir.h"

namespace vorn::storage {
namespace {

namespace asio = boost::asio;
using testing::FakeStore;
using testing::run;
constexpr std::uint32_t chunk = 4096;

struct Fixture {
  vorn::testing::TempDir dir;
  asio::thread_pool pool{2};
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  std::string file = dir / "source";
  ~Fixture() { pool.join(); }

  // Chunks of `chunk` bytes from the seeds given (equal seeds, equal chunks), and a short tail.
  model::Bytes write(const std::vector<std::uint8_t>& seeds, std::size_t tail = 100) {
    model::Bytes all;
    for (auto s : seeds) {
      auto p = testing::pattern_bytes(chunk, s);
      all.insert(all.end(), p.begin(), p.end());
    }
    auto t = testing::pattern_bytes(tail, 250);
    all.insert(all.end(), t.begin(), t.end());
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(all.data()),
                                                static_cast<std::streamsize>(all.size()));
    return all;
  }
  UploadResult<std::pair<model::Manifest, UploadCounts>> stream(UploadOptions o = {}) {
    return run(upload_stream_opts(file, store, model::FixedChunker::make(chunk), std::move(o), pool));
  }
};

TEST(Upload, StreamSendsEachChunkOnceAndTheManifestReadsBack) {
  Fixture f;
  const auto all = f.write({1, 2, 1, 3, 2});
  UploadOptions o;
  o.progress = std::make_shared<UploadProgress>();
  auto r = f.stream(o);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->second.sent, 4u);  // three distinct chunks and the tail
  EXPECT_EQ(f.store->puts.load(), 4);
  EXPECT_EQ(r->first.len, all.size());
  // The repeats count as done too.
  EXPECT_EQ(o.progress->chunks.load(), 6u);
  EXPECT_EQ(o.progress->bytes.load(), all.size());
  auto back = run(read_range(f.store, r->first, 0, all.size(), {}));
  ASSERT_TRUE(back);
  EXPECT_TRUE(std::equal(all.begin(), all.end(), back->span().begin(), back->span().end()));
  // Again: everything is found stored and nothing is put.
  auto again = f.stream(o);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->second.skipped, 4u);
  EXPECT_EQ(f.store->puts.load(), 4);
}

// The chunks are encoded several at once; whatever order they finish in, the manifest and the
// stored bytes are the stream encoder's, for every way a file's end can fall on the chunks.
TEST(Upload, StreamMatchesTheStreamEncoder) {
  std::array<std::uint8_t, 32> k{};
  k.fill(3);
  const std::string ctx = "drive";
  const auto ring = model::Keyring::make(std::span(reinterpret_cast<const std::uint8_t*>(ctx.data()), ctx.size()),
                                         std::vector<model::DriveKey>{model::DriveKey(4, k)}, 4);
  ASSERT_TRUE(ring);
  struct Case {
    std::vector<std::uint8_t> seeds;
    std::size_t tail;
  };
  const std::vector<Case> cases = {
      {{}, 0},                  // empty
      {{}, 1},                  // one byte
      {{}, chunk - 1},          // one short chunk
      {{1}, 0},                 // exactly one chunk
      {{1}, 1},                 // a chunk and a byte
      {{1, 2, 3}, 0},           // whole chunks only
      {{1, 2, 1, 1, 3, 2}, 9},  // repeats among more chunks than are encoded at once
  };
  for (const bool sealed : {false, true}) {
    for (const std::size_t concurrency : {1u, 4u}) {
      for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "sealed " << sealed << ", concurrency " << concurrency << ", "
                                          << c.seeds.size() << " chunks and " << c.tail << " bytes");
        Fixture f;
        const auto all = f.write(c.seeds, c.tail);
        auto encoder = model::StreamEncoder::make(model::FixedChunker::make(chunk));
        if (sealed) encoder.with_cipher(ring->sealer());
        std::vector<model::EncodedChunk> expected = encoder.push(all);
        auto finished = std::move(encoder).finish();
        ASSERT_TRUE(finished);
        for (auto& e : finished->second) expected.push_back(std::move(e));

        UploadOptions o;
        if (sealed) o.sealer = ring->sealer();
        o.concurrency = concurrency;
        o.knows_fn = [](const model::ShardKey&) { return Knows::New; };
        auto r = f.stream(o);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->first, finished->first);
        EXPECT_EQ(r->second.sent, expected.size());
        EXPECT_EQ(f.store->puts.load(), static_cast<int>(expected.size()));
        for (const auto& e : expected) {
          auto got = run(f.store->get(e.key));
          ASSERT_TRUE(got);
          EXPECT_EQ(**got, *e.stored);
        }
      }
    }
  }
}

TEST(Upload, AnswerStoredCostsNoRequestAndStillCounts) {
  Fixture f;
  f.write({1, 2, 3});
  UploadOptions o;
  o.progress = std::make_shared<UploadProgress>();
  o.knows_fn = [](const model::ShardKey&) { return Knows::Stored; };
  auto r = f.stream(o);
  ASSERT_TRUE(r);
  EXPECT_EQ(f.store->puts.load() + f.store->heads.load() + f.store->gets.load(), 0);
  EXPECT_EQ(o.progress->chunks.load(), 4u);
  EXPECT_EQ(o.progress->bytes.load(), 3u * chunk + 100);
}

TEST(Upload, WrongSizeAndPoisonedObjectsAreLoggedAndPutAgain) {
  Fixture f;
  const auto good = testing::pattern_bytes(500, 1);
  const auto key = model::ShardKey::for_stored_bytes(good);
  for (const auto& [bad, event] : {std::pair{testing::pattern_bytes(499, 1), "event=chunk_wrong_size"},
                                   std::pair{testing::pattern_bytes(500, 2), "event=chunk_poisoned"}}) {
    vorn::testing::CapturedLog log{spdlog::level::trace};
    ASSERT_TRUE(run(f.store->put(key, std::make_shared<const model::Bytes>(bad))));
    auto sent = run(send(f.store, model::EncodedChunk{std::make_shared<const model::Bytes>(good), key, 500},
                         Knows::Unsure, nullptr));
    ASSERT_TRUE(sent);
    EXPECT_TRUE(*sent);
    EXPECT_EQ(log.count(event), 1u);
    auto now = run(f.store->get(key));
    EXPECT_TRUE(key.verifies(**now));
  }
}

TEST(Upload, ChunksDriver) {
  Fixture f;
  f.write({1, 2, 1});
  auto first = f.stream();
  ASSERT_TRUE(first);
  const auto manifest = first->first;
  // Chunk 0 and its repeat at 2 are sent once; chunk 1 and the tail are kept.
  UploadOptions o;
  o.progress = std::make_shared<UploadProgress>();
  auto r = run(upload_chunks_opts(f.store, f.file, manifest, {0, 2}, o, f.pool));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->skipped, 1u);  // chunk 0 is in the store already
  EXPECT_EQ(o.progress->chunks.load(), 4u);
  // A kept chunk the store lost.
  ASSERT_TRUE(run(f.store->delete_(model::ShardKey{manifest.algorithm, manifest.chunk_list()[1].hash})));
  auto missing = run(upload_chunks_opts(f.store, f.file, manifest, {0}, {}, f.pool));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "a chunk this version keeps from the last is missing from the store");
  // The file changed after its manifest was made.
  f.write({1, 9, 1});
  auto changed = run(upload_chunks_opts(f.store, f.file, manifest, {1}, {}, f.pool));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().text(), "the bytes uploaded are not the version recorded for them");
  // A sealer that the manifest does not ask for.
  UploadOptions sealed;
  std::array<std::uint8_t, 32> k{};
  const std::string ctx = "drive";
  auto ring = model::Keyring::make(std::span(reinterpret_cast<const std::uint8_t*>(ctx.data()), ctx.size()),
                                   std::vector<model::DriveKey>{model::DriveKey(1, k)}, 1);
  sealed.sealer = ring->sealer();
  auto wrong = run(upload_chunks_opts(f.store, f.file, manifest, {1}, sealed, f.pool));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), UploadError{UploadError::Mismatch{}});
}

TEST(Upload, CancelWhileSendsAreInFlight) {
  Fixture f;
  f.write({1, 2, 3, 4, 5, 6});
  auto token = std::make_shared<CancelToken>();
  UploadOptions o;
  o.cancellation = token;
  o.knows_fn = [](const model::ShardKey&) { return Knows::New; };
  f.store->hold();
  auto r = run([&]() -> asio::awaitable<UploadResult<std::pair<model::Manifest, UploadCounts>>> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      while (f.store->puts.load() < 4) co_await asio::post(ex, asio::use_awaitable);
      token->cancel();
    }, asio::detached);
    co_return co_await upload_stream_opts(f.file, f.store, model::FixedChunker::make(chunk), o, f.pool);
  }());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "upload cancelled");
  EXPECT_EQ(f.store->puts.load(), 4);  // the concurrency: no fifth send started
  f.store->release();
}

TEST(Upload, ErrorsAndPermanence) {
  Fixture f;
  f.write({1});
  f.store->fail_with(StorageError::backend(ClientError::generic("S3", "status code: 403")));
  auto r = f.stream();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_permanent());
  EXPECT_FALSE((UploadError{UploadError::Cancelled{}}).is_permanent());
  auto none = run(upload_stream_opts(f.dir / "absent", f.store, model::FixedChunker::make(chunk), {}, f.pool));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().text().starts_with("reading the source: "));
  // Opened, but its reads fail (a folder): the failed read of a chunk ends the upload.
  const std::string folder = f.dir / "folder";
  std::filesystem::create_directory(folder);
  auto unreadable = run(upload_stream_opts(folder, f.store, model::FixedChunker::make(chunk), {}, f.pool));
  ASSERT_FALSE(unreadable);
  const auto* read = std::get_if<UploadError::Read>(&unreadable.error().v);
  ASSERT_NE(read, nullptr) << unreadable.error().text();
  EXPECT_EQ(read->error.value(), EISDIR);
}

}  // namespace
}  // namespace vorn::storage
