#include "vorn/runtime/listener.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "vorn/base/check.h"
#include "vorn/runtime/gate.h"
#include "vorn/runtime/log.h"
#include "vorn/runtime/runtime.h"

namespace vorn::runtime {

namespace {

using tcp = asio::ip::tcp;

std::error_code to_std(const boost::system::error_code& ec) { return {ec.value(), ec.category()}; }

}  // namespace

struct Listener::State {
  struct Connection {
    asio::any_io_executor strand;  // the connection's task runs there, and so must its socket's shutdown
    std::weak_ptr<Socket> socket;
  };

  Options options;
  tcp::endpoint local;
  // The accept loop and every connection hold it while they run.
  Gate gate;
  // Set by `start`, read by connections only after it.
  Serve serve;

  // Connections accepted and not yet ended (counted before their task starts, so a burst of
  // accepts cannot pass `max_connections`).
  std::atomic<std::size_t> admitted{0};

  mutable std::mutex mutex;  // guards everything below
  std::optional<tcp::acceptor> acceptor;  // until `start` hands it to the accept loop
  TaskHandle accept_task;
  bool started = false;
  bool stopping = false;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, Connection> connections;

  bool is_stopping() const {
    std::lock_guard lock(mutex);
    return stopping;
  }

  // Both hold a passage through the gate until their frame goes.
  static asio::awaitable<void> accept_loop(std::shared_ptr<State> st, tcp::acceptor acceptor, Gate::Holder holder);
  static asio::awaitable<void> run_connection(std::shared_ptr<State> st, std::shared_ptr<Socket> socket,
                                              Gate::Holder holder);
};

namespace {

void shut_down(tcp::socket& socket) {
  boost::system::error_code ignore;
  socket.shutdown(tcp::socket::shutdown_both, ignore);
}

}  // namespace

asio::awaitable<void> Listener::State::run_connection(std::shared_ptr<State> st, std::shared_ptr<Socket> socket,
                                                      [[maybe_unused]] Gate::Holder holder) {
  const asio::any_io_executor strand = co_await asio::this_coro::executor;
  struct Admitted {
    State& st;
    ~Admitted() { st.admitted.fetch_sub(1, std::memory_order_relaxed); }
  } admitted{*st};
  std::uint64_t id = 0;
  {
    std::lock_guard lock(st->mutex);
    if (st->stopping) {
      // Accepted just before the stop: ended before it starts.
      shut_down(*socket);
      co_return;
    }
    id = st->next_id++;
    st->connections.emplace(id, Connection{strand, socket});
  }
  struct Leave {
    State& st;
    std::uint64_t id;
    ~Leave() {
      std::lock_guard lock(st.mutex);
      st.connections.erase(id);
    }
  } leave{*st, id};
  asio::awaitable<void> served = st->serve(std::move(socket));
  co_await std::move(served);
}

asio::awaitable<void> Listener::State::accept_loop(std::shared_ptr<State> st, tcp::acceptor acceptor,
                                                   [[maybe_unused]] Gate::Holder holder) {
  auto& log = log::target(st->options.name);
  const std::string connection_task = st->options.name + " connection";
  // Each episode (out of descriptors, at the connection limit) is told once, when it begins.
  bool resting = false;
  bool at_limit = false;
  while (!st->is_stopping()) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (st->is_stopping()) break;
    if (ec == asio::error::no_descriptors || ec.value() == ENFILE) {
      // The connection stays in the backlog, so a retry at once fails the same way: rest, and
      // let connections that end give their descriptors back.
      if (!resting) {
        log.warn("accept failed: out of descriptors; accepting rests error={} rest_ms={}", ec.message(),
                 st->options.out_of_descriptors_rest.count());
        resting = true;
      }
      try {
        co_await st->options.clock->sleep(st->options.out_of_descriptors_rest);
      } catch (const boost::system::system_error&) {
        break;  // stopped while resting
      }
      continue;
    }
    if (ec) {
      log.error("accept failed error={}", ec.message());
      continue;
    }
    if (resting) {
      log.info("accepting again");
      resting = false;
    }
    const std::size_t limit = st->options.max_connections;
    if (limit != 0 && st->admitted.load(std::memory_order_relaxed) >= limit) {
      if (!at_limit) log.warn("connection limit reached; closing new connections limit={}", limit);
      at_limit = true;
      boost::system::error_code ignore;
      socket.shutdown(tcp::socket::shutdown_both, ignore);
      socket.close(ignore);
      continue;
    }
    at_limit = false;
    st->admitted.fetch_add(1, std::memory_order_relaxed);
    std::optional<Gate::Holder> inside = st->gate.enter();
    if (!inside) {
      st->admitted.fetch_sub(1, std::memory_order_relaxed);
      break;
    }
    auto shared = std::make_shared<Socket>(std::move(socket));
    // The connection's task gets a strand of its own over the socket's executor.
    const asio::any_io_executor ex = shared->get_executor();
    (void)spawn_task(ex, State::run_connection(st, std::move(shared), std::move(*inside)), connection_task);
  }
  boost::system::error_code ignore;
  acceptor.close(ignore);
  log.info("stopped accepting");
}

std::expected<Listener, std::error_code> Listener::bind(const asio::any_io_executor& ex, const tcp::endpoint& address,
                                                        Options options) {
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.open(address.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(address, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  tcp::endpoint local;
  if (!ec) local = acceptor.local_endpoint(ec);
  if (ec) return std::unexpected(to_std(ec));
  auto st = std::make_shared<State>();
  st->options = std::move(options);
  st->local = local;
  st->acceptor.emplace(std::move(acceptor));
  return Listener(std::move(st));
}

const tcp::endpoint& Listener::local_endpoint() const {
  VORN_CHECK(state_ != nullptr, "local_endpoint of an empty listener");
  return state_->local;
}

void Listener::start(Serve serve) {
  VORN_CHECK(state_ != nullptr, "start of an empty listener");
  State& st = *state_;
  std::optional<tcp::acceptor> acceptor;
  std::optional<Gate::Holder> holder;
  {
    std::lock_guard lock(st.mutex);
    VORN_CHECK(!st.started, "a listener started twice");
    st.started = true;
    acceptor.swap(st.acceptor);
    if (!st.stopping) holder = st.gate.enter();
    if (holder) st.serve = std::move(serve);
  }
  // A stop before the start: the socket closes as `acceptor` goes.
  if (!holder) return;
  // Spawned without the lock: the task may start on this thread at once, and it takes the lock.
  TaskHandle task = spawn_task(acceptor->get_executor(), State::accept_loop(state_, std::move(*acceptor), std::move(*holder)),
                               st.options.name + " accept");
  std::lock_guard lock(st.mutex);
  if (st.stopping) {
    // A stop that came meanwhile found no task to cancel.
    task.cancel();
  } else {
    st.accept_task = std::move(task);
  }
}

void Listener::stop() {
  if (!state_) return;
  State& st = *state_;
  TaskHandle accept;
  std::vector<State::Connection> open;
  std::optional<tcp::acceptor> unstarted;
  {
    std::lock_guard lock(st.mutex);
    if (st.stopping) return;
    st.stopping = true;
    // Not kept past the stop: a task's handle holds its executor, and the listener may outlive
    // the io_context once everything has ended.
    accept = std::move(st.accept_task);
    unstarted.swap(st.acceptor);
    for (const auto& [id, c] : st.connections) open.push_back(c);
  }
  st.gate.close();
  log::target(st.options.name).info("stopping accept loop connections={}", open.size());
  accept.cancel();
  for (auto& c : open) {
    asio::post(c.strand, [socket = std::move(c.socket)] {
      if (auto s = socket.lock()) shut_down(*s);
    });
  }
}

asio::awaitable<void> Listener::join() {
  VORN_CHECK(state_ != nullptr, "join of an empty listener");
  const std::shared_ptr<State> st = state_;
  co_await st->gate.wait();
}

asio::awaitable<void> Listener::stop_and_join() {
  stop();
  co_await join();
}

std::size_t Listener::connections() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->mutex);
  return state_->connections.size();
}

}  // namespace vorn::runtime
