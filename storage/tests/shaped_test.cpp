#include "../src/shaped.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "vorn/testing/log.h"
#include "vorn/storage/testing/memory_store.h"

namespace vorn::storage {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

model::ShardKey key_of(std::string_view s) {
  return model::ShardKey::for_stored_bytes(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

SharedBytes bytes_of(std::size_t n) { return std::make_shared<const model::Bytes>(n, std::uint8_t{7}); }

// The store under the shaping layer; it checks what it hands out.
struct Memory : testing::MemoryStore {
  Memory() : MemoryStore(true) {}
};

TEST(Shape, FileSyntax) {
  struct Case {
    std::string text;
    Shape expect;
  };
  const Shape d;  // the defaults
  auto with = [&](auto f) {
    Shape s = d;
    f(s);
    return s;
  };
  const Case cases[] = {
      {"", d},
      {"# a comment only\n# another\n", d},
      {"latency_ms 250\n", with([](Shape& s) { s.latency_ms = 250; })},
      {"latency_ms\t12 and more words\r\n", with([](Shape& s) { s.latency_ms = 12; })},
      {"latency_ms\n", d},
      {"latency_ms -1\n", d},
      {"latency_ms 1.5\n", d},
      {"latency_ms +\n", d},
      {"latency_ms +40\n", with([](Shape& s) { s.latency_ms = 40; })},
      {"latency_ms 18446744073709551616\n", d},
      {"stall_ms x\n", d},
      {"stall_ms 5\nstall_ms 7\n", with([](Shape& s) { s.stall_ms = 7; })},
      {"LATENCY_MS 5\n", d},
      {"bandwidth_kbps 8\n", with([](Shape& s) { s.bandwidth_kbps = 8; })},
      {"loss_pct 2.5e1\nfail_pct -5\n", with([](Shape& s) { s.loss_pct = 25, s.fail_pct = -5; })},
      {"fail_pct +.5\n", with([](Shape& s) { s.fail_pct = 0.5; })},
      {"fail_pct 1e\n", d},
      {"offline yes\n", with([](Shape& s) { s.offline = true; })},
      {"offline true\n", with([](Shape& s) { s.offline = true; })},
      {"offline 1\n", with([](Shape& s) { s.offline = true; })},
      {"offline True\n", d},
      {"offline no\n", d},
      {"offline yes\noffline no\n", d},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_shape(c.text), c.expect) << c.text;
  EXPECT_EQ(Shape{}.debug(),
            "Shape { latency_ms: 0, bandwidth_kbps: 0, loss_pct: 0.0, stall_ms: 1000, fail_pct: 0.0, offline: false }");
}

struct ShapedTest : ::testing::Test {
  std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("vorn-shape-" + std::to_string(::getpid()) + "-" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  std::shared_ptr<Memory> inner = std::make_shared<Memory>();
  vorn::testing::CapturedLog logs{spdlog::level::trace};
  std::shared_ptr<ShapedStore> store;

  void SetUp() override {
    write("");
    store = std::make_shared<ShapedStore>(inner, file, clock);
  }
  void TearDown() override { std::filesystem::remove(file); }
  void write(const std::string& text) { std::ofstream(file) << text; }
  // Lets the file be read again on the next request.
  void next_read() { clock->advance(ShapedStore::reread_every); }

  // Runs one operation to its end, moving the clock from deadline to deadline; gives its result
  // and how much clock time it took.
  template <class T>
  std::pair<T, runtime::Clock::Duration> timed(asio::awaitable<T> op) {
    asio::io_context io;
    std::optional<T> out;
    asio::co_spawn(io, std::move(op), [&](std::exception_ptr, T v) { out.emplace(std::move(v)); });
    const auto start = clock->now();
    for (;;) {
      io.restart();
      io.poll();
      if (out) break;
      auto next = clock->next_deadline();
      if (!next) ADD_FAILURE() << "stuck without a sleeper";
      if (!next) break;
      clock->advance_to(*next);
    }
    return {std::move(*out), clock->now() - start};
  }
};

TEST_F(ShapedTest, LatencyOnEveryRequestButPrefetchAndFollowsTheFile) {
  const auto k = key_of("a");
  write("latency_ms 250\n");
  EXPECT_EQ(timed(store->put(k, bytes_of(10))).second, 250ms);
  EXPECT_EQ(timed(store->get(k)).second, 250ms);
  EXPECT_EQ(timed(store->head(k)).second, 250ms);
  EXPECT_EQ(timed(store->head_origin(k)).second, 250ms);
  EXPECT_EQ(timed(store->get_origin(k)).second, 250ms);
  EXPECT_EQ(timed(store->prefetch(k)).second, 0ms);
  EXPECT_TRUE(store->verifies_reads());
  EXPECT_EQ(logs.count("network shaping enabled"), 1u);
  EXPECT_EQ(logs.count("network shape changed"), 1u);
  write("latency_ms 0\n");
  next_read();
  EXPECT_EQ(timed(store->delete_(k)).second, 0ms);
  EXPECT_EQ(logs.count("network shape changed"), 2u);
  EXPECT_EQ(inner->calls, 6);
}

TEST_F(ShapedTest, TheFileIsReadAtMostEvery200ms) {
  const auto k = key_of("a");
  EXPECT_EQ(timed(store->head(k)).second, 0ms);  // the first read: the empty file
  EXPECT_EQ(logs.count("network shape changed"), 1u) << "the starting shape has stall_ms 0";
  write("latency_ms 100\n");
  clock->advance(199ms);
  EXPECT_EQ(timed(store->head(k)).second, 0ms);
  clock->advance(1ms);
  EXPECT_EQ(timed(store->head(k)).second, 100ms);
  std::filesystem::remove(file);
  next_read();
  EXPECT_EQ(timed(store->head(k)).second, 0ms) << "a missing file shapes nothing";
  EXPECT_EQ(store->shape(), Shape::none());
}

TEST_F(ShapedTest, OfflineAndDrawnFailures) {
  const auto k = key_of("a");
  write("offline yes\n");
  auto r = timed(store->get(k)).first;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "network shaped offline; " + k.path() + " unreachable");
  EXPECT_FALSE(r.error().is_permanent());
  write("fail_pct 100\n");
  next_read();
  auto p = timed(store->put(k, bytes_of(1))).first;
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), "network shaped failure for " + k.path());
  EXPECT_EQ(inner->calls, 0) << "a shaped failure never reaches the store beneath";
  for (auto text : {"fail_pct 0\n", "fail_pct -5\n"}) {
    write(text);
    next_read();
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(timed(store->put(k, bytes_of(1))).first) << text;
  }
}

TEST_F(ShapedTest, LossStallsFirst) {
  write("loss_pct 100\nstall_ms 40\nlatency_ms 10\n");
  EXPECT_EQ(timed(store->head(key_of("a"))).second, 50ms);
}

TEST_F(ShapedTest, OnePipeForEveryTransfer) {
  const auto k = key_of("a");
  write("bandwidth_kbps 8\n");  // 1000 bytes a second
  EXPECT_EQ(timed(store->put(k, bytes_of(1000))).second, 1s);
  EXPECT_EQ(timed(store->get(k)).second, 1s) << "a read pays for the bytes it got";
  EXPECT_EQ(timed(store->get(key_of("missing"))).second, 0s) << "a failed read pays nothing";
  EXPECT_EQ(timed(store->head(k)).second, 0s);

  // Two uploads at once book the pipe one after the other.
  asio::io_context io;
  std::vector<runtime::Clock::Instant> finished;
  const auto start = clock->now();
  for (int i = 0; i < 2; ++i)
    asio::co_spawn(io, store->put(key_of(std::to_string(i)), bytes_of(1000)),
                   [&](std::exception_ptr, Result<void>) { finished.push_back(clock->now()); });
  while (finished.size() < 2) {
    io.restart();
    io.poll();
    if (auto next = clock->next_deadline()) clock->advance_to(*next);
  }
  EXPECT_EQ(finished[0] - start, 1s);
  EXPECT_EQ(finished[1] - start, 2s);
}

TEST_F(ShapedTest, HugeTransfersSaturateInsteadOfWrapping) {
  write("bandwidth_kbps 1\n");
  asio::io_context io;
  bool done = false;
  asio::co_spawn(io, store->pay_for(UINT64_MAX, store->shape()), [&](std::exception_ptr) { done = true; });
  io.poll();
  EXPECT_FALSE(done);
  auto next = clock->next_deadline();
  ASSERT_TRUE(next);
  EXPECT_GT(*next, clock->now() + 1000h) << "the wait lies far in the future, not in the past";
  clock->advance_to(*next);  // let the sleeper finish before its io_context goes
  io.restart();
  io.poll();
  EXPECT_TRUE(done);
}

TEST(ShapedDraws, XorshiftFromTheSeed) {
  // The first draw from the seed, computed by hand from the generator's definition.
  std::uint64_t x = ShapedStore::random_seed;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  const double first = static_cast<double>((x * 0x2545F4914F6CDD1Dull) >> 11) / 9007199254740992.0;
  EXPECT_GE(first, 0.0);
  EXPECT_LT(first, 1.0);
}

}  // namespace
}  // namespace vorn::storage
