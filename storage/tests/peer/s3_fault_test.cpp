// The bucket store against tools/s3/fault_s3.py, a fake bucket that fails on request: checksum
// refusals, scripted slow-downs, answers lost after the object was stored, a write-once lock, and
// slow bodies. Fails when VORN_TEST_FAULT_S3_URL is not set (skips with VORN_ALLOW_PEER_SKIP).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>

#include "vorn/testing/log.h"
#include "vorn/storage/testing/run.h"
#include "vorn/testing/peer.h"
#include "vorn/storage/s3_store.h"

namespace vorn::storage {
namespace {

namespace http = boost::beast::http;
using testing::run;

// Hands out a new, numbered set at each fetch. `fetches` shows how often a store asked for one,
// and the number in a key or secret tells which set it came from.
class CountingSource final : public CredentialSource {
 public:
  explicit CountingSource(std::string bucket) : bucket_(std::move(bucket)) {}
  boost::asio::awaitable<std::expected<Scoped, StorageError>> fetch() override {
    // The count goes up before it is used, so the first set is FAKEKEY1 with fake-secret-1, the
    // pair the echo test looks for. The atomic gives two fetches at once different numbers.
    const std::size_t n = ++fetches;
    Scoped s;
    s.access_key_id = "FAKEKEY" + std::to_string(n);
    s.secret_access_key = "fake-secret-" + std::to_string(n);
    s.location = Location{bucket_, "test-account", std::nullopt};
    co_return s;
  }
  std::string describe() const override { return "counting test credentials"; }
  std::atomic<std::size_t> fetches{0};

 private:
  std::string bucket_;
};

SharedBytes bytes_of(std::string s) { return std::make_shared<const model::Bytes>(model::Bytes(s.begin(), s.end())); }

// Each test scripts faults for its own bucket, works through an S3Store, then asks the fake how
// many requests arrived. Those counts and `fetches` together separate the client's retries, which
// keep the set, from credential retries, which take a new one.
class FaultBucket : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* url = std::getenv("VORN_TEST_FAULT_S3_URL");
    VORN_NEED_PEER(url != nullptr && *url != '\0', "VORN_TEST_FAULT_S3_URL is not set");
    url_ = url;
    const auto colon = url_.rfind(':');
    port_ = url_.substr(colon + 1);
    // A bucket of this test's own: tests run at once against one fake.
    bucket_ = std::string("b-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The bucket's name is the same in each run of a test, so what an earlier run left has to be
    // cleared first.
    control("POST", "/_reset/" + bucket_, "");
    source_ = std::make_shared<CountingSource>(bucket_);
  }

  // Each call makes a new store over the same source_, so `fetches` adds up over the whole test.
  // The 5 ms backoff keeps tests with retries short.
  std::shared_ptr<S3Store> store(std::chrono::milliseconds short_timeout = std::chrono::milliseconds(20'000),
                                 unsigned retries = 3) {
    S3Settings s;
    // `u` is a copy, so the callback does not reach back into the fixture. The bucket's name comes
    // from the location that was issued with the credentials.
    s.bucket_url = [u = url_](const Location& l) -> std::expected<std::string, StorageError> { return u + "/" + l.bucket; };
    s.retry.initial_backoff = std::chrono::milliseconds(5);
    s.retry.max_retries = retries;
    s.short_timeout = short_timeout;
    return S3Store::issued(source_, s);
  }

  // One request to the fake's control paths; the answer's body.
  std::string control(const std::string& method, const std::string& target, const std::string& body) {
    // Blocking calls on a context of its own keep a control request apart from the store's work on
    // the test context.
    boost::asio::io_context io;
    boost::asio::ip::tcp::resolver resolver(io);
    boost::asio::ip::tcp::socket socket(io);
    boost::asio::connect(socket, resolver.resolve("127.0.0.1", port_));
    http::request<http::string_body> req(http::string_to_verb(method), target, 11);
    req.set(http::field::host, "127.0.0.1");
    req.body() = body;
    // Sets the content length from the body, so it has to follow the line that fills it.
    req.prepare_payload();
    http::write(socket, req);
    boost::beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(socket, buf, res);
    EXPECT_EQ(res.result_int(), 200u) << target;
    return res.body();
  }
  void faults(const std::string& json) { control("POST", "/_faults/" + bucket_, json); }
  int requests(const std::string& method) {
    const std::string stats = control("GET", "/_stats/" + bucket_, "");
    // Looks for the quoted method with a colon and a blank after it. The number starts at the
    // method's length plus 4, for two quotes, the colon and the blank: 7 characters on for PUT. A
    // method that is not listed has had no requests and gives 0.
    const auto at = stats.find("\"" + method + "\": ");
    if (at == std::string::npos) return 0;
    return std::atoi(stats.c_str() + at + method.size() + 4);
  }

  std::string url_;
  std::string port_;
  std::string bucket_;
  std::shared_ptr<CountingSource> source_;
};

TEST_F(FaultBucket, OurChecksumsPassTheServersCheck) {
  auto s = store();
  const auto b = bytes_of(std::string(100000, 'c'));
  const auto k = model::ShardKey::for_stored_bytes(*b);
  ASSERT_TRUE(run(s->put(k, b)).has_value());
  EXPECT_EQ(*run(s->get(k)).value(), *b);
}

TEST_F(FaultBucket, ChecksumRefusalsAreDamageInTransitAndNotPermanent) {
  for (const std::string code : {"BadDigest", "XAmzContentSHA256Mismatch"}) {
    SCOPED_TRACE(code);
    // Starts the request count again, so each code can expect exactly one PUT.
    control("POST", "/_reset/" + bucket_, "");
    faults(R"({"faults": [{"method": "PUT", "kind": "status", "status": 400, "code": ")" + code + R"(", "times": 1}]})");
    auto s = store();
    const auto b = bytes_of("refused body " + code);
    const auto k = model::ShardKey::for_stored_bytes(*b);
    auto r = run(s->put(k, b));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().http_status(), std::optional<std::uint16_t>(400));
    EXPECT_TRUE(r.error().damaged_in_transit()) << r.error().text();
    // Not permanent even though the client stops at once: the bytes were damaged on the way, so
    // sending them again may work.
    EXPECT_FALSE(r.error().is_permanent());
    EXPECT_EQ(requests("PUT"), 1);  // a 400 is not retried by the client
  }
}

TEST_F(FaultBucket, SlowDownsAreRetriedWithinTheLimit) {
  faults(R"({"faults": [{"method": "PUT", "status": 503, "code": "SlowDown", "times": 2},
                        {"method": "GET", "status": 429, "code": "SlowDown", "times": 10}]})");
  auto s = store();
  const auto b = bytes_of("after two slow-downs");
  const auto k = model::ShardKey::for_stored_bytes(*b);
  ASSERT_TRUE(run(s->put(k, b)).has_value());
  // Two slow-downs fit within the three retries, so the third PUT succeeds. The ten scripted for
  // GET do not fit, and the last 429 comes back to the caller.
  EXPECT_EQ(requests("PUT"), 3);
  auto r = run(s->get(k));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().http_status(), std::optional<std::uint16_t>(429));
  EXPECT_FALSE(r.error().is_permanent());
  EXPECT_EQ(requests("GET"), 4);  // the first try and three retries
  EXPECT_NE(r.error().text().find("SlowDown"), std::string::npos) << r.error().text();
}

TEST_F(FaultBucket, StoredThenTheAnswerLostCountsAsStored) {
  // The object arrives, the answer does not; the retry meets the lock, and the store finds the
  // same bytes there.
  faults(R"({"lock": true, "faults": [{"method": "PUT", "kind": "stored_lost", "times": 1}]})");
  auto s = store();
  vorn::testing::CapturedLog logs{spdlog::level::trace};
  const auto b = bytes_of(std::string(4096, 's'));
  const auto k = model::ShardKey::for_stored_bytes(*b);
  auto r = run(s->put(k, b));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(logs.count("a PUT was refused over the same chunk, already stored"), 1u);
  EXPECT_EQ(source_->fetches.load(), 1u);  // no new credentials for a lock's refusal
}

TEST_F(FaultBucket, OtherBytesOfTheSameLengthArePoisoned) {
  faults(R"({"lock": true})");
  const auto b = bytes_of("the chunk we mean to store");
  const auto k = model::ShardKey::for_stored_bytes(*b);
  // Both texts are 26 bytes long, so the length cannot tell them apart and the store has to
  // compare the contents.
  control("PUT", "/_raw/" + bucket_ + "/" + k.path(), "other bytes, the same size");
  auto s = store();
  vorn::testing::CapturedLog logs{spdlog::level::trace};
  auto r = run(s->put(k, b));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), StorageError::corrupt(k));
  EXPECT_EQ(logs.count("event=chunk_poisoned"), 1u);
  // A refusal explained by the stored object is not blamed on the credentials, so the set is kept
  // and no second one is fetched.
  EXPECT_EQ(logs.count("event=credentials_refused"), 0u);
  EXPECT_EQ(source_->fetches.load(), 1u);
}

TEST_F(FaultBucket, ALockedObjectOfAnotherLengthGivesThePutsOwnError) {
  faults(R"({"lock": true})");
  const auto b = bytes_of("the chunk we mean to store");
  const auto k = model::ShardKey::for_stored_bytes(*b);
  // 7 bytes against 26: the length already shows that this is not the chunk. The 403 is then
  // handled like a refusal of the credentials and comes back as the put's own error, not as a
  // corrupt chunk.
  control("PUT", "/_raw/" + bucket_ + "/" + k.path(), "shorter");
  auto s = store();
  vorn::testing::CapturedLog logs{spdlog::level::trace};
  auto r = run(s->put(k, b));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().http_status(), std::optional<std::uint16_t>(403));
  // The first refusal, then four more under the credential retry, each with a new set.
  EXPECT_EQ(source_->fetches.load(), 5u);
  EXPECT_EQ(logs.count("event=credentials_refused"), 5u);
  // The prefix covers the secrets of all five sets.
  EXPECT_EQ(logs.count("fake-secret-"), 0u);
}

TEST_F(FaultBucket, ASlowBodyTimesOut) {
  const auto b = bytes_of(std::string(200000, 'b'));
  const auto k = model::ShardKey::for_stored_bytes(*b);
  // With no retries the time-out itself comes back. The fault is scripted for one request, so a
  // second try would succeed and hide it.
  auto s = store(std::chrono::milliseconds(300), 0);
  // The object has to be stored before the slow body is scripted for its read.
  ASSERT_TRUE(run(s->put(k, b)).has_value());
  faults(R"({"faults": [{"method": "GET", "kind": "slow_body", "delay": 3, "times": 1}]})");
  auto r = run(s->get(k));
  ASSERT_FALSE(r.has_value());
  // A body that was cut off by the time-out does not count as an answer, so the error carries no
  // status.
  EXPECT_EQ(r.error().http_status(), std::nullopt);
  EXPECT_FALSE(r.error().is_permanent());
  EXPECT_NE(r.error().text().find("not done within 300 ms"), std::string::npos) << r.error().text();
}

// Two tasks refused with the same set: the first drops it and logs; the second finds it already
// replaced, logs nothing, and both go on with the new set.
TEST_F(FaultBucket, TwoTasksRefusedWithOneSetFetchOnce) {
  const auto b = bytes_of("shared refusal");
  const auto k = model::ShardKey::for_stored_bytes(*b);
  // Stores the object past the S3Store, so no credentials are fetched before the two tasks start.
  control("PUT", "/_raw/" + bucket_ + "/" + k.path(), "shared refusal");
  faults(R"({"faults": [{"method": "GET", "status": 403, "code": "AccessDenied", "times": 2}]})");
  auto s = store();
  vorn::testing::CapturedLog logs{spdlog::level::trace};
  boost::asio::io_context& io = testing::test_io();
  // The test context is shared with run(), which may have left it stopped.
  io.restart();
  int good = 0;
  for (int i = 0; i < 2; ++i) {
    // co_spawn gets the lambda itself and not the awaitable it returns, so the captures live as
    // long as the coroutine. What they refer to outlives io.run() below.
    boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
      auto r = co_await s->get(k);
      if (r && **r == *b) ++good;
    }, boost::asio::detached);
  }
  io.run();
  EXPECT_EQ(good, 2);
  // Two refused requests and two repeated with the new set make 4. The two fetches are the first
  // set, shared by both tasks, and its one replacement.
  EXPECT_EQ(requests("GET"), 4);
  EXPECT_EQ(source_->fetches.load(), 2u);
  EXPECT_EQ(logs.count("event=credentials_refused"), 1u);
}

// A server that echoes the request's credentials in its message: the error text, its debug form
// and the log carry none of them.
TEST_F(FaultBucket, CredentialsEchoedByTheServerNeverReachATextOrTheLog) {
  faults(R"({"faults": [{"method": "GET", "status": 400, "code": "InvalidRequest", "times": 1,
                         "message": "key FAKEKEY1 with secret fake-secret-1 refused"}]})");
  auto s = store();
  vorn::testing::CapturedLog logs{spdlog::level::trace};
  // Nothing is stored under this key; the scripted fault answers the request.
  const auto k = model::ShardKey::for_stored_bytes(*bytes_of("echo"));
  auto r = run(s->get(k));
  ASSERT_FALSE(r.has_value());
  // The three outputs are joined so that one search covers each of them.
  const std::string all = r.error().text() + "\n" + r.error().debug() + "\n" + logs.text();
  EXPECT_EQ(all.find("FAKEKEY1"), std::string::npos) << all;
  EXPECT_EQ(all.find("fake-secret-1"), std::string::npos) << all;
  // Shows that the server's message was kept with the values replaced, not dropped as a whole.
  EXPECT_NE(r.error().text().find("<redacted>"), std::string::npos) << all;
}

TEST_F(FaultBucket, AMissingObjectIsNotFoundWithoutCredentialRetry) {
  auto s = store();
  const auto k = model::ShardKey::for_stored_bytes(*bytes_of("absent"));
  // The same missing object is an error for get, an empty value for head and a success for delete.
  EXPECT_EQ(run(s->get(k)).error(), StorageError::not_found(k));
  EXPECT_EQ(run(s->head(k)).value(), std::nullopt);
  EXPECT_TRUE(run(s->delete_(k)).has_value());
  // One set serves all three requests: a missing object does not make the store drop its
  // credentials.
  EXPECT_EQ(source_->fetches.load(), 1u);
}

}  // namespace
}  // namespace vorn::storage
