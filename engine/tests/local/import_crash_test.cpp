// A child makes a file inside the local Trash, puts it back into the drive (its bytes come in
// through the import journal), removes it again and starts over, and is killed at a random
// moment, often between the import's entry and its end. The engine opened again finishes or
// undoes what was cut short: the file is whole in at most one place, never half copied into the
// drive, and no import is left pending.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "vorn/engine/engine.h"
#include "vorn/engine/testing/engine_probe.h"
#include "vorn/engine/testing/kill_rounds.h"
#include "vorn/runtime/runtime.h"

namespace vorn::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
constexpr std::uint64_t file_len = 3'000'001;  // three pieces of the import's copy and a byte

base::Bytes content() {
  base::Bytes out(file_len);
  for (std::uint64_t i = 0; i < file_len; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 13 + (i >> 12));
  return out;
}

const testing::CrashEngine setup{.adjust = [](EngineConfig& c) {
  c.local_reserve = 0;
  c.paused = true;  // the put-back file stays staged: the check reads its staged bytes
}};

[[noreturn]] void child(const fs::path& root, kv::testing::Acks& acks) {
  runtime::Runtime rt{runtime::Runtime::Options{.threads = 2, .blocking_threads = 2}};
  auto e = testing::open_crash_engine(rt, root, setup);
  if (!e) _exit(2);
  if (!e->mkdir(trashes_id(), trash::uid_name())) _exit(3);
  const base::Bytes bytes = content();
  for (std::uint64_t round = 0;; ++round) {
    auto made = e->create(trash::uid_dir_id(), "made");
    if (!made) _exit(4);
    if (!rt.block_on(e->write(*made, 0, bytes))) _exit(5);
    if (round == 0) acks.ack(1);  // the kill may come from here on
    if (!rt.block_on(e->put_back(trash::uid_dir_id(), "made", meta::NodeId::ROOT, "made"))) _exit(6);
    if (!e->unlink(meta::NodeId::ROOT, "made")) _exit(7);
  }
}

void check(const fs::path& root, const kv::testing::ChildRun&) {
  runtime::Runtime rt{runtime::Runtime::Options{.threads = 2, .blocking_threads = 2}};
  auto e = testing::open_crash_engine(rt, root, setup);
  ASSERT_TRUE(e) << "the engine does not open again";
  // The importer runs at start when something was pending: it finishes or drops every entry.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!EngineProbe::imports_done(*e) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(EngineProbe::imports_done(*e)) << "an import is left in the journal";

  const base::Bytes want = content();
  auto read_all = [&](const meta::NodeId& id) -> std::optional<base::Bytes> {
    auto bytes = rt.block_on(e->read(id, 0, file_len + 10));
    if (!bytes) return std::nullopt;
    return base::Bytes(bytes->span().begin(), bytes->span().end());
  };
  auto in_tree = e->lookup(meta::NodeId::ROOT, "made");
  ASSERT_TRUE(in_tree);
  auto in_trash = e->lookup(trash::uid_dir_id(), "made");
  ASSERT_TRUE(in_trash);
  EXPECT_FALSE(in_tree->has_value() && in_trash->has_value()) << "the file shows in both places";
  if (in_tree->has_value()) {
    auto b = read_all(**in_tree);
    ASSERT_TRUE(b);
    // A file put back is whole; one the child had made again in the Trash may still be empty
    // there, but never a part of the bytes in the drive.
    EXPECT_TRUE(*b == want) << "the drive holds " << b->size() << " bytes of " << file_len;
  }
  if (in_trash->has_value()) {
    auto b = read_all(**in_trash);
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->empty() || b->size() <= file_len) << "the Trash holds " << b->size() << " bytes";
  }
  // Nothing else appeared in the Trash.
  auto listed = e->readdir(trash::uid_dir_id());
  ASSERT_TRUE(listed);
  for (const auto& [name, attr] : *listed) EXPECT_EQ(name, "made");
  (void)rt.block_on(e->shutdown());
}

TEST(ImportCrash, APutBackOfAFileMadeInTheTrashCutShortIsFinishedOrUndone) {
  testing::kill_and_reopen({.runs = 6, .seed = 20270103, .most_delay = 120ms}, child, check);
}

}  // namespace
}  // namespace vorn::engine
