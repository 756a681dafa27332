// File contents through the volume protocol against the engine beneath it, and verification
// against the store's own answers:
//   proto/read/8MiB/warm   8 MiB reads of a 32 MiB file the engine's memory tier holds, 8
//                          outstanding on one connection;
//   engine/read/8MiB/warm  `Engine::read` of the same ranges, 8 in flight, in the same run: the
//                          protocol should keep at least 0.8 of it;
//   proto/write/8MiB       8 MiB writes into a staged file, 8 outstanding on one connection, no
//                          flusher or streamer running meanwhile;
//   engine/write/8MiB      `Engine::write` of the same, 8 in flight (want ≥ 0.8×);
//   limit/loop/read/8MiB, limit/loop/write/8MiB  the same requests and frames on one connection
//                          through the same connection code with a dispatch that touches no
//                          engine (a read answered with a slice of a buffer made once, a write's
//                          bytes dropped): the fair reference of the two proto cases, since the
//                          engine's warm read hands back a slice without a copy and its write lands
//                          in the page cache, while the protocol moves every byte through loopback
//                          TCP (want ≥ 0.8× each);
//   verify/10k             `Engine::verify` of a drive of 10,000 one-chunk files on s3rver, as
//                          chunks checked per second;
//   limit/head/10k         the same 10,000 HEADs straight to the bucket, 8 in flight (want ≥ 0.8×).
// The verify cases need s3rver (VORN_BENCH_S3RVER_URL or VORN_TEST_S3RVER_URL) and skip without it.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <deque>
#include <future>
#include <memory>
#include <string>

#include "vorn/base/endian.h"
#include "vorn/bench/engine.h"
#include "vorn/bench/s3rver.h"
#include "vorn/bench/support.h"
#include "vorn/engine/engine.h"
#include "vorn/engine/testing/engine_probe.h"
#include "vorn/fskit/server.h"
#include "vorn/model/manifest.h"
#include "vorn/runtime/listener.h"
#include "vorn/runtime/ordered.h"
#include "vorn/runtime/runtime.h"

namespace {

namespace asio = boost::asio;
using namespace vorn;
using namespace std::chrono_literals;

constexpr std::uint64_t mib = 1ull << 20;
constexpr std::uint64_t io_bytes = 8 * mib;
constexpr std::uint64_t file_bytes = 32 * mib;  // four chunks: within the memory tier's 64 MiB
constexpr std::uint64_t outstanding = 8;
constexpr std::size_t verify_files = 10'000;
constexpr std::size_t heads_in_flight = 8;

// ---- A blocking client on one connection ---------------------------------------------------------

class Connection {
 public:
  explicit Connection(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { ::close(fd_); }

  void send(std::string_view header, std::span<const std::uint8_t> payload = {}) {
    std::uint8_t pre[8];
    base::store_le<std::uint32_t>(pre, static_cast<std::uint32_t>(header.size()));
    base::store_le<std::uint32_t>(pre + 4, static_cast<std::uint32_t>(payload.size()));
    send_all(pre, 8);
    send_all(header.data(), header.size());
    send_all(payload.data(), payload.size());
  }
  // The next reply; the payload's bytes are read into `body` after the header. Aborts on an error
  // reply, since a benchmark of failures measures nothing.
  std::size_t reply(std::string& body) {
    std::uint8_t pre[8];
    recv_all(pre, 8);
    const std::size_t h = base::load_le<std::uint32_t>(pre), p = base::load_le<std::uint32_t>(pre + 4);
    body.resize(h + p);
    recv_all(body.data(), h + p);
    if (std::string_view(body.data(), h).find("\"error\"") != std::string_view::npos) std::abort();
    return p;
  }

 private:
  void send_all(const void* data, std::size_t n) {
    const auto* p = static_cast<const char*>(data);
    while (n > 0) {
      const ssize_t w = ::send(fd_, p, n, MSG_NOSIGNAL);
      if (w <= 0) std::abort();
      p += w;
      n -= static_cast<std::size_t>(w);
    }
  }
  void recv_all(void* data, std::size_t n) {
    auto* p = static_cast<char*>(data);
    while (n > 0) {
      const ssize_t r = ::recv(fd_, p, n, 0);
      if (r <= 0) std::abort();
      p += r;
      n -= static_cast<std::size_t>(r);
    }
  }
  int fd_ = -1;
};

// ---- One drive and its daemon ----------------------------------------------------------------------

// An engine over a local-directory store with its caches, a file of `file_bytes` made durable and
// read once (so every chunk is in the memory tier), and a daemon serving it on 127.0.0.1. The
// flusher and the streamer wait for hours, so writes measure the write path alone.
struct IoDrive {
  bench::Dir dir{"fskit-io"};
  runtime::Runtime rt{runtime::Runtime::Options{.threads = 4, .blocking_threads = 2}};
  std::shared_ptr<engine::Engine> engine;
  std::shared_ptr<fskit::Daemon> daemon;
  runtime::Listener listener;
  meta::NodeId read_file, write_file;
  std::uint64_t read_item = 0, write_item = 0;
  base::Bytes block = bench::random_bytes(io_bytes, 11);

  IoDrive() {
    auto c = engine::EngineConfig::make(dir.path / "drive");
    c.flush_after = std::chrono::hours(1);
    c.large_file_quiet = std::chrono::hours(1);
    c.longest_wait = std::chrono::hours(1);
    c.large_file_bytes = 0;
    c.local_reserve = 0;
    engine = bench::open_engine(rt, std::move(c), dir.path / "blobs");
    auto r = engine->create(meta::NodeId::ROOT, "read.bin");
    auto w = engine->create(meta::NodeId::ROOT, "write.bin");
    if (!r || !w) std::abort();
    read_file = *r;
    write_file = *w;
    for (std::uint64_t at = 0; at < file_bytes; at += io_bytes) {
      if (!rt.block_on(engine->write(read_file, at, block))) std::abort();
    }
    if (!rt.block_on(engine->flush(read_file))) std::abort();
    for (std::uint64_t at = 0; at < file_bytes; at += io_bytes) {
      auto got = rt.block_on(engine->read(read_file, at, io_bytes));
      if (!got || got->size() != io_bytes) std::abort();
    }
    daemon = fskit::Daemon::make(engine, "Vorn");
    read_item = daemon->ids().id(read_file);
    write_item = daemon->ids().id(write_file);
    listener = *runtime::Listener::bind(rt.executor(), {asio::ip::make_address_v4("127.0.0.1"), 0});
    auto d = daemon;
    listener.start([d](std::shared_ptr<runtime::Listener::Socket> s) { return d->connection(std::move(s)); });
  }
  ~IoDrive() {
    rt.block_on(listener.stop_and_join());
    daemon.reset();
    (void)rt.block_on(engine->shutdown());
  }
  std::uint16_t port() const { return listener.local_endpoint().port(); }
};

IoDrive& io_drive() {
  static IoDrive d;
  return d;
}

// The offset of the n-th transfer: the file's chunks in turn.
std::uint64_t offset_of(std::uint64_t n) { return (n * io_bytes) % file_bytes; }

// Keeps 8 requests outstanding on one connection, the n-th made by `header(n)` with `payload`;
// each reply read is one iteration.
template <class Header>
void proto_pipelined(benchmark::State& state, std::uint16_t port, Header header,
                     std::span<const std::uint8_t> payload = {}) {
  Connection c(port);
  std::uint64_t sent = 0;
  for (; sent < outstanding; ++sent) c.send(header(sent), payload);
  std::string body;
  for (auto _ : state) {
    if (c.reply(body) != (payload.empty() ? io_bytes : 0)) std::abort();
    c.send(header(sent++), payload);
  }
  for (std::uint64_t i = 0; i < outstanding; ++i) (void)c.reply(body);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * io_bytes));
}

void BM_proto_read(benchmark::State& state) {
  IoDrive& d = io_drive();
  proto_pipelined(state, d.port(), [&d](std::uint64_t n) {
    return R"({"seq":)" + std::to_string(n + 1) + R"(,"op":"read","id":)" + std::to_string(d.read_item) +
           R"(,"offset":)" + std::to_string(offset_of(n)) + R"(,"len":)" + std::to_string(io_bytes) + "}";
  });
}

void BM_proto_write(benchmark::State& state) {
  IoDrive& d = io_drive();
  proto_pipelined(
      state, d.port(),
      [&d](std::uint64_t n) {
        return R"({"seq":)" + std::to_string(n + 1) + R"(,"op":"write","id":)" + std::to_string(d.write_item) +
               R"(,"offset":)" + std::to_string(offset_of(n)) + "}";
      },
      d.block);
}

// `Engine::read` or `Engine::write` with 8 in flight on the engine's runtime, each on a strand of
// its own as the daemon's request tasks are.
template <class Start>
void engine_pipelined(benchmark::State& state, Start start) {
  using Future = decltype(start(std::uint64_t{0}));
  std::deque<Future> flying;
  std::uint64_t started = 0;
  for (std::uint64_t i = 0; i < outstanding; ++i) flying.push_back(start(started++));
  for (auto _ : state) {
    auto done = flying.front().get();
    flying.pop_front();
    if (!done) std::abort();
    benchmark::DoNotOptimize(done);
    flying.push_back(start(started++));
  }
  while (!flying.empty()) {
    (void)flying.front().get();
    flying.pop_front();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * io_bytes));
}

void BM_engine_read(benchmark::State& state) {
  IoDrive& d = io_drive();
  engine_pipelined(state, [&d](std::uint64_t n) {
    return asio::co_spawn(asio::make_strand(d.rt.executor()), d.engine->read(d.read_file, offset_of(n), io_bytes),
                          asio::use_future);
  });
}

void BM_engine_write(benchmark::State& state) {
  IoDrive& d = io_drive();
  engine_pipelined(state, [&d](std::uint64_t n) {
    return asio::co_spawn(asio::make_strand(d.rt.executor()), d.engine->write(d.write_file, offset_of(n), d.block),
                          asio::use_future);
  });
}

// ---- The same frames without an engine -------------------------------------------------------------

// A read's answer: a slice of the one buffer, as the engine's warm read hands back its memory
// tier's; anything else (a write, its bytes dropped) gets a record the size of a file's attributes.
asio::awaitable<fskit::Answer> loop_answer(std::uint64_t seq, fskit::HeaderReading header, storage::SharedBytes bytes) {
  if (header.request && std::holds_alternative<fskit::ops::Read>(header.request->op))
    co_return fskit::Answer{fskit::encode_ok(seq, R"({"len":)" + std::to_string(bytes->size()) + "}"),
                            fskit::Payload(std::move(bytes))};
  co_return fskit::Answer{
      fskit::encode_ok(seq, R"({"id":4,"parent":2,"kind":"file","size":33554432,"mode":420,"nlink":1,)"
                            R"("mtime_ms":1767225600000,"ctime_ms":1767225600000,"btime_ms":1767225600000,"staged":true})"),
      {}};
}

struct LoopServer {
  runtime::Runtime rt{runtime::Runtime::Options{.threads = 4, .blocking_threads = 1}};
  runtime::Listener listener;
  storage::SharedBytes block = std::make_shared<const base::Bytes>(bench::random_bytes(io_bytes, 12));

  LoopServer() {
    listener = *runtime::Listener::bind(rt.executor(), {asio::ip::make_address_v4("127.0.0.1"), 0});
    auto gauge = std::make_shared<fskit::FrameGauge>();
    auto bytes = block;
    listener.start([bytes, gauge](std::shared_ptr<runtime::Listener::Socket> s) {
      fskit::server::ConnectionSetup setup{
          .dispatch = [bytes](std::uint64_t seq, fskit::HeaderReading header, fskit::Payload,
                              std::shared_ptr<fskit::Proof>) { return loop_answer(seq, std::move(header), bytes); },
          .held_to_unproven_limits = [](const fskit::Proof&) { return false; },
          .limits = {},
          .gauge = gauge,
      };
      return fskit::server::serve_connection(std::move(s), std::move(setup));
    });
  }
  ~LoopServer() { rt.block_on(listener.stop_and_join()); }
  std::uint16_t port() const { return listener.local_endpoint().port(); }
};

LoopServer& loop_server() {
  static LoopServer s;
  return s;
}

void BM_limit_loop_read(benchmark::State& state) {
  LoopServer& s = loop_server();
  proto_pipelined(state, s.port(), [](std::uint64_t n) {
    return R"({"seq":)" + std::to_string(n + 1) + R"(,"op":"read","id":3,"offset":)" + std::to_string(offset_of(n)) +
           R"(,"len":)" + std::to_string(io_bytes) + "}";
  });
}

void BM_limit_loop_write(benchmark::State& state) {
  LoopServer& s = loop_server();
  proto_pipelined(
      state, s.port(),
      [](std::uint64_t n) {
        return R"({"seq":)" + std::to_string(n + 1) + R"(,"op":"write","id":4,"offset":)" + std::to_string(offset_of(n)) +
               "}";
      },
      std::span<const std::uint8_t>(*s.block));
}

// ---- Verification on s3rver ------------------------------------------------------------------------

// 10,000 files of one small chunk each, content-durable, their chunks on s3rver; the bucket store
// itself for the limit. Made once per process.
struct VerifyDrive {
  bench::Dir dir{"fskit-verify"};
  runtime::Runtime rt{runtime::Runtime::Options{.threads = 4, .blocking_threads = 2}};
  storage::SharedStore bucket;
  std::shared_ptr<engine::Engine> engine;
  std::shared_ptr<const std::vector<model::ShardKey>> keys;

  explicit VerifyDrive(const std::string& url) {
    bucket = bench::s3rver_store(url, "bench-verify");
    // Distinct bytes per file, so there are as many keys as files.
    auto made = std::make_shared<std::vector<std::pair<model::ShardKey, storage::SharedBytes>>>();
    for (std::size_t i = 0; i < verify_files; ++i) {
      auto bytes = std::make_shared<model::Bytes>(bench::random_bytes(256, i + 1));
      made->emplace_back(model::ShardKey::for_stored_bytes(*bytes), std::move(bytes));
    }
    using Stream = runtime::OrderedStream<bool, storage::StorageError>;
    Stream::Make put = [store = bucket, made](std::size_t i) -> asio::awaitable<Stream::Result> {
      const auto& [key, bytes] = (*made)[i];
      auto r = co_await store->put(key, bytes);
      if (!r) co_return std::unexpected(std::move(r.error()));
      co_return true;
    };
    rt.block_on([&]() -> asio::awaitable<void> {
      Stream stream(rt.executor(), made->size(), 16, std::move(put));
      for (;;) {
        auto next = co_await stream.next();
        if (!next) break;
        if (!*next) std::abort();
      }
    }());

    auto c = engine::EngineConfig::make(dir.path / "drive");
    c.cache.reset();
    c.local_reserve = 0;
    engine::EngineHost h;
    h.executor = rt.executor();
    h.blocking = &rt.blocking();
    auto opened = rt.block_on(engine::Engine::open(std::move(c), bucket, std::move(h)));
    if (!opened) std::abort();
    engine = *opened;
    auto list = std::make_shared<std::vector<model::ShardKey>>();
    engine::EngineProbe::with_meta_mut(*engine, [&](meta::MetaStore& m) {
      for (std::size_t i = 0; i < made->size(); ++i) {
        const auto& [key, bytes] = (*made)[i];
        auto f = m.create_file(meta::NodeId::ROOT, "file " + std::to_string(i));
        auto manifest = model::Manifest::make(8u << 20, {model::ChunkRef{0, static_cast<std::uint32_t>(bytes->size()), key.hash}});
        if (!f || !manifest || !m.set_content(*f, *manifest, model::WriteState::ContentDurable)) std::abort();
        list->push_back(key);
      }
    });
    keys = std::move(list);
  }
  ~VerifyDrive() { (void)rt.block_on(engine->shutdown()); }
};

VerifyDrive* verify_drive() {
  static std::unique_ptr<VerifyDrive> d;
  if (!d) {
    if (auto url = bench::s3rver_url()) d = std::make_unique<VerifyDrive>(*url);
  }
  return d.get();
}

void BM_verify(benchmark::State& state) {
  VerifyDrive* d = verify_drive();
  if (d == nullptr) return state.SkipWithError("no s3rver: set VORN_BENCH_S3RVER_URL (tools/s3/peers.sh start)");
  for (auto _ : state) {
    auto report = d->rt.block_on(d->engine->verify(false));
    if (!report || report->chunks != verify_files || report->missing != 0 || report->unchecked != 0) std::abort();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * verify_files));
}

void BM_limit_head(benchmark::State& state) {
  VerifyDrive* d = verify_drive();
  if (d == nullptr) return state.SkipWithError("no s3rver: set VORN_BENCH_S3RVER_URL (tools/s3/peers.sh start)");
  using Stream = runtime::OrderedStream<bool, storage::StorageError>;
  for (auto _ : state) {
    Stream::Make head = [store = d->bucket, keys = d->keys](std::size_t i) -> asio::awaitable<Stream::Result> {
      auto h = co_await store->head_origin((*keys)[i]);
      if (!h) co_return std::unexpected(std::move(h.error()));
      co_return h->has_value();
    };
    d->rt.block_on([&]() -> asio::awaitable<void> {
      Stream stream(d->rt.executor(), d->keys->size(), heads_in_flight, std::move(head));
      for (;;) {
        auto next = co_await stream.next();
        if (!next) break;
        if (!*next || !**next) std::abort();
      }
    }());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * verify_files));
}

}  // namespace

BENCHMARK(BM_proto_read)->Name("proto/read/8MiB/warm")->UseRealTime();
BENCHMARK(BM_engine_read)->Name("engine/read/8MiB/warm")->UseRealTime();
BENCHMARK(BM_proto_write)->Name("proto/write/8MiB")->UseRealTime();
BENCHMARK(BM_engine_write)->Name("engine/write/8MiB")->UseRealTime();
BENCHMARK(BM_limit_loop_read)->Name("limit/loop/read/8MiB")->UseRealTime();
BENCHMARK(BM_limit_loop_write)->Name("limit/loop/write/8MiB")->UseRealTime();
BENCHMARK(BM_verify)->Name("verify/10k")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_limit_head)->Name("limit/head/10k")->Unit(benchmark::kMillisecond)->UseRealTime();
