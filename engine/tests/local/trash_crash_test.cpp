// A child moves a folder into the local Trash and puts it back, over and over, and is killed at a
// random moment. The engine opened again completes or undoes what was cut short: the folder is in
// exactly one of the two places, whole, and nothing is shown twice.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "vorn/engine/engine.h"
#include "vorn/kv/testing/crash_harness.h"
#include "vorn/runtime/runtime.h"
#include "vorn/storage/s3_store.h"
#include "vorn/testing/temp_dir.h"

namespace vorn::engine {
namespace {

namespace fs = std::filesystem;
constexpr int file_count = 3;

std::string text_of(int k) { return "file " + std::to_string(k) + std::string(static_cast<std::size_t>(k) * 1000, 'x'); }

std::shared_ptr<Engine> open_at(runtime::Runtime& rt, const fs::path& root) {
  auto c = EngineConfig::make(root / "drive");
  c.trash_dir = root / "trash";
  c.cache.reset();
  c.local_reserve = 0;
  auto store = storage::S3Store::local_dir(root / "blobs", rt.executor());
  if (!store) return nullptr;
  EngineHost h;
  h.executor = rt.executor();
  h.blocking = &rt.blocking();
  auto e = rt.block_on(Engine::open(c, *store, std::move(h)));
  return e ? *e : nullptr;
}

[[noreturn]] void child(const fs::path& root, kv::testing::Acks& acks) {
  runtime::Runtime rt{runtime::Runtime::Options{.threads = 2, .blocking_threads = 2}};
  auto e = open_at(rt, root);
  if (!e) _exit(2);
  if (!e->mkdir(trashes_id(), trash::uid_name())) _exit(3);
  auto box = e->mkdir(meta::NodeId::ROOT, "box");
  if (!box) _exit(4);
  for (int k = 0; k < file_count; ++k) {
    auto id = e->create(*box, "f" + std::to_string(k));
    if (!id) _exit(5);
    const std::string t = text_of(k);
    auto span = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(t.data()), t.size());
    if (!rt.block_on(e->write(*id, 0, span))) _exit(6);
    if (!rt.block_on(e->flush(*id))) _exit(7);
  }
  acks.ack(1);
  for (;;) {
    if (!rt.block_on(e->move_to_trash(meta::NodeId::ROOT, "box", trash::uid_dir_id(), "box"))) _exit(8);
    if (!rt.block_on(e->put_back(trash::uid_dir_id(), "box", meta::NodeId::ROOT, "box"))) _exit(9);
  }
}

TEST(TrashCrash, AMoveOrPutBackCutShortIsCompletedOrUndone) {
  const int runs = kv::testing::crash_runs(6);
  std::mt19937 rng(20270101);
  for (int run = 0; run < runs; ++run) {
    SCOPED_TRACE(::testing::Message() << "run " << run);
    vorn::testing::TempDir dir;
    const fs::path root(dir.path());
    const auto delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 150)(rng));
    const auto child_run = kv::testing::run_and_kill([&](kv::testing::Acks& a) { child(root, a); }, 1, delay);
    ASSERT_TRUE(child_run.killed && child_run.acks.size() == 1)
        << "the child failed on its own with " << child_run.exit_status << " " << child_run.failure;

    runtime::Runtime rt{runtime::Runtime::Options{.threads = 2, .blocking_threads = 2}};
    auto e = open_at(rt, root);
    ASSERT_TRUE(e);
    auto in_tree = e->lookup(meta::NodeId::ROOT, "box");
    ASSERT_TRUE(in_tree);
    auto trash_entries = e->readdir(trash::uid_dir_id());
    ASSERT_TRUE(trash_entries);
    std::optional<meta::NodeId> in_trash;
    for (const auto& [name, attr] : *trash_entries) {
      EXPECT_EQ(name, "box") << "nothing else is left in the Trash";
      in_trash = attr.id;
    }
    ASSERT_NE(in_tree->has_value(), in_trash.has_value()) << "the folder is in exactly one place";
    const meta::NodeId box = in_tree->has_value() ? **in_tree : *in_trash;
    auto listed = e->readdir(box);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), static_cast<std::size_t>(file_count));
    for (int k = 0; k < file_count; ++k) {
      const auto& [name, attr] = (*listed)[static_cast<std::size_t>(k)];
      EXPECT_EQ(name, "f" + std::to_string(k));
      auto bytes = rt.block_on(e->read(attr.id, 0, 1 << 20));
      ASSERT_TRUE(bytes) << bytes.error().text();
      EXPECT_EQ(std::string(bytes->span().begin(), bytes->span().end()), text_of(k));
    }
    // And it still moves both ways.
    if (in_tree->has_value()) {
      ASSERT_TRUE(rt.block_on(e->move_to_trash(meta::NodeId::ROOT, "box", trash::uid_dir_id(), "box")));
    } else {
      ASSERT_TRUE(rt.block_on(e->put_back(trash::uid_dir_id(), "box", meta::NodeId::ROOT, "box")));
    }
    (void)rt.block_on(e->shutdown());
  }
}

}  // namespace
}  // namespace vorn::engine
