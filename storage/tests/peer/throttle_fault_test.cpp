// The store slow-down against tools/s3/fault_s3.py answering 429 and 503: the bandwidth layer over
// the bucket store doubles its base on each and halves it back on successes, on the test's clock.
// Fails when VORN_TEST_FAULT_S3_URL is not set (skips with VORN_ALLOW_PEER_SKIP).
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cstdlib>
#include <string>

#include "vorn/testing/log.h"
#include "vorn/storage/testing/run.h"
#include "vorn/testing/peer.h"
#include "vorn/storage/limits.h"
#include "vorn/storage/s3_store.h"

namespace vorn::storage {
namespace {

namespace http = boost::beast::http;
using namespace std::chrono_literals;

class Source final : public CredentialSource {
 public:
  explicit Source(std::string bucket) : bucket_(std::move(bucket)) {}
  boost::asio::awaitable<std::expected<Scoped, StorageError>> fetch() override {
    Scoped s;
    s.access_key_id = "FAKEKEY";
    s.secret_access_key = "fake-secret";
    s.location = Location{bucket_, "test-account", std::nullopt};
    co_return s;
  }
  std::string describe() const override { return "fixed test credentials"; }

 private:
  std::string bucket_;
};

// Uses its own io_context and blocking calls, so it leaves the shared test context that drive()
// runs on alone. A failed connection throws and ends the test.
void control(const std::string& port, const std::string& target, const std::string& body) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::resolver resolver(io);
  boost::asio::ip::tcp::socket socket(io);
  boost::asio::connect(socket, resolver.resolve("127.0.0.1", port));
  http::request<http::string_body> req(http::verb::post, target, 11);
  req.set(http::field::host, "127.0.0.1");
  req.body() = body;
  // Sets Content-Length from the body, so it has to follow the assignment above; the server needs
  // it to know where the body ends.
  req.prepare_payload();
  http::write(socket, req);
  boost::beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(socket, buf, res);
  EXPECT_EQ(res.result_int(), 200u) << target;
}

// Runs `task`, moving the manual clock on whenever the task sleeps on it.
template <class T>
T drive(runtime::ManualClock& clock, boost::asio::awaitable<T> task) {
  auto& io = testing::test_io();
  // An io_context that ran out of work in an earlier call stays stopped and would return at once
  // without running the new task.
  io.restart();
  std::optional<T> out;
  // The handler writes to a local by reference, which holds because the loop below doesn't end
  // before out is set. An exception from the task is rethrown out of run_one_for and so reaches
  // the test.
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
  });
  while (!out) {
    // Waits up to 5 ms of real time for one handler, because the sockets work in real time while
    // the pauses run on the manual clock.
    io.run_one_for(std::chrono::milliseconds(5));
    io.restart();
    // Moves the clock only while something sleeps on it, so network waits cost no test time. A
    // pause of 1000 ms takes 20 steps, and the clock can overshoot a pause by less than one step.
    if (!out && clock.sleepers() > 0) clock.advance(50ms);
  }
  return std::move(*out);
}

TEST(ThrottleFault, SlowDownsFromTheStoreDoubleTheBaseAndSuccessesHalveIt) {
  const char* url = std::getenv("VORN_TEST_FAULT_S3_URL");
  VORN_NEED_PEER(url != nullptr && *url != '\0', "VORN_TEST_FAULT_S3_URL is not set");
  const std::string u = url;
  // Takes what follows the last colon, so the address must end in its port: one ending in ":9000"
  // gives "9000".
  const std::string port = u.substr(u.rfind(':') + 1);
  const std::string bucket = "b-throttle";
  control(port, "/_reset/" + bucket, "");
  // Each rule applies to one HEAD request, so the first gets 503, the second 429 and the third a
  // normal answer. The bucket name must match the one the store uses, or the rules never meet its
  // requests.
  control(port, "/_faults/" + bucket,
          R"({"faults": [{"method": "HEAD", "status": 503, "code": "SlowDown", "times": 1},
                         {"method": "HEAD", "status": 429, "code": "SlowDown", "times": 1}]})");
  S3Settings s;
  s.bucket_url = [u](const Location& l) -> std::expected<std::string, StorageError> { return u + "/" + l.bucket; };
  s.retry.max_retries = 0;  // each slow-down reaches the layer above
  auto clock = std::make_shared<runtime::ManualClock>();
  // Limits and drive() must share this clock; otherwise a pause would sleep on a clock that nobody
  // advances.
  auto limits = std::make_shared<Limits>(0, 0, clock);
  ThrottledStore store(S3Store::issued(std::make_shared<Source>(bucket), s), limits);
  vorn::testing::CapturedLog logs{spdlog::level::trace};
  // Nothing is uploaded under this key. The later calls still count as successes, because head
  // answers a missing object with an empty optional and not an error.
  const auto key = model::ShardKey::for_stored_bytes(model::Bytes{1, 2, 3});

  auto first = drive(*clock, store.head(key));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().http_status(), std::optional<std::uint16_t>(503));
  // The first slow-down doubles the base from 1000 to 2000 ms and the second makes it 4000.
  EXPECT_EQ(limits->base_ms(), 2000u);
  auto second = drive(*clock, store.head(key));  // waits the pause out, then 429
  ASSERT_FALSE(second);
  EXPECT_EQ(limits->base_ms(), 4000u);
  // Taken after the second slow-down and before the third request, so the difference measured
  // below covers only the second pause. That pause was drawn from the base of 2000 ms in force
  // before it doubled.
  const auto t0 = clock->now();
  auto third = drive(*clock, store.head(key));  // the second pause, then an answer
  ASSERT_TRUE(third) << third.error().text();
  EXPECT_GE(clock->now() - t0, 1000ms);  // at least half the 2000 ms base
  EXPECT_EQ(limits->base_ms(), 2000u);
  ASSERT_TRUE(drive(*clock, store.head(key)));
  // Two successes undo the two doublings, 4000 to 2000 to 1000, and start no cooldown of their
  // own.
  EXPECT_EQ(limits->base_ms(), 1000u);
  EXPECT_EQ(limits->sample().cooldowns, 2u);
  EXPECT_EQ(logs.count("store asked us to slow down; pausing requests"), 2u);
}

}  // namespace
}  // namespace vorn::storage
