// A child process stages files, writes, truncates, syncs and parks them, and is killed at a random
// moment; reopening the staging folder must give back every finished change and note, and leave
// no leftover. SIGKILL keeps the page cache, so a change that returned is there even unsynced:
// what this catches is torn bookkeeping (a record lost, a fill file promoted half-made, a note
// that disagrees with its file).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <thread>

#include "vorn/kv/testing/crash_harness.h"
#include "vorn/engine/staging/staging.h"
#include "vorn/testing/temp_dir.h"

namespace vorn::engine {
namespace {

namespace fs = std::filesystem;
constexpr int node_count = 3;

meta::NodeId node_id(int k) {
  meta::NodeId id;
  id.uuid.bytes[0] = 0x10;
  id.uuid.bytes[15] = static_cast<std::uint8_t>(k + 1);
  return id;
}

// What step j does, and the model of every node's content and parked reason after it.
struct Model {
  std::array<std::string, node_count> content;
  std::array<std::optional<std::string>, node_count> parked;
  std::array<bool, node_count> staged{};

  void step(std::uint64_t j) {
    const int k = static_cast<int>(j % node_count);
    if (!staged[k]) {
      staged[k] = true;
      return;  // the first step of a node creates and promotes its staging
    }
    switch (j % 4) {
      case 0: {
        const std::size_t at = (j * 7) % 1000;
        const std::string bytes(1 + j % 50, static_cast<char>('a' + j % 26));
        if (content[k].size() < at + bytes.size()) content[k].resize(at + bytes.size(), '\0');
        content[k].replace(at, bytes.size(), bytes);
        break;
      }
      case 1:
        content[k].resize((j * 13) % 1500, '\0');
        break;
      case 2:
        break;  // sync_data
      default:
        parked[k] = "step " + std::to_string(j);
    }
  }
};

// Reports 0 on starting, then j + 1 after each step j.
[[noreturn]] void child(const fs::path& dir, kv::testing::Acks& acks) {
  acks.ack(0);
  auto clock = std::make_shared<runtime::ManualClock>();
  auto opened = Staging::open(dir, clock);
  if (!opened) _exit(2);
  Staging& st = *opened->staging;
  std::array<SharedStaged, node_count> cells;
  for (std::uint64_t j = 0;; ++j) {
    const int k = static_cast<int>(j % node_count);
    const meta::NodeId id = node_id(k);
    if (!cells[k]) {
      auto c = st.create(id, Origin{meta::NodeId::ROOT, "file " + std::to_string(k)});
      if (!c) _exit(3);
      auto p = st.promote(id, *c);
      if (!p) _exit(4);
      cells[k] = *p;
    } else {
      std::lock_guard lock(cells[k]->mutex);
      Staged& s = cells[k]->staged;
      bool ok = true;
      switch (j % 4) {
        case 0: {
          const std::string bytes(1 + j % 50, static_cast<char>('a' + j % 26));
          ok = s.write_at((j * 7) % 1000, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                          j).has_value();
          break;
        }
        case 1:
          ok = s.truncate((j * 13) % 1500, j).has_value();
          break;
        case 2:
          ok = s.sync_data().has_value();
          break;
        default:
          s.parked = Parked{"step " + std::to_string(j), j, false};
          st.persist_parked(id, s.parked);
      }
      if (!ok) _exit(5);
    }
    acks.ack(j + 1);
  }
}

std::string read_all(const std::string& path) {
  std::string out;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

TEST(StagingCrash, AKilledWriterLosesNoFinishedChange) {
  const int runs = kv::testing::crash_runs(24);
  std::mt19937 rng(20261231);
  for (int run = 0; run < runs; ++run) {
    vorn::testing::TempDir root;
    const fs::path dir = fs::path(root.path()) / "staging";
    // Killed a random moment after it started.
    const auto delay = std::chrono::microseconds(std::uniform_int_distribution<int>(2000, 40000)(rng));
    const auto child_run = kv::testing::run_and_kill([&](kv::testing::Acks& a) { child(dir, a); }, 1, delay);
    ASSERT_TRUE(child_run.killed) << "the writer failed on its own with " << child_run.exit_status << " "
                                  << child_run.failure;
    std::uint64_t last = 0;
    bool any = false;
    for (const auto& a : child_run.acks) {
      if (a.n == 0) continue;
      last = a.n - 1;
      any = true;
    }

    // The change in progress may have finished without its report: either state is right.
    Model done, next;
    if (any)
      for (std::uint64_t i = 0; i <= last; ++i) done.step(i);
    next = done;
    next.step(any ? last + 1 : 0);

    auto clock = std::make_shared<runtime::ManualClock>();
    auto opened = Staging::open(dir, clock);
    ASSERT_TRUE(opened) << opened.error().text();
    for (const auto& e : fs::directory_iterator(dir))
      EXPECT_EQ(e.path().filename().string().find('.'), std::string::npos) << "leftover " << e.path();
    for (int k = 0; k < node_count; ++k) {
      const auto cell = opened->staging->get(node_id(k));
      if (!done.staged[k]) continue;  // not even promoted when the report stopped
      ASSERT_TRUE(cell) << "run " << run << ": node " << k << " lost";
      const std::string on_disk = read_all(opened->staging->path_of(node_id(k)));
      EXPECT_TRUE(on_disk == done.content[k] || on_disk == next.content[k]) << "run " << run << " node " << k;
      EXPECT_EQ(cell->staged.size, on_disk.size());
      EXPECT_EQ(cell->staged.origin, (Origin{meta::NodeId::ROOT, "file " + std::to_string(k)}));
      const auto reason = cell->staged.parked ? std::optional(cell->staged.parked->reason) : std::nullopt;
      EXPECT_TRUE(reason == done.parked[k] || reason == next.parked[k]) << "run " << run << " node " << k;
    }
  }
}

}  // namespace
}  // namespace vorn::engine
