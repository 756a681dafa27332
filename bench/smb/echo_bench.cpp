// ECHO round trips through the SMB server over loopback with 1, 16 and 64 requests
// outstanding, beside the limit: a bare Asio echo of the same frames on the same runtime.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <thread>
#include <vector>

#include "log.h"
#include "vorn/smb_server/server.h"
#include "proto/wire.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace vorn::smb_server;

constexpr int runtime_threads = 2;

Bytes echo_frame() {
  Smb2Header h;
  h.command = Command::Echo;
  h.credit = 1;
  Bytes msg;
  h.write(msg);
  put_u16(msg, 4);
  put_u16(msg, 0);
  Bytes framed;
  encode_frame(msg, framed);
  return framed;
}

struct Runtime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;
  Runtime() {
    for (int i = 0; i < runtime_threads; ++i) threads.emplace_back([this] { io.run(); });
  }
  // Lets every task end by itself (the client has closed, the server was told to stop) instead
  // of destroying suspended coroutines with the io_context.
  ~Runtime() {
    work.reset();
    for (auto& t : threads) t.join();
  }
};

// Keeps `depth` requests outstanding: each iteration reads one reply and sends one request.
void drive(benchmark::State& state, std::uint16_t port) {
  asio::io_context client_io;
  tcp::socket client(client_io);
  client.connect({asio::ip::make_address_v4("127.0.0.1"), port});
  client.set_option(tcp::no_delay(true));
  const Bytes frame = echo_frame();
  const auto depth = static_cast<int>(state.range(0));
  for (int i = 0; i < depth; ++i) asio::write(client, asio::buffer(frame.data(), frame.size()));
  Bytes reply(frame.size());
  for (auto _ : state) {
    asio::read(client, asio::buffer(reply.data(), reply.size()));
    asio::write(client, asio::buffer(frame.data(), frame.size()));
  }
  for (int i = 0; i < depth; ++i) asio::read(client, asio::buffer(reply.data(), reply.size()));
  state.SetItemsProcessed(state.iterations());
}

void smb_echo(benchmark::State& state) {
  log::set_level(spdlog::level::warn);
  auto built = SmbServer::builder().listen({asio::ip::make_address_v4("127.0.0.1"), 0}).build();
  Runtime rt;
  auto port = asio::co_spawn(rt.io, built->bind(), asio::use_future).get();
  asio::co_spawn(rt.io, built->serve(), asio::detached);
  drive(state, port->port());
  built->shutdown();
}

// The loopback limit: whatever bytes arrive go straight back, a burst in one write.
asio::awaitable<void> raw_echo_connection(tcp::socket socket) {
  // As the SMB server's sockets: no small write waits for the previous one's acknowledgement.
  socket.set_option(tcp::no_delay(true));
  Bytes buf(64 * 1024);
  for (;;) {
    const std::size_t n =
        co_await socket.async_read_some(asio::buffer(buf.data(), buf.size()), asio::use_awaitable);
    co_await asio::async_write(socket, asio::buffer(buf.data(), n), asio::use_awaitable);
  }
}

asio::awaitable<void> raw_echo_server(tcp::acceptor& acceptor) {
  for (;;) {
    tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
    asio::co_spawn(acceptor.get_executor(), raw_echo_connection(std::move(s)), asio::detached);
  }
}

void limit_asio_echo(benchmark::State& state) {
  Runtime rt;
  tcp::acceptor acceptor(rt.io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  asio::co_spawn(rt.io, raw_echo_server(acceptor), asio::detached);
  drive(state, acceptor.local_endpoint().port());
  // Closed on the runtime, and waited for, before the acceptor goes out of scope.
  std::promise<void> closed;
  asio::post(rt.io, [&] {
    boost::system::error_code ec;
    acceptor.close(ec);
    closed.set_value();
  });
  closed.get_future().wait();
}

}  // namespace

BENCHMARK(smb_echo)->Name("smb/echo")->Arg(1)->Arg(16)->Arg(64)->UseRealTime();
BENCHMARK(limit_asio_echo)->Name("limit/asio_echo")->Arg(1)->Arg(16)->Arg(64)->UseRealTime();
