// The edge cache store against the fixture's edge cache (tools/account/fixture.py), with the
// credentials and their grant from the fixture's account service. Fails without the fixture
// (skips with VORN_ALLOW_PEER_SKIP).
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "vorn/testing/log.h"
#include "vorn/base/hex.h"
#include "vorn/storage/credentials/server.h"
#include "vorn/storage/edge.h"
#include "vorn/storage/testing/memory_store.h"
#include "vorn/testing/peer.h"

namespace vorn::storage {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The key is computed from the content, so bytes that were changed on the way no longer match it.
model::ShardKey key_of(std::string_view s) {
  return model::ShardKey::for_stored_bytes(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}
SharedBytes bytes_of(std::string_view s) { return std::make_shared<const model::Bytes>(s.begin(), s.end()); }

using Bucket = testing::MemoryStore;

// Puts an EdgeStore over a bucket in memory, with credentials and edge answers from the fixture.
// Requests take real time, but the store's time-outs run on `clock`, which stands still until a
// test advances it. A test sets the edge's behaviour with edge_mode(), reads through the store,
// then looks at the sample, the bucket's `gets` and the log.
struct EdgePeer : ::testing::Test {
  asio::io_context io;
  std::string url, drive, token;
  std::shared_ptr<net::Client> control_client;
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  std::shared_ptr<Bucket> bucket = std::make_shared<Bucket>();
  std::shared_ptr<Refreshing> creds;
  std::shared_ptr<EdgeStore> store;
  vorn::testing::CapturedLog logs{spdlog::level::trace};

  void SetUp() override {
    const char* u = std::getenv("VORN_TEST_ACCOUNT_URL");
    VORN_NEED_PEER(u != nullptr && *u != '\0', "the account-service fixture is not running");
    url = u;
    std::array<std::uint8_t, 8> r{};
    arc4random_buf(r.data(), r.size());
    drive = std::string("edge-") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
            base::hex::encode(r);
    token = "device-" + base::hex::encode(r);
    control_client = *net::Client::make(io.get_executor(), {});
    post("/_control/drive", R"({"drive":")" + drive + R"(","token":")" + token + R"("})");
    // The test keeps this cache as well as giving it to the store, so it can see which set is
    // still held after a refusal.
    creds = std::make_shared<Refreshing>(
        std::make_shared<ServerSource>(io.get_executor(), url, drive, model::DeviceToken::from(token)));
    EdgeSettings s;
    s.clock = clock;
    store = std::make_shared<EdgeStore>(io.get_executor(), bucket, creds, s);
  }

  // Steps the context until the value is in. restart() is needed because a context that ran out of
  // work stays stopped, and run_one() would then do nothing.
  template <class T>
  T run(asio::awaitable<T> op) {
    std::optional<T> out;
    asio::co_spawn(io, std::move(op), [&](std::exception_ptr, T v) { out.emplace(std::move(v)); });
    io.restart();
    while (!out) io.run_one();
    return std::move(*out);
  }
  void send(net::Method m, const std::string& path, std::string_view body) {
    net::Request r;
    r.method = m;
    r.url = url + path;
    r.headers.push_back({"Content-Type", "application/json"});
    r.body = std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
    auto res = run(control_client->request(r));
    ASSERT_TRUE(res) << res.error().text();
    ASSERT_EQ(res->status, 204u) << path;
  }
  void post(const std::string& path, const std::string& json) { send(net::Method::Post, path, json); }
  // `fields` is placed inside the JSON object after the drive, so it is passed without braces or a
  // leading comma.
  void edge_mode(const std::string& fields) { post("/_control/edge", R"({"drive":")" + drive + "\"," + fields + "}"); }
  // The chunk in both the bucket and the edge.
  model::ShardKey seed(std::string_view s) {
    const auto k = key_of(s);
    bucket->objects[k.path()] = bytes_of(s);
    send(net::Method::Put, "/_control/objects/" + drive + "/" + k.path(), s);
    return k;
  }
  // Reads through the store; a failure is reported here and gives null.
  SharedBytes read(const model::ShardKey& k) {
    auto r = run(store->get(k));
    if (!r) ADD_FAILURE() << r.error().text();
    return r ? *r : nullptr;
  }
};

TEST_F(EdgePeer, FillsThenHitsVerifiedAndCounted) {
  const auto k = seed("chunk bytes");
  EXPECT_EQ(*read(k), *bytes_of("chunk bytes"));
  EXPECT_EQ(*read(k), *bytes_of("chunk bytes"));
  auto s = store->sample();
  EXPECT_EQ(s.fills, 1u);
  EXPECT_EQ(s.hits, 1u);
  // Each read brings the 11 bytes of "chunk bytes", so a fill and a hit make 22.
  EXPECT_EQ(s.bytes, 22u);
  EXPECT_EQ(bucket->gets, 0) << "both reads were served by the edge";
  EXPECT_TRUE(edge::granted());
  edge_mode(R"("mode":"ok","edge_header":"HIT")");
  read(k);
  EXPECT_EQ(store->sample().fills, 2u) << "only the exact value \"hit\" is a hit";
}

TEST_F(EdgePeer, DamagedBytesAreNeverHandedOut) {
  const auto k = seed("precious");
  edge_mode(R"("mode":"corrupt")");
  // The edge's bytes do not match the key, so they are dropped and the caller gets the bucket's
  // copy. That makes one failed check and one bucket read.
  EXPECT_EQ(*read(k), *bytes_of("precious"));
  EXPECT_EQ(store->sample().verify_failures, 1u);
  EXPECT_EQ(bucket->gets, 1);
  EXPECT_EQ(logs.count("event=edge_chunk_damaged key=" + k.path()), 1u);
}

TEST_F(EdgePeer, MissesClearStrikesRefusalsStrike) {
  const auto k = seed("data");
  const auto missing = key_of("not at the edge");
  // Put in the bucket alone, so the edge has nothing to serve while the read still succeeds.
  bucket->objects[missing.path()] = bytes_of("not at the edge");
  edge_mode(R"("mode":"status","status":500)");
  // Two failures in a row leave the store one short of resting, which comes at the third.
  read(k);
  read(k);
  edge_mode(R"("mode":"ok")");
  read(missing);  // a 404 clears the strikes
  EXPECT_EQ(store->sample().misses, 1u);
  EXPECT_EQ(store->strikes(), 0u);
  edge_mode(R"("mode":"refuse","status":403)");
  read(k);
  edge_mode(R"("mode":"refuse","status":401)");
  read(k);
  auto s = store->sample();
  EXPECT_EQ(s.errors, 2u);
  // Refusals are counted apart from the two 500 answers, though both kinds add a strike.
  EXPECT_EQ(s.refused, 2u);
  EXPECT_FALSE(s.resting) << "two, a miss, then two: no rest";
  EXPECT_TRUE(creds->held(0s)) << "a refusal does not drop the credentials";
  EXPECT_EQ(logs.count("edge answered an error; R2 key=" + k.path() + " status=500"), 2u);

  edge_mode(R"("mode":"close")");
  // The two refusals above left two strikes, and the closed connection makes the third.
  read(k);
  EXPECT_TRUE(store->sample().resting) << "the third failure in a row";
  const std::string all = logs.text();
  EXPECT_EQ(all.find(token), std::string::npos);
  EXPECT_EQ(all.find(creds->held(0s)->edge->token.expose()), std::string::npos);
}

TEST_F(EdgePeer, ASlowAnswerFallsBackAfterFiveSeconds) {
  const auto k = seed("slow");
  read(k);  // credentials and a first fill
  edge_mode(R"("mode":"slow_headers","secs":1.5)");
  std::optional<Result<SharedBytes>> out;
  // run() would wait for the answer and leave no chance to move the clock, so the read is started
  // by hand.
  asio::co_spawn(io, store->get(k), [&](std::exception_ptr, Result<SharedBytes> v) { out = std::move(v); });
  io.restart();
  // Wait until the request sleeps on its answer time-out, then let 5 s pass on the store's clock.
  while (!out && clock->sleepers() == 0) io.run_one();
  // A time-out is measured from when its sleep begins, so advancing the clock before that would
  // not count towards it.
  clock->advance(5s);
  while (!out) io.run_one();
  ASSERT_TRUE(*out);
  // The stars go through the optional, the result and the shared pointer to the bytes.
  EXPECT_EQ(***out, *bytes_of("slow"));
  EXPECT_EQ(store->sample().errors, 1u);
  EXPECT_EQ(logs.count("edge too slow to answer; R2 key=" + k.path()), 1u);
}

TEST_F(EdgePeer, ABodyOverSixtySecondsFallsBack) {
  const auto k = seed("slow body");
  read(k);
  edge_mode(R"("mode":"slow_body","secs":2)");
  std::optional<Result<SharedBytes>> out;
  asio::co_spawn(io, store->get(k), [&](std::exception_ptr, Result<SharedBytes> v) { out = std::move(v); });
  io.restart();
  // Waiting for a sleeper, as in the test above, would stop at the wait for the headers. Half a
  // second of real time gets past them and ends well before the 2 s stall does.
  io.run_for(std::chrono::milliseconds(500));  // the headers are in; the body has stalled
  ASSERT_FALSE(out);
  clock->advance(60s);
  while (!out) io.run_one();
  ASSERT_TRUE(*out);
  EXPECT_EQ(***out, *bytes_of("slow body"));
  EXPECT_EQ(store->sample().errors, 1u);
  EXPECT_EQ(store->sample().fills, 1u) << "only the first read was served by the edge";
  EXPECT_EQ(logs.count("edge body failed; R2 key=" + k.path()), 1u);
}

TEST_F(EdgePeer, AnAnswerWithoutGrantTurnsTheEdgeOff) {
  const auto k = seed("plain");
  edge_mode(R"("mode":"ok","grant":false)");
  EXPECT_EQ(*read(k), *bytes_of("plain"));
  EXPECT_EQ(bucket->gets, 1);
  // The answer leaves no mark in the counters, neither as a fill nor as an error, although the
  // bucket had to serve the read.
  EXPECT_EQ(store->sample(), edge::Sample{});
  // The grant is asked for without naming a store, so this state is shared across the process.
  EXPECT_FALSE(edge::granted());
}

}  // namespace
}  // namespace vorn::storage
