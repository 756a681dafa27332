// Finalizing through the engine: the shared checkpoint's wait (500 ms, two checkpointer passes,
// none when the records are already on the disk), a hashing task that ends abnormally, and a
// large file's change whose base version cannot lend its chunks.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "vorn/engine/testing/engine_probe.h"
#include "vorn/engine/testing/versions.h"
#include "vorn/testing/bytes.h"
#include "vorn/testing/log.h"
#include "drive_fixture.h"

namespace vorn::engine {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DriveFixture;

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds most = 10s) {
  const auto until = std::chrono::steady_clock::now() + most;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// One finalize started on a strand of its own; the test looks at it while it waits.
class Started {
 public:
  Started(asio::any_io_executor ex, asio::awaitable<EngineResult<void>> task) {
    asio::co_spawn(asio::make_strand(ex), std::move(task),
                   [st = state_](const std::exception_ptr& e, EngineResult<void> r) {
                     std::lock_guard lock(st->mutex);
                     st->result = e ? EngineResult<void>(std::unexpected(EngineError::io_other("threw"))) : r;
                     st->done = true;
                   });
  }
  bool done() const {
    std::lock_guard lock(state_->mutex);
    return state_->done;
  }
  EngineResult<void> result() const {
    std::lock_guard lock(state_->mutex);
    return state_->result.value_or(std::unexpected(EngineError::io_other("not done")));
  }

 private:
  struct State {
    mutable std::mutex mutex;
    bool done = false;
    std::optional<EngineResult<void>> result;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class FinalizeTest : public DriveFixture {
 protected:
  // Frozen copies of `id` left in the staging folder.
  static std::size_t frozen_copies(Engine& e, const meta::NodeId& id) {
    std::size_t n = 0;
    const std::string prefix = id.text() + ".";
    for (const auto& entry : fs::directory_iterator(EngineProbe::staging(e).dir())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(prefix) && name.find('.', prefix.size()) != std::string::npos) ++n;
    }
    return n;
  }

  std::optional<meta::Content> content(const Engine& e, const meta::NodeId& id) {
    return EngineProbe::with_meta(e, [&](const meta::MetaStore& m) -> std::optional<meta::Content> {
      auto n = m.tree().get(id);
      if (!n || !(*n)->content()) return std::nullopt;
      return *(*n)->content();
    });
  }

  std::shared_ptr<runtime::ManualClock> manual = std::make_shared<runtime::ManualClock>();
  int engines_ = 0;
};

// ---- The shared checkpoint ------------------------------------------------------------------

// The checkpointer stands still and the clock moves only when the test moves it, so each case
// sees exactly where the flusher's finalize waits and what ends the wait.
TEST_F(FinalizeTest, TheSharedCheckpointWaitsFiveHundredMillisecondsOrTwoPassesThenCheckpointsItself) {
  clock = manual;
  struct Case {
    const char* what;
    // What happens while the finalize waits; the finalize must still wait after `before_end`.
    std::function<void(Engine&)> before_end;
    std::function<void(Engine&)> end;
    bool checkpoints_itself;
  };
  const Case cases[] = {
      {"499 ms pass, then the 500th",
       [this](Engine&) { manual->advance(499ms); },
       [this](Engine&) { manual->advance(1ms); },
       true},
      {"a first pass takes the second turn, a second ends the wait",
       [](Engine& e) { EngineProbe::checkpointer_pass(e); },
       [](Engine& e) { EngineProbe::checkpointer_pass(e); },
       true},
      {"a pass that made the records durable ends the wait without a checkpoint",
       [](Engine& e) { EngineProbe::checkpointer_pass(e); },
       [](Engine& e) {
         ASSERT_TRUE(EngineProbe::with_meta(e, [](const meta::MetaStore& m) { return m.sync(); }));
         EngineProbe::checkpointer_pass(e);
       },
       false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    auto e = open_drive(/*with_sync=*/true);
    ASSERT_TRUE(e);
    ASSERT_TRUE(e->try_checkpoint());
    const auto id = staged_file(*e, "f", "shared");
    // Waits in its first turn: the record it made is one the outbox needs on the disk.
    Started f(rt.executor(), e->finalize(id, true));
    ASSERT_TRUE(wait_for([&] { return EngineProbe::checkpoint_waiters(*e) == 1 && manual->sleepers() == 1; }));
    const auto before = syncs(*e);

    tc.before_end(*e);
    ASSERT_FALSE(HasFatalFailure());
    // Still waiting: its sleeper is back (a pass puts it in its second turn) and nothing was synced.
    ASSERT_TRUE(wait_for([&] { return manual->sleepers() == 1; }));
    settle();
    EXPECT_FALSE(f.done());
    EXPECT_EQ(EngineProbe::checkpoint_waiters(*e), 1u);

    tc.end(*e);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(wait_for([&] { return f.done(); }));
    ASSERT_TRUE(f.result()) << f.result().error().text();
    EXPECT_EQ(EngineProbe::checkpoint_waiters(*e), 0u);
    EXPECT_FALSE(unsynced(*e));
    EXPECT_EQ(syncs(*e), before + 1) << (tc.checkpoints_itself ? "its own checkpoint" : "the test's sync alone");
    EXPECT_FALSE(EngineProbe::staging(*e).get(id)) << "settled and retired";
    EXPECT_EQ(content(*e, id)->state, model::WriteState::ContentDurable);
  }
}

// ---- A hashing task that ends abnormally ----------------------------------------------------

TEST_F(FinalizeTest, AHashingTaskThatThrowsIsNotedRemovesItsCopyAndHashesAgainNextTime) {
  auto e = open_drive();
  ASSERT_TRUE(e);
  const auto id = staged_file(*e, "f", "bytes to hash");
  std::atomic<int> thrown{0};
  EngineProbe::set_before_hash(*e, [&thrown] {
    if (thrown++ == 0) throw std::runtime_error("the pool gave up");
  });

  auto failed = run(e->finalize(id, false));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), EngineError{EngineError::Invalid{"hashing panicked: the pool gave up"}}.text());
  {
    auto cell = EngineProbe::staging(*e).get(id);
    ASSERT_TRUE(cell);
    std::lock_guard lock(cell->mutex);
    // Noted, so the back-off holds it back instead of a retry at once, for ever.
    EXPECT_EQ(cell->staged.failures, 1u);
    EXPECT_TRUE(cell->staged.retry_at);
    EXPECT_TRUE(cell->staged.dirty());
    EXPECT_EQ(cell->staged.upload_state, 0);
  }
  EXPECT_EQ(frozen_copies(*e, id), 0u) << "the frozen copy is removed";
  EXPECT_FALSE(content(*e, id)) << "nothing was recorded";
  EXPECT_FALSE(EngineProbe::staging(*e).finalize_gate(id)->is_locked());

  // The next attempt hashes again (nothing was remembered) and succeeds.
  ASSERT_TRUE(run(e->finalize(id, false)));
  EXPECT_EQ(thrown.load(), 2);
  EXPECT_EQ(content(*e, id)->state, model::WriteState::ContentDurable);
  EXPECT_FALSE(EngineProbe::staging(*e).get(id));
  EngineProbe::set_before_hash(*e, {});
}

// ---- A large file's change whose base cannot lend its chunks --------------------------------

constexpr std::uint32_t small_chunk = 64 << 10;

std::shared_ptr<const model::Keyring> keyring(std::vector<std::uint32_t> versions, std::uint32_t current) {
  std::vector<model::DriveKey> keys;
  for (const std::uint32_t v : versions) {
    std::array<std::uint8_t, 32> k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 11 + v);
    keys.emplace_back(v, k);
  }
  const std::string ctx = "finalize-test-drive";
  auto ring = model::Keyring::make(std::span(reinterpret_cast<const std::uint8_t*>(ctx.data()), ctx.size()), keys,
                                   current);
  EXPECT_TRUE(ring.has_value());
  return std::make_shared<const model::Keyring>(std::move(*ring));
}

TEST_F(FinalizeTest, ABaseThatCannotLendItsChunksIsCopiedInBeforeTheFreeze) {
  // Five whole chunks and a short sixth; the change writes inside chunk 2 only.
  const std::uint64_t len = 5 * small_chunk + 1000;
  const base::Bytes source = vorn::testing::random_bytes(len, 1);
  const std::uint64_t at = 2 * small_chunk + 17;
  const base::Bytes patch = vorn::testing::random_bytes(300, 2);
  base::Bytes expected = source;
  std::copy(patch.begin(), patch.end(), expected.begin() + static_cast<std::ptrdiff_t>(at));

  struct Case {
    const char* what;
    std::optional<std::uint32_t> base_key;  // the key version the base is sealed with; none: plain
    std::shared_ptr<const model::Keyring> drive;  // none: a plain drive
    std::size_t copied;                           // chunks copied in; 0: no copy-in at all
    std::optional<std::uint32_t> sealed_with;     // the new version's key
  };
  const auto v1 = keyring({1}, 1);
  const auto v12 = keyring({1, 2}, 2);
  const Case cases[] = {
      {"a plain base on a plain drive lends every chunk", std::nullopt, nullptr, 0, std::nullopt},
      {"a base under the drive's key lends every chunk", 1, v1, 0, 1},
      {"a plain base on a sealed drive lends none", std::nullopt, v1, 5, 1},
      {"a base under an older key lends none", 1, v12, 5, 2},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    vorn::testing::CapturedLog log(spdlog::level::debug);
    auto e = open_drive(false, [&](EngineConfig& c) {
      c.chunk_size = small_chunk;
      c.sparse_from_bytes = 4 * small_chunk;
      if (tc.drive) c.keys = std::make_shared<Keys>(Keys::Sealed{tc.drive});
    });
    ASSERT_TRUE(e);
    auto id = EngineProbe::with_meta_mut(*e, [](meta::MetaStore& m) { return m.create_file(meta::NodeId::ROOT, "big"); });
    ASSERT_TRUE(id);
    model::SharedCipher base_cipher = tc.base_key ? v12->opener(*tc.base_key) : nullptr;
    const auto enc = testing::encode(source, small_chunk, base_cipher);
    for (const auto& c : enc.chunks) ASSERT_TRUE(run(store()->put(c.key, c.stored)));
    ASSERT_TRUE(EngineProbe::with_meta_mut(
        *e, [&](meta::MetaStore& m) { return m.set_content(*id, enc.manifest, model::WriteState::ContentDurable); }));

    ASSERT_TRUE(run(e->write(*id, at, patch)));
    {
      auto cell = EngineProbe::staging(*e).get(*id);
      ASSERT_TRUE(cell);
      std::lock_guard lock(cell->mutex);
      ASSERT_TRUE(cell->staged.sparse) << "staged sparse";
    }
    const int puts = faults().puts.load();
    ASSERT_TRUE(run(e->flush(*id)));

    const std::string text = log.take();
    const std::string copy_in = "copying in what a save cannot take from the version it began from id=" + id->text();
    if (tc.copied == 0) {
      EXPECT_EQ(text.find(copy_in), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find(copy_in + " chunks=" + std::to_string(tc.copied)), std::string::npos) << text;
    }
    // Only the chunks the base could not lend went to the store: the written one, and the copies.
    EXPECT_EQ(faults().puts.load() - puts, static_cast<int>(1 + tc.copied));
    auto c = content(*e, *id);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->state, model::WriteState::ContentDurable);
    const auto& m = c->version.manifest;
    EXPECT_EQ(m.sealing.has_value(), tc.sealed_with.has_value());
    if (m.sealing && tc.sealed_with) {
      EXPECT_EQ(m.sealing->key_version, *tc.sealed_with);
    }
    auto bytes = run(e->read_manifest(m, 0, m.len));
    ASSERT_TRUE(bytes) << bytes.error().text();
    ASSERT_EQ(bytes->size(), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), bytes->span().begin())) << "the durable bytes differ";
  }
}

}  // namespace
}  // namespace vorn::engine
