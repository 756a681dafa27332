// The volume protocol's speed against its limits:
//   proto/hello/N      hello requests per second on one connection with N outstanding, served by
//                      the daemon's connection tasks;
//   limit/echo/N       the same frames through a raw Asio loopback echo (prefix, header, reply of
//                      the hello reply's size), the most a TCP round trip here allows (want ≥ 0.5×);
//   wire/request/read  reading a request header (a getattr, and an item_states of 1,000 ids);
//   limit/boost_json/parse  Boost.JSON parsing the same bytes into a DOM (want ≥ 0.8×).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <cstring>
#include <string>

#include "vorn/base/endian.h"
#include "vorn/fskit/request.h"
#include "vorn/fskit/server.h"
#include "vorn/runtime/listener.h"
#include "vorn/runtime/runtime.h"

namespace {

namespace asio = boost::asio;
using namespace vorn;

std::string frame(std::string_view header) {
  std::string out(8, '\0');
  base::store_le<std::uint32_t>(reinterpret_cast<std::uint8_t*>(out.data()), static_cast<std::uint32_t>(header.size()));
  out += header;
  return out;
}

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool read_reply(int fd, std::string& buf) {
  std::uint8_t pre[8];
  std::size_t got = 0;
  while (got < 8) {
    const ssize_t n = ::recv(fd, pre + got, 8 - got, 0);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  const std::size_t len = base::load_le<std::uint32_t>(pre) + base::load_le<std::uint32_t>(pre + 4);
  buf.resize(len);
  got = 0;
  while (got < len) {
    const ssize_t n = ::recv(fd, buf.data() + got, len - got, 0);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// Keeps `depth` requests outstanding on one connection until the benchmark's loop ends.
void drive(benchmark::State& state, std::uint16_t port) {
  const int fd = connect_to(port);
  if (fd < 0) {
    state.SkipWithError("could not connect");
    return;
  }
  const auto depth = static_cast<int>(state.range(0));
  const std::string request = frame(R"({"seq":1,"op":"hello"})");
  std::string batch;
  for (int i = 0; i < depth; ++i) batch += request;
  (void)::send(fd, batch.data(), batch.size(), 0);
  std::string buf;
  for (auto _ : state) {
    if (!read_reply(fd, buf)) {
      state.SkipWithError("connection ended");
      break;
    }
    (void)::send(fd, request.data(), request.size(), 0);
  }
  for (int i = 0; i < depth; ++i) (void)read_reply(fd, buf);
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}

struct Server {
  runtime::Runtime rt{runtime::Runtime::Options{.threads = 4, .blocking_threads = 1}};
  runtime::Listener listener;
  explicit Server(runtime::Listener::Serve serve) {
    listener = *runtime::Listener::bind(rt.executor(), {asio::ip::make_address_v4("127.0.0.1"), 0});
    listener.start(std::move(serve));
  }
  ~Server() { rt.block_on(listener.stop_and_join()); }
  std::uint16_t port() const { return listener.local_endpoint().port(); }
};

void BM_proto_hello(benchmark::State& state) {
  auto daemon = fskit::Daemon::make(nullptr, "Vorn");
  Server s([daemon](std::shared_ptr<runtime::Listener::Socket> socket) { return daemon->connection(std::move(socket)); });
  drive(state, s.port());
}

// The hello reply's bytes, so the echo moves frames of the same sizes.
std::string hello_reply() {
  auto daemon = fskit::Daemon::make(nullptr, "Vorn");
  return frame(fskit::encode_ok(1, fskit::wire::json(daemon->hello())));
}

asio::awaitable<void> echo(std::shared_ptr<runtime::Listener::Socket> socket, std::shared_ptr<const std::string> reply) {
  std::uint8_t pre[8];
  std::string header;
  for (;;) {
    auto [e1, n1] = co_await asio::async_read(*socket, asio::buffer(pre, 8), asio::as_tuple(asio::use_awaitable));
    if (e1) co_return;
    header.resize(base::load_le<std::uint32_t>(pre));
    auto [e2, n2] = co_await asio::async_read(*socket, asio::buffer(header), asio::as_tuple(asio::use_awaitable));
    if (e2) co_return;
    auto [e3, n3] = co_await asio::async_write(*socket, asio::buffer(*reply), asio::as_tuple(asio::use_awaitable));
    if (e3) co_return;
    (void)n1, (void)n2, (void)n3;
  }
}

void BM_limit_echo(benchmark::State& state) {
  auto reply = std::make_shared<const std::string>(hello_reply());
  Server s([reply](std::shared_ptr<runtime::Listener::Socket> socket) {
    boost::system::error_code ec;
    socket->set_option(asio::ip::tcp::no_delay(true), ec);
    return echo(std::move(socket), reply);
  });
  drive(state, s.port());
}

std::string item_states_header() {
  std::string h = R"({"seq":1,"op":"item_states","ids":[)";
  for (int i = 0; i < 1000; ++i) h += (i ? "," : "") + std::to_string(1000000 + i * 7);
  return h + "]}";
}

const std::string& header_for(std::int64_t which) {
  static const std::string getattr = R"({"seq":12,"op":"getattr","id":4711})";
  static const std::string states = item_states_header();
  return which == 0 ? getattr : states;
}

void BM_wire_request_read(benchmark::State& state) {
  const std::string& h = header_for(state.range(0));
  for (auto _ : state) {
    auto r = fskit::read_header(h);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * h.size()));
}

void BM_limit_boost_json_parse(benchmark::State& state) {
  const std::string& h = header_for(state.range(0));
  for (auto _ : state) {
    auto v = boost::json::parse(h);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * h.size()));
}

}  // namespace

BENCHMARK(BM_proto_hello)->Name("proto/hello")->Arg(1)->Arg(16)->Arg(64)->UseRealTime();
BENCHMARK(BM_limit_echo)->Name("limit/echo")->Arg(1)->Arg(16)->Arg(64)->UseRealTime();
BENCHMARK(BM_wire_request_read)->Name("wire/request/read")->Arg(0)->Arg(1);
BENCHMARK(BM_limit_boost_json_parse)->Name("limit/boost_json/parse")->Arg(0)->Arg(1);
