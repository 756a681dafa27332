// What a wait costs: lock/unlock of the async mutex, a semaphore permit, a queue hand-over and
// a blocking-pool round trip, each on a one-thread io_context (no contention), and an HTTP GET
// and an 8 MiB PUT over loopback through the pooled client.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <thread>

#include "vorn/net/http.h"
#include "vorn/runtime/channel.h"
#include "vorn/runtime/runtime.h"
#include "vorn/runtime/sync.h"

namespace {

namespace asio = boost::asio;
using namespace vorn;

// Runs one benchmark coroutine to its end on the calling thread: co_spawn only queues it, and
// ctx.run() returns once no work is left. The body parameter must outlive that run, because a
// lambda coroutine reads its captures through the lambda object; the same holds for the callers'
// locals captured by reference.
template <class Body>
void run_loop(benchmark::State& state, Body body) {
  asio::io_context ctx;
  asio::co_spawn(ctx, body(state), asio::detached);
  ctx.run();
}

void BM_MutexLockUnlock(benchmark::State& state) {
  runtime::AsyncMutex m;
  run_loop(state, [&m](benchmark::State& st) -> asio::awaitable<void> {
    for (auto _ : st) {
      // g dies at the end of each pass, before the next lock(), so its destructor is part of the
      // measured time.
      auto g = co_await m.lock();
      benchmark::DoNotOptimize(g);
    }
  });
}
BENCHMARK(BM_MutexLockUnlock)->Name("runtime/mutex/lock_unlock");

void BM_SemaphoreAcquire(benchmark::State& state) {
  runtime::Semaphore s(16);
  run_loop(state, [&s](benchmark::State& st) -> asio::awaitable<void> {
    for (auto _ : st) {
      auto p = co_await s.acquire();
      benchmark::DoNotOptimize(p);
    }
  });
}
BENCHMARK(BM_SemaphoreAcquire)->Name("runtime/semaphore/acquire_release");

void BM_QueueHandOver(benchmark::State& state) {
  auto [tx, rx] = runtime::make_queue<int>(64);
  run_loop(state, [&tx, &rx](benchmark::State& st) -> asio::awaitable<void> {
    for (auto _ : st) {
      (void)co_await tx.send(1);
      // The same coroutine sends and then receives, so at most one item is queued at a time.
      auto v = co_await rx.recv();
      benchmark::DoNotOptimize(v);
    }
  });
}
BENCHMARK(BM_QueueHandOver)->Name("runtime/queue/send_recv");

void BM_BlockingRoundTrip(benchmark::State& state) {
  asio::thread_pool pool(1);
  run_loop(state, [&pool](benchmark::State& st) -> asio::awaitable<void> {
    for (auto _ : st) {
      auto v = co_await runtime::run_blocking(pool, [] { return 1; });
      benchmark::DoNotOptimize(v);
    }
  });
  // By now run_loop has returned, so every submitted job has delivered its result and the join
  // only waits for the idle thread to exit.
  pool.join();
}
// The job runs on the pool's thread, which the CPU time of the benchmark thread would miss; wall
// time covers both hops.
BENCHMARK(BM_BlockingRoundTrip)->Name("runtime/blocking/round_trip")->UseRealTime();

// A keep-alive server that answers every GET with `body_bytes` bytes.
class LoopbackServer {
 public:
  // Binding to port 0 lets the system pick a free port, read back after bind. Since listen() comes
  // before the constructor returns, a client may connect before accept() first runs. The coroutine
  // is spawned before the thread starts, as io_.run() would return at once without work.
  explicit LoopbackServer(std::size_t body_bytes) : body_(body_bytes, 'x'), acceptor_(io_) {
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // accept() never finishes, so only stop() makes run() return; the join must come before the
  // members the thread uses are destroyed.
  ~LoopbackServer() {
    io_.stop();
    thread_.join();
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  // Each connection gets its own coroutine, all of them on the single thread_, so they share body_
  // without a lock.
  asio::awaitable<void> accept() {
    for (;;) {
      auto s = co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(io_, serve(std::move(s)), asio::detached);
    }
  }
  // GETs get `body_bytes` bytes; PUT bodies are read into a scratch buffer and dropped.
  asio::awaitable<void> serve(asio::ip::tcp::socket s) {
    namespace http = boost::beast::http;
    // Kept across requests, because a header read may take in bytes beyond the header.
    boost::beast::flat_buffer buf;
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) + "\r\n\r\n";
    const std::string empty = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    std::vector<char> scratch(4 << 20);
    for (;;) {
      http::request_parser<http::buffer_body> p;
      // Beast's default request limit is 1 MiB, so the header of an 8 MiB PUT would already be
      // refused.
      p.body_limit(boost::none);
      co_await http::async_read_header(s, buf, p, asio::use_awaitable);
      // The body is taken in large raw reads, so the server is not what the case measures.
      std::size_t left = p.content_length() ? static_cast<std::size_t>(*p.content_length()) : 0;
      // Body bytes that arrived with the header count as read. With 8388608 bytes announced and
      // 1000 buffered, 8387608 are left, read as 4194304 and then 4193304. The min leaves any
      // bytes past this body for the next request.
      const std::size_t buffered = std::min(left, buf.size());
      buf.consume(buffered);
      left -= buffered;
      while (left > 0) {
        const std::size_t want = std::min(left, scratch.size());
        // as_tuple returns the error as a value, so a connection lost in mid-body ends this
        // coroutine without an exception.
        auto [ec, n] = co_await asio::async_read(s, asio::buffer(scratch.data(), want), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        left -= n;
      }
      if (p.get().method() == http::verb::put) {
        co_await asio::async_write(s, asio::buffer(empty), asio::use_awaitable);
      } else {
        // Head and body go out as one gathered write, without copying body_ into a joined buffer.
        std::array<asio::const_buffer, 2> out{asio::buffer(head), asio::buffer(body_)};
        co_await asio::async_write(s, out, asio::use_awaitable);
      }
    }
  }

  // Order matters: acceptor_ is built from io_, and body_ is destroyed after io_, whose suspended
  // coroutines may still refer to it.
  std::string body_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

void BM_HttpGet(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  LoopbackServer server(bytes);
  asio::io_context ctx;
  auto client = net::Client::make(ctx.get_executor(), {});
  if (!client) {
    state.SkipWithError("client");
    return;
  }
  net::Request req;
  req.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/blocks/x";
  // Also serves as the expected length in the check below, so a short answer counts as a failure.
  req.max_body_bytes = bytes;
  // The lambda captures nothing and takes its state as parameters, since the temporary lambda is
  // gone before ctx.run() resumes the coroutine.
  asio::co_spawn(
      ctx,
      [](benchmark::State& st, net::Client& c, const net::Request& r) -> asio::awaitable<void> {
        for (auto _ : st) {
          auto res = co_await c.request(r);
          if (!res || res->body.size() != r.max_body_bytes) st.SkipWithError("bad answer");
        }
      }(state, **client, req),
      asio::detached);
  ctx.run();
  // Counts body bytes only; headers are left out of the throughput.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_HttpGet)->Name("net/get")->Arg(1024)->Arg(8 << 20)->UseRealTime();

void BM_HttpPut(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  // The size is 0 because PUTs are answered with an empty body anyway.
  LoopbackServer server(0);
  asio::io_context ctx;
  auto client = net::Client::make(ctx.get_executor(), {});
  if (!client) {
    state.SkipWithError("client");
    return;
  }
  std::vector<std::uint8_t> body(bytes, 0x5a);
  net::Request req;
  req.method = net::Method::Put;
  req.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/blocks/x";
  req.body = body;
  asio::co_spawn(
      ctx,
      [](benchmark::State& st, net::Client& c, const net::Request& r) -> asio::awaitable<void> {
        for (auto _ : st) {
          auto res = co_await c.request(r);
          if (!res || res->status != 200) st.SkipWithError("bad answer");
        }
      }(state, **client, req),
      asio::detached);
  ctx.run();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_HttpPut)->Name("net/put")->Arg(8 << 20)->UseRealTime();

}  // namespace
