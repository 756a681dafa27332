// Staging against the bare system calls it is made of, in the same folder of the same file system:
// writes of 1 MiB with a data sync every 64 MiB, and opening a folder of 10,000 staged files with
// their notes.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "vorn/bench/support.h"
#include "vorn/engine/staging/staging.h"

namespace {

namespace fs = std::filesystem;
using namespace vorn;
// Pairs each staging operation with a hand-written loop of system calls. The two write cases
// follow the same offsets, payload and sync schedule, each in a file of its own. The two open
// cases share one prepared folder, built once on first use, and both must leave its files in place
// for the next pass.
constexpr std::size_t mib = 1 << 20;
constexpr std::size_t sync_every = 64 * mib;
constexpr std::size_t file_cap = 256 * mib;  // writes wrap within this, so the disk is not filled

using vorn::bench::Dir;

const std::vector<std::uint8_t>& payload() {
  static const std::vector<std::uint8_t> p(mib, 0x5a);
  return p;
}

void staged_write(benchmark::State& state) {
  Dir d;
  auto opened = engine::Staging::open(d.path / "staging", std::make_shared<runtime::RealClock>());
  if (!opened) std::abort();
  const auto node = meta::NodeId::make();
  auto cell = opened->staging->create(node, std::nullopt);
  if (!cell) std::abort();
  engine::Staged& s = (*cell)->staged;
  std::uint64_t at = 0, since_sync = 0;
  for (auto _ : state) {
    std::lock_guard lock((*cell)->mutex);
    // The cap is a whole number of pieces, so no write crosses it: the 257th write has at = 256
    // MiB and lands at offset 0 again. The cell's mutex is taken anew for each write, so its cost
    // is part of the measurement.
    if (!s.write_at(at % file_cap, payload(), 1)) std::abort();
    at += mib;
    since_sync += mib;
    // The 64th write brings the count to 64 MiB and pays for the sync, then counting starts over.
    if (since_sync >= sync_every) {
      if (!s.sync_data()) std::abort();
      since_sync = 0;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * mib));
}

void raw_pwrite(benchmark::State& state) {
  Dir d;
  const std::string path = (d.path / "raw").string();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
  std::uint64_t at = 0, since_sync = 0;
  for (auto _ : state) {
    // A short write aborts too, since the throughput below counts a full 1 MiB per iteration.
    if (::pwrite(fd, payload().data(), mib, static_cast<off_t>(at % file_cap)) != static_cast<ssize_t>(mib))
      std::abort();
    at += mib;
    since_sync += mib;
    if (since_sync >= sync_every) {
      ::fdatasync(fd);
      since_sync = 0;
    }
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * mib));
}

// 10,000 staged files, each with an origin and a base note.
struct Folder {
  Dir d;
  // Initialized from `d`, so it has to stay declared after it.
  fs::path dir = d.path / "staging";
  Folder() {
    fs::create_directories(dir);
    for (int i = 0; i < 10000; ++i) {
      // Each file is named by a fresh node id. A repeated name would reopen the same file and
      // leave fewer than the 10,000 that `staging_open` insists on.
      const std::string p = (dir / meta::NodeId::make().text()).string();
      const int fd = ::open(p.c_str(), O_RDWR | O_CREAT, 0600);
      (void)::write(fd, "x", 1);
      const std::string origin = meta::NodeId::make().text() + "\tname " + std::to_string(i);
      ::fsetxattr(fd, "user.user.vorn.origin", origin.data(), origin.size(), 0);
      ::fsetxattr(fd, "user.user.vorn.base", "unknown", 7, 0);
      ::close(fd);
    }
  }
};
Folder& folder() {
  static Folder f;
  return f;
}

void staging_open(benchmark::State& state) {
  // Fetched before the loop, so creating the files is never timed.
  auto& f = folder();
  for (auto _ : state) {
    auto opened = engine::Staging::open(f.dir, std::make_shared<runtime::RealClock>());
    // Checking the count makes sure that a pass which skipped files is not reported as a fast one.
    if (!opened || opened->found.size() != 10000) std::abort();
    benchmark::DoNotOptimize(opened);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 10000));
}

// What open cannot do without: list the folder, open each file, read its status and its notes.
void raw_open(benchmark::State& state) {
  auto& f = folder();
  char buf[512];
  for (auto _ : state) {
    // Descriptors are kept until the listing ends, so the process needs a limit above 10,000 open
    // files.
    std::vector<int> fds;
    DIR* d = ::opendir(f.dir.c_str());
    while (const dirent* e = ::readdir(d)) {
      // Skips `.` and `..`, which readdir also returns.
      if (e->d_name[0] == '.') continue;
      const std::string p = (f.dir / e->d_name).string();
      const int fd = ::open(p.c_str(), O_RDWR);
      struct stat st {};
      ::fstat(fd, &st);
      // `Folder` sets only the origin and base notes, so the other two lookups measure asking for
      // an attribute that is absent.
      for (const char* attr : {"user.user.vorn.origin", "user.user.vorn.parked", "user.user.vorn.base",
                               "user.user.vorn.sparse"})
        benchmark::DoNotOptimize(::lgetxattr(p.c_str(), attr, buf, sizeof buf));
      fds.push_back(fd);
    }
    ::closedir(d);
    for (int fd : fds) ::close(fd);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 10000));
}

// Only one write in 64 carries a sync, so a very short run could miss that cost; a full second
// gives it time to average in.
BENCHMARK(staged_write)->Name("staged/write/1MiB")->MinTime(1.0);
BENCHMARK(raw_pwrite)->Name("limit/pwrite_fdatasync/1MiB")->MinTime(1.0);
BENCHMARK(staging_open)->Name("staging/open/10k")->Unit(benchmark::kMillisecond);
BENCHMARK(raw_open)->Name("limit/readdir_open_getxattr/10k")->Unit(benchmark::kMillisecond);

}  // namespace
