// The front door of a TCP server of this process: the bound socket, the accept loop and the set
// of connections it started, all entered in one gate, so that every server stops the same way.
//
// Each accepted connection runs as a task of its own (`spawn_task`: a strand of its own, and an
// exception other than cancellation ends the process, as for every task of the runtime). The
// connection's task owns what it does with its socket; the listener keeps a share of the socket
// only to shut it down when it stops, posted to the connection's strand. The connection then sees
// its peer leave and ends the way it does then, with nothing left half done.
//
// `stop` closes the gate (no connection starts after it), cancels the accept loop and shuts down
// every connection's socket; `join` returns once the accept loop and every connection have ended.
// Stop from any thread, more than once, before `start` too.
//
// Servers bind the loopback address only; the listener takes the address it is given.
// A handle shares the one listener; its state stays until the last handle and task are gone.
// Once stopped and joined it holds nothing of the io_context, so it may outlive it; a listener
// bound and never stopped must go before its io_context (as any socket must).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "vorn/runtime/clock.h"

namespace vorn::runtime {

namespace asio = boost::asio;

struct ListenerOptions {
  // The log target of the accept loop's events and the name of its tasks ("smb_server::server").
  std::string name = "runtime::listener";
  // Connections served at once; one accepted past it is closed at once (0: no limit). Logged once
  // until a connection is served again.
  std::size_t max_connections = 0;
  // When the process or the system has no descriptor left for an accepted connection, the accept
  // loop rests this long before it tries again (a retry at once would only fail again, as fast
  // as it can), and says so once until an accept succeeds.
  std::chrono::milliseconds out_of_descriptors_rest{100};
  // What the rest waits on; tests give a manual clock.
  std::shared_ptr<Clock> clock = real_clock();
};

class Listener {
  struct State;

 public:
  using Socket = asio::ip::tcp::socket;
  // Runs one accepted connection until it ends.
  using Serve = std::function<asio::awaitable<void>(std::shared_ptr<Socket>)>;

  using Options = ListenerOptions;

  Listener() = default;

  // Opens `address` on `ex` (reusing the address, with the system's largest backlog) and listens.
  [[nodiscard]] static std::expected<Listener, std::error_code> bind(const asio::any_io_executor& ex,
                                                                     const asio::ip::tcp::endpoint& address,
                                                                     Options options = {});

  [[nodiscard]] const asio::ip::tcp::endpoint& local_endpoint() const;

  // Starts the accept loop; `serve` runs each connection. Once per listener; after `stop`, it
  // only closes the socket.
  void start(Serve serve);
  // Ends the accept loop and every connection (see above). Returns at once.
  void stop();
  // Returns once `stop` was called and the accept loop and every connection have ended. A
  // cancellation point for the waiter (what it waits for goes on).
  [[nodiscard]] asio::awaitable<void> join();
  // `stop`, then `join`.
  [[nodiscard]] asio::awaitable<void> stop_and_join();

  // Connections running now; a snapshot, for checks and tests.
  [[nodiscard]] std::size_t connections() const;

 private:
  explicit Listener(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace vorn::runtime
