// The volume protocol's speed against its limits:
//   proto/hello/N      hello requests per second on one connection with N outstanding, served by
//                      the daemon's connection tasks;
//   limit/echo/N       the same frames through a raw Asio loopback echo (prefix, header, reply of
//                      the hello reply's size), the most a TCP round trip here allows (want ≥ 0.5×);
//   proto/getattr/64, proto/lookup/64  getattr of a file and lookup of a name in a folder of
//                      1,000, with 64 outstanding on one connection, on a drive of 100,000 nodes;
//   proto/stats/64     the statistics without ledger, 64 outstanding, on the same drive: nothing
//                      is walked, so it stays near proto/hello/64 (want ≥ 0.5×);
//   limit/echo/getattr/64, limit/echo/lookup/64  the raw echo of the same requests with the
//                      same replies, captured from the daemon (want ≥ 0.5×);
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
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "vorn/base/endian.h"
#include "vorn/bench/engine.h"
#include "vorn/bench/support.h"
#include "vorn/engine/engine.h"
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

const std::string hello_request = R"({"seq":1,"op":"hello"})";

// Keeps `depth` requests outstanding on one connection until the benchmark's loop ends.
void drive(benchmark::State& state, std::uint16_t port, const std::string& header = hello_request) {
  const int fd = connect_to(port);
  if (fd < 0) {
    state.SkipWithError("could not connect");
    return;
  }
  const auto depth = static_cast<int>(state.range(0));
  const std::string request = frame(header);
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
  std::unique_ptr<runtime::Runtime> own;
  runtime::Runtime& rt;
  runtime::Listener listener;
  // On a runtime of its own, or on `on` (which must outlive the server).
  explicit Server(runtime::Listener::Serve serve, runtime::Runtime* on = nullptr)
      : own(on ? nullptr : std::make_unique<runtime::Runtime>(runtime::Runtime::Options{.threads = 4, .blocking_threads = 1})),
        rt(on ? *on : *own) {
    listener = *runtime::Listener::bind(rt.executor(), {asio::ip::make_address_v4("127.0.0.1"), 0});
    listener.start(std::move(serve));
  }
  ~Server() { rt.block_on(listener.stop_and_join()); }
  std::uint16_t port() const { return listener.local_endpoint().port(); }
};

// A drive of 100,001 nodes besides the root (one folder holding 100 folders of 999 files each),
// its engine and a daemon serving it; made once, for every case that asks.
struct Drive {
  static constexpr int folders = 100;
  static constexpr int files_per_folder = 999;

  bench::Dir dir{"fskit"};
  runtime::Runtime rt{runtime::Runtime::Options{.threads = 4, .blocking_threads = 2}};
  std::shared_ptr<engine::Engine> engine;
  std::shared_ptr<fskit::Daemon> daemon;
  std::uint64_t folder_id = 0;  // a folder in the middle of the drive
  std::uint64_t file_id = 0;    // a file in it
  std::string file_name;

  Drive() {
    auto c = engine::EngineConfig::make(dir.path / "drive");
    c.cache.reset();
    engine = bench::open_engine(rt, std::move(c), dir.path / "blobs");
    auto top = engine->mkdir(meta::NodeId::ROOT, "Projects");
    if (!top) std::abort();
    meta::NodeId middle_folder, middle_file;
    for (int f = 0; f < folders; ++f) {
      auto folder = engine->mkdir(*top, "Project " + std::to_string(f));
      if (!folder) std::abort();
      for (int i = 0; i < files_per_folder; ++i) {
        const std::string name = "Quarterly report draft " + std::to_string(i) + ".txt";
        auto file = engine->create(*folder, name);
        if (!file) std::abort();
        if (f == folders / 2 && i == files_per_folder / 2) {
          file_name = name;
          middle_folder = *folder;
          middle_file = *file;
        }
      }
    }
    daemon = fskit::Daemon::make(engine, "Vorn");
    folder_id = daemon->ids().id(middle_folder);
    file_id = daemon->ids().id(middle_file);
  }
  ~Drive() {
    daemon.reset();
    (void)rt.block_on(engine->shutdown());
  }
};

Drive& drive_100k() {
  static Drive d;
  return d;
}

std::string getattr_request(const Drive& d) {
  return R"({"seq":1,"op":"getattr","id":)" + std::to_string(d.file_id) + "}";
}
std::string lookup_request(const Drive& d) {
  return R"({"seq":1,"op":"lookup","dir":)" + std::to_string(d.folder_id) + R"(,"name":")" + d.file_name + R"("})";
}
const std::string& request_for(std::int64_t which) {
  static const std::string getattr = getattr_request(drive_100k());
  static const std::string lookup = lookup_request(drive_100k());
  static const std::string stats = R"({"seq":1,"op":"stats"})";
  return which == 0 ? getattr : which == 1 ? lookup : stats;
}

void BM_proto_drive(benchmark::State& state, std::int64_t which) {
  Drive& d = drive_100k();
  auto daemon = d.daemon;
  Server s([daemon](std::shared_ptr<runtime::Listener::Socket> socket) { return daemon->connection(std::move(socket)); },
           &d.rt);
  drive(state, s.port(), request_for(which));
}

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

void echo_with(benchmark::State& state, const std::string& reply_frame, const std::string& request) {
  auto reply = std::make_shared<const std::string>(reply_frame);
  Server s([reply](std::shared_ptr<runtime::Listener::Socket> socket) {
    boost::system::error_code ec;
    socket->set_option(asio::ip::tcp::no_delay(true), ec);
    return echo(std::move(socket), reply);
  });
  drive(state, s.port(), request);
}

void BM_limit_echo(benchmark::State& state) { echo_with(state, hello_reply(), hello_request); }

// The daemon's own reply to `request` on the 100,000-node drive, as a whole frame.
std::string reply_on_drive(const std::string& request) {
  Drive& d = drive_100k();
  auto daemon = d.daemon;
  Server s([daemon](std::shared_ptr<runtime::Listener::Socket> socket) { return daemon->connection(std::move(socket)); },
           &d.rt);
  const int fd = connect_to(s.port());
  const std::string out = frame(request);
  std::string body;
  if (fd < 0 || ::send(fd, out.data(), out.size(), 0) != static_cast<ssize_t>(out.size()) || !read_reply(fd, body))
    std::abort();
  ::close(fd);
  // A reply's header is the whole frame's body here (no payload).
  if (body.find("\"ok\"") == std::string::npos) std::abort();
  return frame(body);
}

void BM_limit_echo_drive(benchmark::State& state, std::int64_t which) {
  static const std::string getattr = reply_on_drive(request_for(0));
  static const std::string lookup = reply_on_drive(request_for(1));
  echo_with(state, which == 0 ? getattr : lookup, request_for(which));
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
BENCHMARK_CAPTURE(BM_proto_drive, getattr, 0)->Name("proto/getattr")->Arg(64)->UseRealTime();
BENCHMARK_CAPTURE(BM_proto_drive, lookup, 1)->Name("proto/lookup")->Arg(64)->UseRealTime();
BENCHMARK_CAPTURE(BM_proto_drive, stats, 2)->Name("proto/stats")->Arg(64)->UseRealTime();
BENCHMARK_CAPTURE(BM_limit_echo_drive, getattr, 0)->Name("limit/echo/getattr")->Arg(64)->UseRealTime();
BENCHMARK_CAPTURE(BM_limit_echo_drive, lookup, 1)->Name("limit/echo/lookup")->Arg(64)->UseRealTime();
BENCHMARK(BM_wire_request_read)->Name("wire/request/read")->Arg(0)->Arg(1);
BENCHMARK(BM_limit_boost_json_parse)->Name("limit/boost_json/parse")->Arg(0)->Arg(1);
