// The tasks of one connection over real sockets on 127.0.0.1, under a dispatch the test controls:
// completion order, half-closed clients, oversized frames behind requests in flight, a throwing
// handler, replies over the frame limit, a full reply channel and the frame budget.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <set>
#include <stdexcept>
#include <thread>

#include "support.h"
#include "vorn/fskit/server.h"
#include "vorn/runtime/listener.h"
#include "vorn/runtime/log.h"
#include "vorn/runtime/runtime.h"
#include "vorn/runtime/sync.h"
#include "vorn/testing/log.h"

namespace vorn::fskit {
namespace {

namespace asio = boost::asio;
using testing::RawClient;

// A server whose dispatch is a function of the request header's text.
struct Served {
  using Handler = std::function<asio::awaitable<Answer>(std::uint64_t, const HeaderReading&, Payload)>;

  explicit Served(Handler h, ConnectionLimits limits = {}, bool unproven = false) : handler(std::move(h)) {
    auto bound = runtime::Listener::bind(rt.executor(), {asio::ip::make_address_v4("127.0.0.1"), 0});
    EXPECT_TRUE(bound.has_value());
    listener = *bound;
    auto gauge_ = gauge;
    auto* self = this;
    listener.start([self, limits, unproven, gauge_](std::shared_ptr<runtime::Listener::Socket> s) {
      server::ConnectionSetup setup{
          .dispatch =
              [self](std::uint64_t seq, HeaderReading header, Payload p, std::shared_ptr<Proof>) -> asio::awaitable<Answer> {
            auto a = co_await self->handler(seq, header, std::move(p));
            co_return a;
          },
          .held_to_unproven_limits = [unproven](const Proof&) { return unproven; },
          .limits = limits,
          .gauge = gauge_,
      };
      return server::serve_connection(std::move(s), std::move(setup));
    });
  }
  ~Served() { rt.block_on(listener.stop_and_join()); }
  std::uint16_t port() const { return listener.local_endpoint().port(); }

  runtime::Runtime rt{runtime::Runtime::Options{.threads = 4, .blocking_threads = 1}};
  Handler handler;
  runtime::Listener listener;
  std::shared_ptr<FrameGauge> gauge = std::make_shared<FrameGauge>();
};

Answer echo(std::uint64_t seq) { return Answer{encode_ok(seq, "{}"), {}}; }

std::uint64_t seq_of(const testing::RawFrame& f) { return read_seq(f.header).value_or(999999); }

TEST(Connection, ASlowReplyAfterAFastOneAndAHalfClosedClient) {
  runtime::Event release;
  Served s([&](std::uint64_t seq, const HeaderReading&, Payload) -> asio::awaitable<Answer> {
    if (seq == 1) co_await release.wait();
    co_return echo(seq);
  });
  RawClient c(s.port());
  ASSERT_TRUE(c.connected());
  c.send_frame(R"({"seq":1,"op":"hello"})");
  c.send_frame(R"({"seq":2,"op":"hello"})");
  c.shut_write();  // the client is done sending; replies still come
  auto first = c.read_frame();
  ASSERT_TRUE(first);
  EXPECT_EQ(seq_of(*first), 2u);
  release.set();
  auto second = c.read_frame();
  ASSERT_TRUE(second);
  EXPECT_EQ(seq_of(*second), 1u);
  EXPECT_FALSE(c.read_frame());  // then an orderly close
}

TEST(Connection, AnOversizedFrameBehindThreeInFlightEndsItAfterTheirReplies) {
  vorn::testing::CapturedLog log({.as_default = false});
  runtime::log::add_sink(log.sink());
  runtime::log::set_level(spdlog::level::debug);
  runtime::Event release;
  Served s([&](std::uint64_t seq, const HeaderReading&, Payload) -> asio::awaitable<Answer> {
    co_await release.wait();
    co_return echo(seq);
  });
  RawClient c(s.port());
  for (int i = 1; i <= 3; ++i) c.send_frame(R"({"seq":)" + std::to_string(i) + "}");
  c.send(testing::prefix(max_frame_part_bytes + 1, 0));
  log.wait_for("connection ended");
  EXPECT_TRUE(log.contains("frame too large: 67108865 bytes"));
  release.set();
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 3; ++i) {
    auto f = c.read_frame();
    ASSERT_TRUE(f);
    seen.insert(seq_of(*f));
  }
  EXPECT_EQ(seen, (std::set<std::uint64_t>{1, 2, 3}));
  EXPECT_FALSE(c.read_frame());
  runtime::log::set_level(spdlog::level::info);
  runtime::log::remove_sink(log.sink());
}

TEST(Connection, AThrowingHandlerAndAnAnswerTooLargeAreAnsweredEio) {
  Served s([&](std::uint64_t seq, const HeaderReading&, Payload) -> asio::awaitable<Answer> {
    if (seq == 1) throw std::runtime_error("ids poisoned");
    if (seq == 2) {
      auto big = std::make_shared<base::Bytes>(std::size_t{max_frame_part_bytes} + 1);
      co_return Answer{encode_ok(seq, "{}"), Payload(std::move(big))};
    }
    if (seq == 3) {
      auto exact = std::make_shared<base::Bytes>(std::size_t{max_frame_part_bytes});
      co_return Answer{encode_ok(seq, "{}"), Payload(std::move(exact))};
    }
    co_return echo(seq);
  });
  RawClient c(s.port());
  c.send_frame(R"({"seq":1})");
  auto f = c.read_frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->header, R"({"seq":1,"error":{"errno":"EIO","message":"request handler failed"}})");
  c.send_frame(R"({"seq":2})");
  f = c.read_frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->header,
            R"({"seq":2,"error":{"errno":"EIO","message":"the answer is larger than one reply can carry"}})");
  EXPECT_TRUE(f->payload.empty());
  c.send_frame(R"({"seq":3})");
  f = c.read_frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload.size(), max_frame_part_bytes);
  // The connection stays up after all of it.
  c.send_frame(R"({"seq":4})");
  f = c.read_frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(seq_of(*f), 4u);
}

// A client that floods requests and never reads: its replies fill the socket and the reply
// channel, and the frames it sent stop being read once they hold the connection's budget.
TEST(Connection, AFlooderThatNeverReadsStaysUnderTheBudget) {
  const ConnectionLimits limits{.frame_budget_bytes = 1 << 20, .reply_channel = 4};
  runtime::Event release;
  std::atomic<int> answered{0};
  Served s(
      [&](std::uint64_t seq, const HeaderReading&, Payload) -> asio::awaitable<Answer> {
        co_await release.wait();
        ++answered;
        co_return echo(seq);
      },
      limits);
  RawClient c(s.port());
  const std::string payload(64 * 1024, 'x');
  // The client's own sends block once the daemon stops reading; a thread does them.
  std::thread flood([&] {
    for (int i = 0; i < 64; ++i)
      if (!c.send_frame(R"({"seq":)" + std::to_string(i) + "}", payload)) break;
  });
  // Wait until the reader is held: the gauge stops moving under the budget.
  while (s.gauge->held.load() + payload.size() + 20 <= limits.frame_budget_bytes) std::this_thread::yield();
  EXPECT_LE(s.gauge->peak.load(), limits.frame_budget_bytes);
  release.set();
  int got = 0;
  while (got < 64) {
    auto f = c.read_frame();
    if (!f) break;
    ++got;
  }
  flood.join();
  EXPECT_EQ(got, 64);
  EXPECT_LE(s.gauge->peak.load(), limits.frame_budget_bytes);
}

TEST(Connection, AnUnprovenConnectionSendsSmallFramesOneAtATime) {
  std::atomic<int> in_flight{0};
  std::atomic<int> most{0};
  Served s(
      [&](std::uint64_t seq, const HeaderReading&, Payload) -> asio::awaitable<Answer> {
        const int now = ++in_flight;
        most = std::max(most.load(), now);
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer t(ex, std::chrono::milliseconds(5));
        co_await t.async_wait(asio::use_awaitable);
        --in_flight;
        co_return echo(seq);
      },
      ConnectionLimits{}, /*unproven=*/true);
  RawClient c(s.port());
  for (int i = 0; i < 4; ++i) c.send_frame(R"({"seq":)" + std::to_string(i) + "}");
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(c.read_frame());
  EXPECT_EQ(most.load(), 1);
  // A frame over 64 KiB ends it as an oversized frame does.
  c.send_frame(R"({"seq":9})", std::string(64 * 1024, 'x'));
  EXPECT_FALSE(c.read_frame());
}

}  // namespace
}  // namespace vorn::fskit
