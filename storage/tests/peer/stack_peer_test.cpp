// The engine's read and write stack — cached store over the meter over the bandwidth limits over
// the bucket store — against moto and s3rver, which scripts/test starts on 127.0.0.1. Each test
// fails when its server's address is not in the environment (skips with VORN_ALLOW_PEER_SKIP).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "vorn/storage/testing/run.h"
#include "vorn/testing/peer.h"
#include "vorn/storage/cache/cache.h"
#include "vorn/storage/limits.h"
#include "vorn/storage/metered.h"
#include "vorn/storage/reader.h"
#include "vorn/storage/s3_store.h"
#include "vorn/storage/upload.h"
#include <filesystem>
#include <unistd.h>

namespace vorn::storage {
namespace {

using testing::run;

// A blank variable counts as missing, so peer() reports no server or falls back to its defaults.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// Returns the same key pair, without a session token, on each fetch, so credential renewal plays
// no part in what this test measures.
class FixedSource final : public CredentialSource {
 public:
  FixedSource(std::string key, std::string secret, std::string bucket)
      : key_(std::move(key)), secret_(std::move(secret)), bucket_(std::move(bucket)) {}
  boost::asio::awaitable<std::expected<Scoped, StorageError>> fetch() override {
    Scoped s;
    s.access_key_id = key_;
    s.secret_access_key = secret_;
    s.location = Location{bucket_, "test-account", std::nullopt};
    co_return s;
  }
  std::string describe() const override { return "fixed test credentials"; }

 private:
  std::string key_, secret_, bucket_;
};

struct Peer {
  std::string url, key, secret, bucket;
};

// Any name other than "moto" selects s3rver, so a new peer needs its own branch here as well as an
// entry in the suite's value list.
std::optional<Peer> peer(const std::string& which) {
  if (which == "moto") {
    auto url = env("VORN_TEST_MOTO_URL");
    if (!url) return std::nullopt;
    return Peer{*url, env("VORN_TEST_MOTO_KEY_ID").value_or(""), env("VORN_TEST_MOTO_SECRET").value_or(""),
                env("VORN_TEST_MOTO_BUCKET").value_or("vorn-test")};
  }
  auto url = env("VORN_TEST_S3RVER_URL");
  if (!url) return std::nullopt;
  return Peer{*url, "S3RVER", "S3RVER", env("VORN_TEST_S3RVER_BUCKET").value_or("vorn-test")};
}

class Stack : public ::testing::TestWithParam<std::string> {};

TEST_P(Stack, UploadThenReadThroughEveryLayer) {
  auto p = peer(GetParam());
  VORN_NEED_PEER(p.has_value(), GetParam() << " is not running");
  S3Settings settings;
  settings.bucket_url = [url = p->url](const Location& l) -> std::expected<std::string, StorageError> {
    return url + "/" + l.bucket;
  };
  auto bucket = S3Store::issued(std::make_shared<FixedSource>(p->key, p->secret, p->bucket), settings);
  auto limits = std::make_shared<Limits>(0, 0);
  // The layers are built from the bucket outwards, each holding the one beneath it. A read enters
  // at the cache, and only what the cache can't answer goes on through the meter and the limits to
  // the server.
  auto throttled = std::make_shared<ThrottledStore>(bucket, limits);
  auto metered = std::make_shared<MeteredStore>(throttled);
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("vorn-stack-" + std::to_string(::getpid()) + "-" + GetParam());
  // Clears what an earlier process with the same id may have left. The fetch count checked below
  // needs a cache that starts empty.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // Declared before the cache that uses it, so it is destroyed after it.
  boost::asio::thread_pool pool{2};
  CacheOptions o;
  o.dir = dir / "cache";
  o.min_free_bytes = 0;
  auto cache = *Cache::open(o, pool);
  auto cached = std::make_shared<CachedStore>(metered, cache);

  // With chunks of 1048576 bytes, these 3000017 bytes make two whole chunks and a tail of 902865.
  model::Bytes file(3 * 1000 * 1000 + 17);
  // Each byte is bits 13 to 20 of the product, so the pattern repeats after 2097152 bytes. The
  // second chunk is the first with the top bit of each byte flipped, and the tail is a shorter
  // copy of the first chunk's start, so all three chunks differ.
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
  const std::string path = dir / "source";
  // The stream is a temporary that closes at the end of this statement, so the data is flushed
  // before the upload opens the file.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                              static_cast<std::streamsize>(file.size()));
  auto up = run(upload_stream_opts(path, cached, model::FixedChunker::make(1 << 20), {}, pool));
  ASSERT_TRUE(up) << up.error().text();
  // Only the sum is fixed: a bucket that still holds chunks from an earlier run may have some
  // skipped instead of sent.
  EXPECT_EQ(up->second.sent + up->second.skipped, 3u);  // two whole chunks and the tail

  auto whole = run(read_range(cached, up->first, 0, file.size(), {}));
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_TRUE(std::equal(file.begin(), file.end(), whole->span().begin(), whole->span().end()));
  const auto gets = metered->counters()->sample().gets;
  // One fetch per chunk, so the upload through the same cached store didn't spare the first read
  // any.
  EXPECT_EQ(cache->stats().origin_fetches, 3u);
  // Read again: from memory, nothing reaches the meter.
  auto again = run(read_range(cached, up->first, 1000, 2'500'000, {}));
  ASSERT_TRUE(again);
  EXPECT_EQ(metered->counters()->sample().gets, gets);
  // The limits sit directly below the meter, so both must have counted the same downloaded bytes.
  EXPECT_EQ(limits->sample().down_bytes, metered->counters()->sample().bytes_down);
  // Waits for work still on the pool, so that nothing writes to the cache directory while it is
  // being removed.
  pool.join();
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Peers, Stack, ::testing::Values("moto", "s3rver"));

}  // namespace
}  // namespace vorn::storage
