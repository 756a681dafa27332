// A child process opens an engine that flushes on its own, writes files and is killed while its
// flusher is still finalizing them (its uploads hang once they reach the store). The engine opened again
// over the same drive root finds every staged file, and its own flusher makes each durable with
// the bytes the child wrote.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "vorn/engine/engine.h"
#include "vorn/engine/testing/engine_probe.h"
#include "vorn/engine/testing/kill_rounds.h"
#include "vorn/runtime/runtime.h"

namespace vorn::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
constexpr int file_count = 6;
constexpr std::uint64_t piece = 256 << 10;

std::uint64_t size_of(int k) { return (static_cast<std::uint64_t>(k) + 1) * 900'001; }

base::Bytes bytes_of(int k, std::uint64_t offset, std::uint64_t len) {
  base::Bytes out(static_cast<std::size_t>(len));
  for (std::uint64_t i = 0; i < len; ++i)
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>((offset + i) * 131 + static_cast<std::uint64_t>(k) * 7 + 3);
  return out;
}

std::shared_ptr<Engine> open_at(runtime::Runtime& rt, const fs::path& root,
                                std::function<storage::SharedStore(storage::SharedStore)> wrap = {}) {
  return testing::open_crash_engine(rt, root, {.adjust =
                                                   [](EngineConfig& c) {
                                                     c.flush_after = 30ms;
                                                     c.flush_poll = 10ms;
                                                   },
                                               .wrap = std::move(wrap)});
}

// Tells the parent once a put reaches it, and then hangs as a store that never answers.
class HangingStore final : public storage::ForwardingStore {
 public:
  HangingStore(storage::SharedStore inner, kv::testing::Acks acks) : ForwardingStore(std::move(inner)), acks_(acks) {}
  storage::Task<void> put(model::ShardKey, storage::SharedBytes) override {
    if (!told_.exchange(true)) acks_.ack(2);  // a finalize under way
    runtime::Notify never;
    co_await never.wait();
    co_return storage::Result<void>{};
  }

 private:
  kv::testing::Acks acks_;
  std::atomic<bool> told_{false};
};

[[noreturn]] void child(const fs::path& root, kv::testing::Acks& acks) {
  runtime::Runtime rt{runtime::Runtime::Options{.threads = 2, .blocking_threads = 2}};
  auto e = open_at(rt, root, [&](storage::SharedStore inner) -> storage::SharedStore {
    return std::make_shared<HangingStore>(std::move(inner), acks);
  });
  if (!e) _exit(2);
  for (int k = 0; k < file_count; ++k) {
    auto id = EngineProbe::with_meta_mut(
        *e, [&](meta::MetaStore& m) { return m.create_file(meta::NodeId::ROOT, "f" + std::to_string(k)); });
    if (!id) _exit(3);
    for (std::uint64_t at = 0; at < size_of(k); at += piece) {
      const base::Bytes b = bytes_of(k, at, std::min(piece, size_of(k) - at));
      if (!rt.block_on(e->write(*id, at, b))) _exit(4);
    }
  }
  acks.ack(1);  // every file written
  for (;;) ::pause();
}

void check(const fs::path& root, const kv::testing::ChildRun&) {
  runtime::Runtime rt{runtime::Runtime::Options{.threads = 2, .blocking_threads = 2}};
  auto e = open_at(rt, root);
  ASSERT_TRUE(e);
  std::vector<meta::NodeId> ids;
  for (int k = 0; k < file_count; ++k) {
    auto id = EngineProbe::with_meta(*e, [&](const meta::MetaStore& m) {
      auto found = m.tree().lookup(meta::NodeId::ROOT, "f" + std::to_string(k));
      return found ? *found : std::nullopt;
    });
    ASSERT_TRUE(id) << "file " << k << ": the name is lost";
    ids.push_back(*id);
  }
  // The flusher alone, with nothing asked of it.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!EngineProbe::staging(*e).dirty().empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(EngineProbe::staging(*e).dirty().empty()) << "the flusher left files staged";
  for (int k = 0; k < file_count; ++k) {
    SCOPED_TRACE(::testing::Message() << "file " << k);
    const auto id = ids[static_cast<std::size_t>(k)];
    auto content = EngineProbe::with_meta(*e, [&](const meta::MetaStore& m) -> std::optional<meta::Content> {
      const meta::Content* c = (*m.tree().get(id))->content();
      return c ? std::optional<meta::Content>(*c) : std::nullopt;
    });
    ASSERT_TRUE(content);
    EXPECT_EQ(content->state, model::WriteState::ContentDurable);
    ASSERT_EQ(content->version.manifest.len, size_of(k));
    auto durable = rt.block_on(e->read_manifest(content->version.manifest, 0, size_of(k)));
    ASSERT_TRUE(durable);
    EXPECT_TRUE(std::equal(durable->span().begin(), durable->span().end(), bytes_of(k, 0, size_of(k)).begin()))
        << "the bytes differ";
  }
  EXPECT_TRUE(e->restart_safe());
  ASSERT_TRUE(rt.block_on(e->shutdown()));
}

TEST(FlushCrash, FilesOfAKilledEngineAreFoundAgainAndMadeDurableByTheFlusher) {
  // Killed once the writes are over and a finalize is under way, in either order.
  testing::kill_and_reopen({.runs = 3, .seed = 20261231, .least = 2, .most = 2, .most_delay = 40ms}, child, check);
}

}  // namespace
}  // namespace vorn::engine
