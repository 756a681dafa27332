// Store verification against s3rver, which scripts/test starts on 127.0.0.1, with boto3 changing
// the bucket behind the engine's back (objects deleted or cut short) and reading back what a
// repair sent: repair from the disk cache, a local copy of the wrong length, no cache at all, and a
// server that no longer answers. Fails when s3rver or boto3 is missing (skips with
// VORN_ALLOW_PEER_SKIP set).
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include "vorn/engine/testing/disk_fixture.h"
#include "vorn/engine/testing/engine_probe.h"
#include "vorn/engine/testing/moto_store.h"
#include "vorn/testing/bytes.h"
#include "vorn/testing/peer.h"

namespace vorn::engine {
namespace {

using namespace std::chrono_literals;
using testing::env;

// The bucket at `url` with s3rver's fixed keys; retries kept short, since a server that does not
// answer is one of the cases.
storage::SharedStore bucket_at(const std::string& url, const std::string& bucket) {
  storage::S3Settings settings;
  settings.bucket_url = [url](const storage::Location& l) -> std::expected<std::string, storage::StorageError> {
    return url + "/" + l.bucket;
  };
  settings.retry.initial_backoff = 10ms;
  settings.retry.max_retries = 1;
  return storage::S3Store::issued(std::make_shared<testing::FixedSource>("S3RVER", "S3RVER", bucket, "verify-peer"),
                                  settings);
}

// An address of 127.0.0.1 where nothing listens any more.
std::string stopped_server() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

class VerifyPeer : public testing::DiskFixture {
 protected:
  void SetUp() override {
    url = env("VORN_TEST_S3RVER_URL").value_or("");
    bucket = env("VORN_TEST_S3RVER_BUCKET").value_or("vorn-test");
    python = env("VORN_TEST_BOTO3_PYTHON").value_or("");
    tools = env("VORN_TEST_TOOLS_DIR").value_or("");
    VORN_NEED_PEER(!url.empty(), "VORN_TEST_S3RVER_URL is not set");
    VORN_NEED_PEER(!python.empty() && !tools.empty(), "VORN_TEST_BOTO3_PYTHON / VORN_TEST_TOOLS_DIR are not set");
    ::setenv("AWS_ACCESS_KEY_ID", "S3RVER", 1);
    ::setenv("AWS_SECRET_ACCESS_KEY", "S3RVER", 1);
  }
  void TearDown() override {
    if (e) drop(e);
  }

  // An engine over the bucket at `at` (s3rver unless told), its tasks still. With a cache, only
  // its disk tier keeps copies, so a repair shows it reads from there.
  void open_over(bool cache, const std::string& at = {}) {
    auto c = config();
    c.local_reserve = 0;
    if (!cache) c.cache.reset();
    else c.cache->l1_max_bytes = 0;
    auto opened = rt.block_on(Engine::open(std::move(c), bucket_at(at.empty() ? url : at, bucket), host()));
    ASSERT_TRUE(opened) << opened.error().text();
    e = *opened;
    still(*e);
  }
  // A file holding fresh random bytes (the bucket is shared, and its names are the bytes' hashes),
  // made durable in the bucket; its one chunk's key.
  std::pair<meta::NodeId, model::ShardKey> durable_file(std::string_view name, std::size_t len = 100 << 10) {
    auto f = e->create(meta::NodeId::ROOT, name);
    EXPECT_TRUE(f) << f.error().text();
    bytes[*f] = vorn::testing::random_bytes(len, std::random_device{}());
    EXPECT_TRUE(run(e->write(*f, 0, bytes[*f])));
    auto flushed = run(e->flush(*f));
    EXPECT_TRUE(flushed) << flushed.error().text();
    return {*f, key_of(*f)};
  }
  model::ShardKey key_of(const meta::NodeId& f) {
    return EngineProbe::with_meta(*e, [&](const meta::MetaStore& m) {
      const auto& manifest = (*m.tree().get(f))->content()->version.manifest;
      EXPECT_EQ(manifest.chunk_list().size(), 1u);
      return model::ShardKey{manifest.algorithm, manifest.chunk_list().front().hash};
    });
  }
  // Reads the file, so its chunk comes to the disk tier (written there behind the read).
  void read_into_cache(const meta::NodeId& f, const model::ShardKey& k) {
    auto got = run(e->read(f, 0, bytes[f].size()));
    ASSERT_TRUE(got) << got.error().text();
    const auto& cache = EngineProbe::cache(*e);
    for (int i = 0; i < 5000 && !cache->is_on_disk(k); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(cache->is_on_disk(k));
  }
  // boto3 (tools/s3) run with the bucket and key; its output, trimmed. The test fails when it does.
  std::string boto3(const std::string& script, const model::ShardKey& k, const std::string& rest = {}) {
    const std::string cmd = python + " " + tools + "/s3/" + script + " " + url + " " + bucket + " " + k.path() + rest;
    FILE* p = ::popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr);
    if (p == nullptr) return {};
    std::string out;
    char buf[256];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0) << cmd << ": " << out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }
  Verified verify(bool repair) {
    auto v = run(e->verify(repair));
    EXPECT_TRUE(v) << v.error().text();
    return v ? *v : Verified{};
  }

  std::string url, bucket, python, tools;
  std::map<meta::NodeId, base::Bytes> bytes;
  std::shared_ptr<Engine> e;
};

TEST_F(VerifyPeer, DeletedAndCutShortChunksComeBackFromTheDiskCache) {
  open_over(/*cache=*/true);
  const auto [a, ka] = durable_file("deleted.bin");
  const auto [b, kb] = durable_file("cut short.bin");
  read_into_cache(a, ka);
  read_into_cache(b, kb);
  (void)boto3("boto3_edit.py", ka, " delete");
  (void)boto3("boto3_edit.py", kb, " cut 10");

  EXPECT_EQ(verify(false), (Verified{.files = 2, .chunks = 2, .missing = 2}));
  EXPECT_EQ(verify(true), (Verified{.files = 2, .chunks = 2, .missing = 2, .repaired = 2}));
  // What boto3 reads back is whole again: the length, and the hash the key names.
  for (const auto& k : {ka, kb}) EXPECT_EQ(boto3("boto3_digest.py", k), std::to_string(100 << 10) + " " + k.hash.text());
  EXPECT_EQ(verify(false), (Verified{.files = 2, .chunks = 2}));
}

TEST_F(VerifyPeer, WithoutACacheAMissingChunkIsLost) {
  open_over(/*cache=*/false);
  const auto [f, k] = durable_file("only in the bucket.bin");
  (void)boto3("boto3_edit.py", k, " delete");
  EXPECT_EQ(verify(true), (Verified{.files = 1, .chunks = 1, .missing = 1, .lost = {f}}));
}

// A copy on this Mac that hashes to its key but is not the length the manifest names cannot stand
// in for the chunk: the file is lost, even with repair on, and nothing is sent.
TEST_F(VerifyPeer, ALocalCopyOfTheWrongLengthIsLost) {
  open_over(/*cache=*/true);
  const auto [x, k] = durable_file("source.bin");
  read_into_cache(x, k);
  ASSERT_TRUE(e->unlink(meta::NodeId::ROOT, "source.bin"));
  auto y = e->create(meta::NodeId::ROOT, "claims one byte more.bin");
  ASSERT_TRUE(y);
  auto manifest = model::Manifest::make(EngineProbe::config(*e).chunk_size,
                                        {model::ChunkRef{0, static_cast<std::uint32_t>((100 << 10) + 1), k.hash}});
  ASSERT_TRUE(manifest);
  ASSERT_TRUE(EngineProbe::with_meta_mut(
      *e, [&](meta::MetaStore& m) { return m.set_content(*y, *manifest, model::WriteState::ContentDurable); }));
  (void)boto3("boto3_edit.py", k, " delete");
  EXPECT_EQ(verify(true), (Verified{.files = 1, .chunks = 1, .missing = 1, .lost = {*y}}));
}

TEST_F(VerifyPeer, AServerThatNoLongerAnswersLeavesEveryChunkUnchecked) {
  open_over(/*cache=*/true);
  (void)durable_file("one.bin");
  (void)durable_file("two.bin");
  ASSERT_TRUE(run(e->shutdown()));
  drop(e);
  open_over(/*cache=*/true, stopped_server());
  EXPECT_EQ(verify(true), (Verified{.files = 2, .chunks = 2, .unchecked = 2}));
}

}  // namespace
}  // namespace vorn::engine
