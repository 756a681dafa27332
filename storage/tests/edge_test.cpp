/*
 * Checks a store that tries reads at an edge address first and falls back to the bucket. A read
 * asks the refreshing credentials for a set, which they fetch from the source, and the grant in
 * that set decides whether the edge is tried at all. Failed tries count as strikes, and the third
 * starts a rest during which reads skip the edge. The fixture joins an in-memory bucket, a
 * scripted source and a manual clock, so tests steer a store by changing those shared objects. A
 * fetched set is held, so source->set must be changed before the first read or the held set
 * invalidated.
 */
#include "vorn/storage/edge.h"

#include <gtest/gtest.h>

#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "vorn/testing/log.h"
#include "vorn/storage/testing/memory_store.h"

namespace vorn::storage {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The key is derived from the content, so seeding a text and reading key_of the same text meet at
// the same object.
model::ShardKey key_of(std::string_view s) {
  return model::ShardKey::for_stored_bytes(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}
SharedBytes bytes_of(std::string_view s) { return std::make_shared<const model::Bytes>(s.begin(), s.end()); }

using Bucket = testing::MemoryStore;

// A credential source whose answer can be changed in mid-test through its public members. fetches
// also counts the failing calls, because it goes up before fail is looked at.
class FixedSource final : public CredentialSource {
 public:
  explicit FixedSource(Scoped s) : set(std::move(s)) {}
  asio::awaitable<std::expected<Scoped, StorageError>> fetch() override {
    ++fetches;
    if (fail) co_return std::unexpected(StorageError::config("no credentials today"));
    co_return set;
  }
  std::string describe() const override { return "fixed"; }
  Scoped set;
  bool fail = false;
  int fetches = 0;
};

// A complete set in which only the edge grant varies. Without a url there is no grant; the
// location is filled in either way.
Scoped with_edge(std::optional<std::string> url) {
  Scoped s{"AKID", "SECRET", "TOKEN", Location{"bucket", "acct", std::nullopt}, std::nullopt, std::nullopt};
  if (url) s.edge = EdgeGrant{*url, "EDGE-GRANT-TOKEN"};
  return s;
}

struct EdgeTest : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  std::shared_ptr<Bucket> bucket = std::make_shared<Bucket>();
  std::shared_ptr<FixedSource> source = std::make_shared<FixedSource>(with_edge(std::nullopt));
  std::shared_ptr<Refreshing> creds = std::make_shared<Refreshing>(source);
  // Captures from trace level up, so the counts below include messages of low severity.
  vorn::testing::CapturedLog logs{spdlog::level::trace};

  std::shared_ptr<EdgeStore> make() {
    EdgeSettings s;
    s.clock = clock;
    return std::make_shared<EdgeStore>(io.get_executor(), bucket, creds, s);
  }
  template <class T>
  T run(asio::awaitable<T> op) {
    std::optional<T> out;
    asio::co_spawn(io, std::move(op), [&](std::exception_ptr, T v) { out.emplace(std::move(v)); });
    // An io_context that ran out of work in an earlier call stays stopped. Without the restart,
    // run_one would return at once without running anything and the loop would never end.
    io.restart();
    while (!out) io.run_one();
    return std::move(*out);
  }
  // Writes straight into the bucket's map under the key's path, without going through a store
  // operation.
  void seed(std::string_view s) { bucket->objects[key_of(s).path()] = bytes_of(s); }
};

TEST_F(EdgeTest, WithoutAGrantEveryReadGoesToTheBucketUncounted) {
  auto store = make();
  seed("chunk");
  auto r = run(store->get(key_of("chunk")));
  ASSERT_TRUE(r);
  EXPECT_EQ(**r, *bytes_of("chunk"));
  EXPECT_EQ(store->sample(), edge::Sample{});
  EXPECT_FALSE(edge::granted());
  EXPECT_EQ(edge::sample(), std::nullopt);
  // A set with a grant but no location is no grant either.
  source->set = with_edge("http://127.0.0.1:1");
  source->set.location.reset();
  // The set fetched for the first read is still held, so changing the source is not enough.
  // Invalidating it makes the next read fetch the set that has a grant but no location.
  creds->invalidate_if(creds->held(0s)->key_set());
  EXPECT_TRUE(run(store->get(key_of("chunk"))));
  EXPECT_EQ(store->sample(), edge::Sample{});
}

TEST_F(EdgeTest, OtherOperationsNeverTouchTheEdge) {
  // The grant names an address where a connection fails, so an operation that did try the edge
  // would show up as an error in the sample.
  source->set = with_edge("http://127.0.0.1:1");
  auto store = make();
  const auto k = key_of("x");
  EXPECT_TRUE(run(store->put(k, bytes_of("x"))));
  EXPECT_EQ(*run(store->head(k)), std::optional<std::uint64_t>(1));
  EXPECT_EQ(*run(store->head_origin(k)), std::optional<std::uint64_t>(1));
  EXPECT_EQ(**run(store->get_origin(k)), *bytes_of("x"));
  EXPECT_TRUE(run(store->prefetch(k)));
  EXPECT_TRUE(run(store->delete_(k)));
  EXPECT_FALSE(store->verifies_reads());
  // These operations do not even ask for credentials, which is why the count stays at zero after
  // all six.
  EXPECT_EQ(source->fetches, 0);
  EXPECT_EQ(store->sample(), edge::Sample{});
}

TEST_F(EdgeTest, ACredentialsFailureFailsTheReadWithoutTheBucket) {
  source->fail = true;
  auto store = make();
  seed("chunk");
  auto r = run(store->get(key_of("chunk")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "no credentials today");
  // The fallback covers edge failures only. Here the chunk is in the bucket, yet the read ends
  // with the credentials error and the bucket is not asked.
  EXPECT_EQ(bucket->gets, 0);
}

TEST_F(EdgeTest, ThreeFailuresRestTheEdgeFor60s) {
  source->set = with_edge("http://127.0.0.1:1");  // nothing listens: unreachable
  auto store = make();
  seed("chunk");
  for (int i = 0; i < 3; ++i) {
    auto r = run(store->get(key_of("chunk")));
    ASSERT_TRUE(r) << "edge failures fall back to the bucket";
    EXPECT_EQ(**r, *bytes_of("chunk"));
  }
  auto s = store->sample();
  EXPECT_EQ(s.errors, 3u);
  EXPECT_TRUE(s.resting);
  // The third strike starts the rest and clears the count, so the next run of failures begins from
  // zero.
  EXPECT_EQ(store->strikes(), 0u);
  EXPECT_EQ(logs.count("edge unreachable; R2"), 3u);
  EXPECT_EQ(logs.count("event=edge_resting secs=60"), 1u);
  EXPECT_EQ(logs.count("the edge failed 3 times in a row; reading from R2 directly for a while"), 1u);

  // While resting: straight to the bucket, no credentials asked for, counted as bypassed.
  const int fetches = source->fetches;
  // One second short of the 60 second rest; the further second below brings it to exactly 60, when
  // the edge is tried again.
  clock->advance(59s);
  EXPECT_TRUE(run(store->get(key_of("chunk"))));
  EXPECT_EQ(store->sample().bypassed, 1u);
  EXPECT_EQ(source->fetches, fetches);
  EXPECT_TRUE(store->sample().resting) << "sampling does not end the rest";

  clock->advance(1s);
  EXPECT_TRUE(run(store->get(key_of("chunk"))));
  s = store->sample();
  EXPECT_EQ(s.errors, 4u) << "after the rest the edge is tried again";
  // The fourth failure is strike one of a new run, and it takes three to rest again.
  EXPECT_FALSE(s.resting);
  EXPECT_EQ(store->strikes(), 1u);
  EXPECT_EQ(logs.text().find("EDGE-GRANT-TOKEN"), std::string::npos);
}

TEST_F(EdgeTest, StrikesCountOnlyInARow) {
  auto store = make();
  // Strikes are given directly here, without reads: two leave the edge in use, the third puts it
  // to rest and resets the count.
  store->strike();
  store->strike();
  EXPECT_EQ(store->strikes(), 2u);
  EXPECT_FALSE(store->sample().resting);
  store->strike();
  EXPECT_TRUE(store->sample().resting);
  EXPECT_EQ(store->strikes(), 0u);
}

TEST_F(EdgeTest, AGrantForPlainHttpElsewhereIsNotUsed) {
  // Plain http to another host is refused, while the loopback address used in the other tests is
  // tried.
  source->set = with_edge("http://edge.vorn.example");
  auto store = make();
  seed("chunk");
  // Four reads are one more than the three strikes that would start a rest, so an untouched sample
  // shows that a refused address is not counted as a failure. The reads themselves still succeed
  // from the bucket.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(run(store->get(key_of("chunk"))));
  EXPECT_EQ(store->sample(), edge::Sample{}) << "no request, no strike";
  EXPECT_EQ(logs.count("event=edge_url_refused"), 1u) << "said once, not per read";
  EXPECT_EQ(logs.text().find("EDGE-GRANT-TOKEN"), std::string::npos);
}

}  // namespace
}  // namespace vorn::storage
