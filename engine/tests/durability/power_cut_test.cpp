// Power cuts through the engine: staging and the local-directory store change their files through
// a file system that keeps only what a sync covered, and the metadata store reaches its database
// through kv's power-cut VFS; one cut stops both. A scripted run of writes, fsyncs and flushes is
// cut at one point; the power comes back (what was not synced lost, kept in part or torn), the
// drive is opened again, and everything the run had acknowledged must be there. The same for the
// files the local-only rules keep on this Mac, in folders made for them, once fsynced or synced.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "vorn/engine/engine.h"
#include "vorn/engine/staging/staging.h"
#include "vorn/platform/files.h"
#include "vorn/engine/testing/engine_probe.h"
#include "vorn/kv/testing/crash_harness.h"
#include "vorn/kv/testing/power_cut_vfs.h"
#include "vorn/platform/testing/power_cut_fs.h"
#include "vorn/runtime/runtime.h"
#include "vorn/storage/s3_store.h"
#include "vorn/testing/temp_dir.h"

namespace vorn::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::testing::FsLoss;
using platform::testing::PowerCutFs;

constexpr int file_count = 6;

std::string name_of(int k) { return "f" + std::to_string(k); }
std::uint64_t size_of(int k) { return static_cast<std::uint64_t>(k) * 7'001 + 3'000; }

base::Bytes bytes_of(int k) {
  base::Bytes out(static_cast<std::size_t>(size_of(k)));
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 31 + static_cast<std::size_t>(k) * 17 + 1);
  return out;
}

// One drive root with both devices that lose power.
struct Drive {
  vorn::testing::TempDir dir;
  fs::path root{dir.path()};
  std::shared_ptr<PowerCutFs> disk;
  kv::testing::PowerCutVfs vfs;

  explicit Drive(const std::string& vfs_name)
      : disk(std::make_shared<PowerCutFs>(
            std::vector<std::string>{(root / "drive" / "staging").string(), (root / "blobs").string()})),
        vfs(vfs_name) {
    fs::create_directories(root / "drive" / "staging");
    fs::create_directories(root / "blobs");
    disk->on_cut([this] { vfs.cut_now(); });
    vfs.on_cut([d = disk.get()] { d->cut_now(); });
  }

  std::shared_ptr<Engine> open(runtime::Runtime& rt) {
    auto local = storage::S3Store::local_dir(root / "blobs", rt.executor(), disk);
    if (!local) return nullptr;
    auto c = EngineConfig::make(root / "drive");
    c.trash_dir = root / "trash";
    c.cache.reset();
    // The script decides when files are finalized: the flusher waits longer than any run.
    c.flush_after = 3600s;
    c.longest_wait = 3600s;
    c.chunk_size = 16 << 10;
    EngineHost h;
    h.executor = rt.executor();
    h.blocking = &rt.blocking();
    h.fs = disk;
    h.meta_vfs = vfs.name();
    auto e = rt.block_on(Engine::open(std::move(c), *local, std::move(h)));
    return e ? *e : nullptr;
  }
};

enum class Acked : std::uint8_t { Synced, Flushed };

// The scripted run: each file made, written whole, then fsynced (even k) or flushed (odd k); what
// returned success is acknowledged. The run stops at the first failure, as an application would.
std::map<int, Acked> run_script(runtime::Runtime& rt, Engine& e) {
  std::map<int, Acked> acked;
  for (int k = 0; k < file_count; ++k) {
    auto id = e.create(meta::NodeId::ROOT, name_of(k));
    if (!id) break;
    const base::Bytes b = bytes_of(k);
    bool wrote = true;
    for (std::uint64_t at = 0; at < b.size() && wrote; at += 4096) {
      const auto n = std::min<std::uint64_t>(4096, b.size() - at);
      wrote = rt.block_on(e.write(*id, at, std::span(b).subspan(at, n))).has_value();
    }
    if (!wrote) break;
    if (k % 2 == 0) {
      if (!e.fsync(*id)) break;
      acked[k] = Acked::Synced;
    } else {
      if (!rt.block_on(e.flush(*id))) break;
      acked[k] = Acked::Flushed;
    }
  }
  return acked;
}

// What the drive holds after the power came back, checked against what the run acknowledged.
void check_reopened(runtime::Runtime& rt, Drive& d, const std::map<int, Acked>& acked) {
  auto e = d.open(rt);
  ASSERT_TRUE(e) << "the drive does not open after the cut";
  for (const auto& [k, how] : acked) {
    SCOPED_TRACE(::testing::Message() << name_of(k) << (how == Acked::Synced ? " (fsynced)" : " (flushed)"));
    auto id = e->lookup(meta::NodeId::ROOT, name_of(k));
    ASSERT_TRUE(id && *id) << "the name is lost";
    auto got = rt.block_on(e->read(**id, 0, size_of(k) + 10));
    ASSERT_TRUE(got) << got.error().text();
    const base::Bytes want = bytes_of(k);
    ASSERT_EQ(got->size(), want.size());
    EXPECT_TRUE(std::equal(want.begin(), want.end(), got->span().begin())) << "the bytes differ";
    if (how == Acked::Flushed) {
      auto content = EngineProbe::with_meta(*e, [&](const meta::MetaStore& m) -> std::optional<meta::Content> {
        const meta::Content* c = (*m.tree().get(**id))->content();
        return c ? std::optional<meta::Content>(*c) : std::nullopt;
      });
      ASSERT_TRUE(content);
      EXPECT_EQ(content->state, model::WriteState::ContentDurable);
      auto stored = rt.block_on(e->read_manifest(content->version.manifest, 0, content->version.manifest.len));
      ASSERT_TRUE(stored) << "a content-durable version's chunks are not in the store";
      EXPECT_TRUE(std::equal(want.begin(), want.end(), stored->span().begin()));
    }
  }
  // The rest is made durable; then, with no put under way, the local store holds no object that
  // is empty.
  ASSERT_TRUE(rt.block_on(e->shutdown()));
  for (const auto& entry : fs::recursive_directory_iterator(d.root / "blobs")) {
    if (!entry.is_regular_file()) continue;
    EXPECT_GT(entry.file_size(), 0u) << entry.path() << " is empty";
  }
}

struct Cut {
  bool in_store;  // the cut trips in the metadata store's VFS, else in the file system
  std::uint64_t at;
};

// A few dozen cut points spread over both devices by default, every point of each with
// VORN_CRASH_RUNS set that high (the long mode).
std::vector<Cut> cut_points(std::uint64_t fs_ops, std::uint64_t vfs_ops) {
  const auto runs = static_cast<std::uint64_t>(kv::testing::crash_runs(32));
  std::vector<Cut> out;
  for (bool in_store : {false, true}) {
    const std::uint64_t total = in_store ? vfs_ops : fs_ops;
    if (total == 0) continue;
    const std::uint64_t want = std::min(total, runs / 2);
    for (std::uint64_t i = 0; i < want; ++i) out.push_back({in_store, 1 + i * total / want});
  }
  return out;
}

// Each run's runtime is made after its drive, so it stops (and with it any task an engine left
// behind on a failed check) before the devices go.
runtime::Runtime::Options runtime_options() { return runtime::Runtime::Options{.threads = 2, .blocking_threads = 2}; }

TEST(EnginePowerCut, NothingAcknowledgedIsLostAtAnyCutOfAScriptedRun) {
  // An uncut run counts the calls each device sees.
  std::uint64_t fs_ops = 0, vfs_ops = 0;
  {
    Drive d("power-cut-count");
    runtime::Runtime rt{runtime_options()};
    auto e = d.open(rt);
    ASSERT_TRUE(e);
    d.disk->reset();
    d.vfs.reset();
    const auto acked = run_script(rt, *e);
    ASSERT_EQ(acked.size(), static_cast<std::size_t>(file_count));
    fs_ops = d.disk->ops();
    vfs_ops = d.vfs.ops();
    ASSERT_TRUE(rt.block_on(e->shutdown()));
  }
  ASSERT_GT(fs_ops, 10u);
  std::uint64_t seed = 0;
  for (const Cut& cut : cut_points(fs_ops, vfs_ops)) {
    ++seed;
    const auto loss = static_cast<FsLoss>(seed % 3);
    SCOPED_TRACE(::testing::Message() << (cut.in_store ? "store" : "files") << " cut at " << cut.at << " loss "
                                      << static_cast<int>(loss));
    Drive d("power-cut-" + std::to_string(seed));
    std::map<int, Acked> acked;
    {
      // The run's runtime goes with it: no task of the cut engine holds a file open afterwards.
      runtime::Runtime rt{runtime_options()};
      auto e = d.open(rt);
      ASSERT_TRUE(e);
      d.disk->reset();
      d.vfs.reset();
      if (cut.in_store) d.vfs.cut_after(cut.at);
      else d.disk->cut_after(cut.at);
      acked = run_script(rt, *e);
      (void)rt.block_on(e->shutdown());
    }
    d.disk->restore(loss, seed);
    d.vfs.restore(static_cast<kv::testing::Loss>(seed % 3), seed);
    runtime::Runtime rt{runtime_options()};
    check_reopened(rt, d, acked);
    if (HasFatalFailure()) return;
  }
}


// A staged file whose change the store never took goes into the Trash when its node leaves the
// tree (its bytes exist nowhere else). Whatever the cut, the bytes are whole in the staging or in
// the Trash, and once the move returned, in the Trash.
struct KeptMove {
  vorn::testing::TempDir dir;
  fs::path root{dir.path()};
  fs::path trash = root / "trash" / "kept.txt";
  std::shared_ptr<PowerCutFs> disk;
  std::unique_ptr<Staging> staging;
  const meta::NodeId node = meta::NodeId::make();

  KeptMove() {
    fs::create_directories(root / "staging");
    fs::create_directories(root / "trash");
    disk = std::make_shared<PowerCutFs>(std::vector<std::string>{(root / "staging").string(), (root / "trash").string()});
    auto o = Staging::open(root / "staging", std::make_shared<runtime::ManualClock>(), disk);
    EXPECT_TRUE(o) << (o ? "" : o.error().text());
    if (o) staging = std::move(o->staging);
  }

  // Stages the unsent change; `synced` says whether its bytes were on the disk before the move.
  void stage(const base::Bytes& bytes, bool synced) {
    auto cell = staging->create(node, Origin{meta::NodeId::ROOT, "kept.txt"});
    ASSERT_TRUE(cell);
    {
      std::lock_guard lock((*cell)->mutex);
      ASSERT_TRUE((*cell)->staged.write_at(0, bytes, 1000));
      (*cell)->staged.failures = 1;
    }
    ASSERT_TRUE(staging->promote(node, *cell));
    if (synced) disk->reset();
  }

  static std::optional<base::Bytes> read(const fs::path& p) {
    platform::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) return std::nullopt;
    base::Bytes out(1 << 20);
    auto got = platform::pread_full(fd.get(), out, 0);
    if (!got) return std::nullopt;
    out.resize(*got);
    return out;
  }
};

TEST(EnginePowerCut, AnUnsentChangeMovedIntoTheTrashSurvivesTheCut) {
  const base::Bytes want = bytes_of(3);
  std::uint64_t ops = 0;
  {
    KeptMove m;
    ASSERT_NO_FATAL_FAILURE(m.stage(want, true));
    m.disk->reset();
    ASSERT_TRUE(m.staging->remove_keeping(m.node, m.trash.string()));
    ops = m.disk->ops();
  }
  ASSERT_GT(ops, 2u);
  // Cut at every call of the move (its bytes synced beforehand), and after it returned (its bytes
  // synced or not: the move itself must put them on the disk), under each kind of loss.
  std::uint64_t seed = 0;
  for (std::uint64_t at = 1; at <= ops + 1; ++at) {
    for (const bool synced : {true, false}) {
      if (!synced && at <= ops) continue;
      for (const FsLoss loss : {FsLoss::All, FsLoss::Some, FsLoss::Torn}) {
        ++seed;
        SCOPED_TRACE(::testing::Message() << "cut at " << at << " of " << ops << (synced ? " synced" : " unsynced")
                                          << " loss " << static_cast<int>(loss));
        KeptMove m;
        ASSERT_NO_FATAL_FAILURE(m.stage(want, synced));
        if (at <= ops) m.disk->cut_after(at);
        const auto moved = m.staging->remove_keeping(m.node, m.trash.string());
        if (at > ops) {
          ASSERT_TRUE(moved) << moved.error().text();
          m.disk->cut_now();
        }
        const std::string staged = m.staging->path_of(m.node);
        m.staging.reset();
        m.disk->restore(loss, seed);
        const auto in_trash = KeptMove::read(m.trash);
        const auto in_staging = KeptMove::read(staged);
        if (moved) {
          ASSERT_TRUE(in_trash) << "the kept file is not in the Trash";
          EXPECT_EQ(*in_trash, want) << "the kept file's bytes differ";
        } else {
          EXPECT_TRUE((in_trash && *in_trash == want) || (in_staging && *in_staging == want))
              << "the unsent change is whole neither in the staging nor in the Trash";
        }
      }
    }
  }
}

// Items the local-only rules keep on this Mac live in the mirror folder, which changes the disk
// through the same file system: a run makes two local folders, one inside the other, and files in
// both, each written whole and then fsynced (even k) or made durable by a whole-volume sync (odd
// k). A cut anywhere in the run, then the power back: every acknowledged file is found by its
// path, with its bytes.
struct LocalDrive {
  vorn::testing::TempDir dir;
  fs::path root{dir.path()};
  fs::path mirror = root / "drive" / "local";
  std::shared_ptr<PowerCutFs> disk;

  LocalDrive() {
    fs::create_directories(mirror);
    disk = std::make_shared<PowerCutFs>(std::vector<std::string>{mirror.string()});
  }

  std::shared_ptr<Engine> open(runtime::Runtime& rt) {
    auto local = storage::S3Store::local_dir(root / "blobs", rt.executor());
    if (!local) return nullptr;
    auto c = EngineConfig::make(root / "drive");
    c.trash_dir = root / "trash";
    c.cache.reset();
    c.local_only = LocalOnlyConfig{.mirror_dir = mirror, .patterns = {"build/"}};
    EngineHost h;
    h.executor = rt.executor();
    h.blocking = &rt.blocking();
    h.fs = disk;
    auto e = rt.block_on(Engine::open(std::move(c), *local, std::move(h)));
    return e ? *e : nullptr;
  }
};

constexpr int local_count = 4;

// Files 0 and 1 in "build", 2 and 3 in "build/sub".
std::vector<std::string> local_path(int k) {
  if (k < 2) return {"build", name_of(k)};
  return {"build", "sub", name_of(k)};
}

std::set<int> run_local_script(runtime::Runtime& rt, Engine& e) {
  std::set<int> acked;
  auto build = e.mkdir(meta::NodeId::ROOT, "build");
  if (!build) return acked;
  auto sub = e.mkdir(*build, "sub");
  if (!sub) return acked;
  for (int k = 0; k < local_count; ++k) {
    auto id = e.create(k < 2 ? *build : *sub, name_of(k));
    if (!id) break;
    if (!e.is_local_only(*id)) ADD_FAILURE() << name_of(k) << " is not kept on this Mac";
    const base::Bytes b = bytes_of(k);
    if (!rt.block_on(e.write(*id, 0, b))) break;
    if (k % 2 == 0 ? !e.fsync(*id) : !e.sync_all()) break;
    acked.insert(k);
  }
  return acked;
}

void check_local(runtime::Runtime& rt, LocalDrive& d, const std::set<int>& acked) {
  auto e = d.open(rt);
  ASSERT_TRUE(e) << "the drive does not open after the cut";
  for (const int k : acked) {
    SCOPED_TRACE(::testing::Message() << "file " << k);
    meta::NodeId at = meta::NodeId::ROOT;
    for (const auto& name : local_path(k)) {
      auto found = e->lookup(at, name);
      ASSERT_TRUE(found && *found) << name << " is lost";
      at = **found;
    }
    auto got = rt.block_on(e->read(at, 0, size_of(k) + 10));
    ASSERT_TRUE(got) << got.error().text();
    const base::Bytes want = bytes_of(k);
    ASSERT_EQ(got->size(), want.size());
    EXPECT_TRUE(std::equal(want.begin(), want.end(), got->span().begin())) << "the bytes differ";
  }
  ASSERT_TRUE(rt.block_on(e->shutdown()));
}

TEST(EnginePowerCut, LocalOnlyFilesSyncedSurviveAnyCut) {
  std::uint64_t ops = 0;
  {
    LocalDrive d;
    runtime::Runtime rt{runtime_options()};
    auto e = d.open(rt);
    ASSERT_TRUE(e);
    d.disk->reset();
    ASSERT_EQ(run_local_script(rt, *e).size(), static_cast<std::size_t>(local_count));
    ops = d.disk->ops();
    ASSERT_TRUE(rt.block_on(e->shutdown()));
  }
  ASSERT_GT(ops, 8u) << "the mirror's changes do not reach the file system";
  // Every call of the run (the long mode), else a few dozen spread over it, and once after it.
  const auto runs = static_cast<std::uint64_t>(kv::testing::crash_runs(32));
  const std::uint64_t want = std::min(ops, runs);
  std::uint64_t seed = 100;
  for (std::uint64_t i = 0; i <= want; ++i) {
    const std::uint64_t at = i == want ? ops + 1 : 1 + i * ops / want;
    ++seed;
    const auto loss = static_cast<FsLoss>(seed % 3);
    SCOPED_TRACE(::testing::Message() << "cut at " << at << " of " << ops << " loss " << static_cast<int>(loss));
    LocalDrive d;
    std::set<int> acked;
    {
      runtime::Runtime rt{runtime_options()};
      auto e = d.open(rt);
      ASSERT_TRUE(e);
      d.disk->reset();
      if (at <= ops) d.disk->cut_after(at);
      acked = run_local_script(rt, *e);
      if (at > ops) d.disk->cut_now();
      (void)rt.block_on(e->shutdown());
    }
    d.disk->restore(loss, seed);
    runtime::Runtime rt{runtime_options()};
    check_local(rt, d, acked);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace vorn::engine
