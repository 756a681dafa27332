/*
 * Runs a TCP listener on the loopback interface against blocking clients. A typical test binds,
 * gives start a function that makes a coroutine for each accepted connection, and then stops and
 * joins the listener from the test thread. The clients block that thread, so the server side has
 * to make progress on the runtime's own threads, and the counters shared between the two are
 * atomic. What a serve function captures must outlive the join, because connections may use it
 * until then.
 */
#include "vorn/runtime/listener.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <vector>

#include "vorn/runtime/runtime.h"

namespace vorn::runtime {
namespace {

using tcp = asio::ip::tcp;

// Port 0 lets the system choose a free port, so tests read the real one back from
// local_endpoint().
const tcp::endpoint loopback{asio::ip::make_address_v4("127.0.0.1"), 0};

// Echoes what arrives until the peer leaves (or the listener shuts the socket down).
struct EchoServer {
  std::atomic<int> started{0};
  std::atomic<int> ended{0};

  Listener::Serve serve() {
    // Captures this, so the EchoServer has to stay alive until the connections have ended.
    return [this](std::shared_ptr<Listener::Socket> socket) -> asio::awaitable<void> {
      ++started;
      // Counting in a destructor covers every way out of the coroutine: a return, an exception or
      // a destroyed frame.
      struct End {
        std::atomic<int>& ended;
        ~End() { ++ended; }
      } end{ended};
      std::array<char, 64> buf{};
      while (true) {
        // With as_tuple, the end of the stream or a shut-down socket arrives as an error code
        // instead of an exception, so the connection ends normally. A read may bring fewer than 64
        // bytes, and exactly those n are written back.
        auto [ec, n] = co_await socket->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        auto [wec, wn] = co_await asio::async_write(*socket, asio::buffer(buf.data(), n),
                                                    asio::as_tuple(asio::use_awaitable));
        if (wec) co_return;
      }
    };
  }
};

// A blocking client on its own context.
struct Client {
  asio::io_context io;
  tcp::socket socket{io};

  explicit Client(const tcp::endpoint& at) { socket.connect(at); }
  // One byte there and back: the server is serving this connection.
  void round_trip() {
    const char byte = 'x';
    asio::write(socket, asio::buffer(&byte, 1));
    char back = 0;
    asio::read(socket, asio::buffer(&back, 1));
    EXPECT_EQ(back, 'x');
  }
  // True when the server has closed its side.
  bool sees_end() {
    char byte = 0;
    boost::system::error_code ec;
    asio::read(socket, asio::buffer(&byte, 1), ec);
    // Only an orderly end counts. A reset connection gives another error, and a byte that arrives
    // gives none; both return false.
    return ec == asio::error::eof;
  }
};

TEST(Listener, StopWithConnectionsOpenEndsAndJoinsThem) {
  Runtime rt({.threads = 3, .blocking_threads = 1});
  auto bound = Listener::bind(rt.executor(), loopback);
  ASSERT_TRUE(bound.has_value()) << bound.error().message();
  Listener listener = *bound;
  EXPECT_NE(listener.local_endpoint().port(), 0);
  EchoServer echo;
  listener.start(echo.serve());
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<Client>(listener.local_endpoint()));
    // A connect can succeed while the connection still sits in the system's accept queue. The
    // echoed byte proves that the coroutine is running, so the counts of 3 below don't depend on
    // timing.
    clients.back()->round_trip();
  }
  EXPECT_EQ(listener.connections(), 3u);
  rt.block_on(listener.stop_and_join());
  // Every connection ended before the join returned, and the clients see them gone.
  EXPECT_EQ(echo.started.load(), 3);
  EXPECT_EQ(echo.ended.load(), 3);
  EXPECT_EQ(listener.connections(), 0u);
  for (auto& c : clients) EXPECT_TRUE(c->sees_end());
}

TEST(Listener, StopWhileAcceptingEndsTheLoopAndClosesTheSocket) {
  Runtime rt({.threads = 2, .blocking_threads = 1});
  Listener listener = *Listener::bind(rt.executor(), loopback);
  EchoServer echo;
  listener.start(echo.serve());
  // Read while the listener is still open, for the late connect after it has stopped.
  const auto at = listener.local_endpoint();
  rt.block_on(listener.stop_and_join());
  listener.stop();  // again: nothing more
  rt.block_on(listener.join());
  asio::io_context io;
  tcp::socket late(io);
  boost::system::error_code ec;
  late.connect(at, ec);
  EXPECT_EQ(ec, asio::error::connection_refused);
  EXPECT_EQ(echo.started.load(), 0);
}

TEST(Listener, AStopBeforeTheStartServesNothing) {
  Runtime rt({.threads = 1, .blocking_threads = 1});
  Listener listener = *Listener::bind(rt.executor(), loopback);
  // The stop has to be remembered: if start began accepting regardless, the join below would have
  // nothing to end it.
  listener.stop();
  EchoServer echo;
  listener.start(echo.serve());
  rt.block_on(listener.join());
  EXPECT_EQ(echo.started.load(), 0);
}

TEST(Listener, AStoppedListenerMayOutliveItsRuntime) {
  // Both objects are declared outside the block, so they are destroyed after the runtime. The stop
  // and join inside the block come first, leaving no connection that still needs the runtime's
  // threads.
  Listener listener;
  EchoServer echo;
  {
    Runtime rt({.threads = 1, .blocking_threads = 1});
    listener = *Listener::bind(rt.executor(), loopback);
    listener.start(echo.serve());
    Client client(listener.local_endpoint());
    client.round_trip();
    rt.block_on(listener.stop_and_join());
  }
  EXPECT_EQ(echo.ended.load(), 1);
}

TEST(Listener, BindingAnAddressInUseFails) {
  Runtime rt({.threads = 1, .blocking_threads = 1});
  Listener first = *Listener::bind(rt.executor(), loopback);
  // Uses the port that the first listener really got; with port 0 the system would simply pick
  // another free one.
  auto second = Listener::bind(rt.executor(), first.local_endpoint());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), std::errc::address_in_use);
  first.stop();
  rt.block_on(first.join());
}

TEST(Listener, AConnectionEndingByCancellationEndsQuietly) {
  Runtime rt({.threads = 2, .blocking_threads = 1});
  Listener listener = *Listener::bind(rt.executor(), loopback);
  std::atomic<int> served{0};
  listener.start([&](std::shared_ptr<Listener::Socket>) -> asio::awaitable<void> {
    ++served;
    // An aborted operation is how a cancelled connection ends, so it counts as a stop and not as a
    // fault. Any other escaped exception ends the process, as the death test shows.
    throw boost::system::system_error(asio::error::operation_aborted);
    co_return;
  });
  Client one(listener.local_endpoint());
  EXPECT_TRUE(one.sees_end());
  // The listener goes on accepting.
  Client two(listener.local_endpoint());
  EXPECT_TRUE(two.sees_end());
  EXPECT_EQ(served.load(), 2);
  rt.block_on(listener.stop_and_join());
}

// A connection's escaped exception is a fault like any task's: the process ends and says which.
TEST(ListenerDeathTest, AConnectionThatThrowsEndsTheProcess) {
  // This style runs the statement in a freshly executed process instead of a bare fork, which
  // matters because the runtime starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Runtime rt({.threads = 1, .blocking_threads = 1});
        Listener listener = *Listener::bind(rt.executor(), loopback, {.name = "echo"});
        listener.start([](std::shared_ptr<Listener::Socket>) -> asio::awaitable<void> {
          // Ends the process from a runtime thread. The client's read and the join only keep the
          // main thread busy until that happens, and the name given to bind turns up in the
          // message.
          throw std::runtime_error("boom");
          co_return;
        });
        Client client(listener.local_endpoint());
        (void)client.sees_end();
        rt.block_on(listener.join());
      },
      "task echo connection failed: boom");
}

}  // namespace
}  // namespace vorn::runtime
