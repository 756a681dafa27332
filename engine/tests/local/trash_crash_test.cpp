// A child moves a folder into the local Trash and puts it back, over and over, and is killed at a
// random moment. The engine opened again completes or undoes what was cut short: the folder is in
// exactly one of the two places, whole, and nothing is shown twice.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include "vorn/engine/engine.h"
#include "vorn/engine/testing/kill_rounds.h"
#include "vorn/runtime/runtime.h"

namespace vorn::engine {
namespace {

namespace fs = std::filesystem;
constexpr int file_count = 3;

// Both the number and the length depend on k, from 6 bytes for 0 to 2006 for 2, so swapped or
// shortened contents cannot pass for one another.
std::string text_of(int k) { return "file " + std::to_string(k) + std::string(static_cast<std::size_t>(k) * 1000, 'x'); }

std::shared_ptr<Engine> open_at(runtime::Runtime& rt, const fs::path& root) {
  return testing::open_crash_engine(rt, root, {.adjust = [](EngineConfig& c) { c.local_reserve = 0; }});
}

// Does not return: it loops until it is killed or a step fails. Each step has its own exit code,
// which tells where it failed, and _exit leaves at once without running destructors.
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
    // The flush is waited for before the acknowledgement, so the moves begin with three files
    // whose contents have been handed over in full.
    if (!rt.block_on(e->flush(*id))) _exit(7);
  }
  // check() expects a complete folder, which holds just for a kill that comes after this point.
  acks.ack(1);
  for (;;) {
    if (!rt.block_on(e->move_to_trash(meta::NodeId::ROOT, "box", trash::uid_dir_id(), "box"))) _exit(8);
    if (!rt.block_on(e->put_back(trash::uid_dir_id(), "box", meta::NodeId::ROOT, "box"))) _exit(9);
  }
}

// Opening the engine is what triggers the recovery; the rest looks at the outcome. It accepts
// either place, since the kill may fall on either side of a move.
void check(const fs::path& root, const kv::testing::ChildRun&) {
  runtime::Runtime rt{runtime::Runtime::Options{.threads = 2, .blocking_threads = 2}};
  auto e = open_at(rt, root);
  ASSERT_TRUE(e);
  auto in_tree = e->lookup(meta::NodeId::ROOT, "box");
  // Tests that the look-up itself worked. Whether the folder was found is a separate matter, held
  // in the optional inside the result.
  ASSERT_TRUE(in_tree);
  auto trash_entries = e->readdir(trash::uid_dir_id());
  ASSERT_TRUE(trash_entries);
  std::optional<meta::NodeId> in_trash;
  for (const auto& [name, attr] : *trash_entries) {
    EXPECT_EQ(name, "box") << "nothing else is left in the Trash";
    in_trash = attr.id;
  }
  // Comparing the two flags for inequality rejects both failures at once: the folder in neither
  // place, and the folder in both.
  ASSERT_NE(in_tree->has_value(), in_trash.has_value()) << "the folder is in exactly one place";
  const meta::NodeId box = in_tree->has_value() ? **in_tree : *in_trash;
  auto listed = e->readdir(box);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), static_cast<std::size_t>(file_count));
  for (int k = 0; k < file_count; ++k) {
    // Matching by position relies on the listing being sorted by name.
    const auto& [name, attr] = (*listed)[static_cast<std::size_t>(k)];
    EXPECT_EQ(name, "f" + std::to_string(k));
    // The limit of 1 MiB is well above the largest file, so extra bytes at the end would be seen
    // too.
    auto bytes = rt.block_on(e->read(attr.id, 0, 1 << 20));
    ASSERT_TRUE(bytes) << bytes.error().text();
    EXPECT_EQ(std::string(bytes->span().begin(), bytes->span().end()), text_of(k));
  }
  // And it still moves both ways.
  if (in_tree->has_value()) {
    // A leftover of the interrupted move could still block the next one, so the folder is sent to
    // the opposite place from where it was found.
    ASSERT_TRUE(rt.block_on(e->move_to_trash(meta::NodeId::ROOT, "box", trash::uid_dir_id(), "box")));
  } else {
    ASSERT_TRUE(rt.block_on(e->put_back(trash::uid_dir_id(), "box", meta::NodeId::ROOT, "box")));
  }
  (void)rt.block_on(e->shutdown());
}

TEST(TrashCrash, AMoveOrPutBackCutShortIsCompletedOrUndone) {
  testing::kill_and_reopen({.runs = 6, .seed = 20270101, .most_delay = std::chrono::milliseconds(150)}, child, check);
}

}  // namespace
}  // namespace vorn::engine
