// The drive through the kernel, against the volume protocol underneath it:
//   mount/stat/10k   stat of 10,000 files (100 folders of 100) through a FUSE mount whose caches
//                    are cold (mounted afresh for each iteration), compare with proto/getattr/64
//                    of the same run (the ratio is reported, not bounded);
//   mount/write/256MiB  256 MiB written in 1 MiB calls to a new file through the mount;
//   mount/read/256MiB/warm  the same file read back in 1 MiB calls once the daemon holds it
//                    (compare with the protocol's own read and write of the same run).
// Needs /dev/fuse and the right to mount (root); skips otherwise.
#include <benchmark/benchmark.h>
#include <sys/mount.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "vorn/bench/engine.h"
#include "vorn/bench/support.h"
#include "vorn/engine/engine.h"
#include "vorn/fskit/server.h"
#include "vorn/fskit_module/fuse.h"
#include "vorn/fskit_module/mount.h"
#include "vorn/fskit_module/volume.h"
#include "vorn/runtime/listener.h"
#include "vorn/runtime/runtime.h"

namespace {

namespace asio = boost::asio;
using namespace vorn;
using namespace std::chrono_literals;

// A drive of `folders` folders of `files_per_folder` empty files each, served on 127.0.0.1.
// Made by each case for itself, so that it is gone (and unmounted) before the process ends.
struct StatDrive {
  bench::Dir dir{"fskit-mount"};
  runtime::Runtime rt{runtime::Runtime::Options{.threads = 4, .blocking_threads = 2}};
  std::shared_ptr<engine::Engine> engine;
  std::shared_ptr<fskit::Daemon> daemon;
  runtime::Listener listener;
  std::vector<std::string> paths;  // relative to the mount

  StatDrive(int folders, int files_per_folder) {
    auto c = engine::EngineConfig::make(dir.path / "drive");
    c.cache.reset();
    engine = bench::open_engine(rt, std::move(c), dir.path / "blobs");
    for (int f = 0; f < folders; ++f) {
      const std::string folder_name = "Project " + std::to_string(f);
      auto folder = engine->mkdir(meta::NodeId::ROOT, folder_name);
      if (!folder) std::abort();
      for (int i = 0; i < files_per_folder; ++i) {
        const std::string name = "Report " + std::to_string(i) + ".txt";
        if (!engine->create(*folder, name)) std::abort();
        paths.push_back(folder_name + "/" + name);
      }
    }
    daemon = fskit::Daemon::make(engine, "Vorn");
    listener = *runtime::Listener::bind(rt.executor(), {asio::ip::make_address_v4("127.0.0.1"), 0});
    auto d = daemon;
    listener.start([d](std::shared_ptr<runtime::Listener::Socket> socket) { return d->connection(std::move(socket)); });
    std::filesystem::create_directories(dir.path / "mnt");
  }
  ~StatDrive() {
    rt.block_on(listener.stop_and_join());
    daemon.reset();
    (void)rt.block_on(engine->shutdown());
  }
  std::uint16_t port() const { return listener.local_endpoint().port(); }
};

// A mount served by this process on a thread of its own, unmounted when it goes.
struct InProcessMount {
  std::unique_ptr<fskit_module::Volume> volume;
  std::thread serving;
  std::filesystem::path folder;
  bool ok = false;

  InProcessMount(std::uint16_t port, const std::filesystem::path& at, const std::filesystem::path& keychain) : folder(at) {
    fskit_module::ClientOptions client;
    client.keychain_folder = keychain;
    auto v = fskit_module::Volume::open("127.0.0.1", port, client);
    if (!v) return;
    volume = std::move(*v);
    serving = std::thread([this] {
      (void)fskit_module::serve(*volume, {.mountpoint = folder, .resource = "vorn-bench"});
    });
    for (int i = 0; i < 500 && !ok; ++i) {
      ok = fskit_module::mounted_type(folder) == "fuse.vorn";
      if (!ok) std::this_thread::sleep_for(10ms);
    }
  }
  ~InProcessMount() {
    if (serving.joinable()) {
      // The kernel ends the session when the mount goes; the loop then returns.
      while (fskit_module::mounted_type(folder) == "fuse.vorn" && ::umount2(folder.c_str(), 0) != 0)
        std::this_thread::sleep_for(10ms);
      serving.join();
    }
  }
};

void BM_mount_stat(benchmark::State& state) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0 || ::geteuid() != 0) {
    state.SkipWithError("needs /dev/fuse and root");
    return;
  }
  StatDrive d(100, 100);
  const auto mnt = d.dir.path / "mnt";
  std::int64_t stats = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto m = std::make_unique<InProcessMount>(d.port(), mnt, d.dir.path / "no-keychain");
    if (!m->ok) {
      state.SkipWithError("the mount did not show");
      break;
    }
    state.ResumeTiming();
    struct stat st{};
    for (const auto& p : d.paths) {
      const std::string full = (mnt / p).string();
      if (::stat(full.c_str(), &st) != 0) std::abort();
      benchmark::DoNotOptimize(st.st_size);
    }
    stats += static_cast<std::int64_t>(d.paths.size());
    state.PauseTiming();
    m.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(stats);
}

constexpr std::size_t transfer_bytes = 256u << 20;
constexpr std::size_t call_bytes = 1u << 20;

// Writes the whole file in 1 MiB calls; false when the daemon refuses a write.
bool write_file(const std::string& path, const std::vector<char>& block) {
  const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  if (fd < 0) return false;
  bool ok = true;
  for (std::size_t at = 0; ok && at < transfer_bytes; at += call_bytes)
    ok = ::pwrite(fd, block.data(), block.size(), static_cast<off_t>(at)) == static_cast<ssize_t>(block.size());
  ::close(fd);
  return ok;
}

bool read_file(const std::string& path, std::vector<char>& block) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  std::size_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, block.data(), block.size());
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return total == transfer_bytes;
}

void BM_mount_transfer(benchmark::State& state, bool reading) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0 || ::geteuid() != 0) {
    state.SkipWithError("needs /dev/fuse and root");
    return;
  }
  StatDrive d(0, 0);
  InProcessMount m(d.port(), d.dir.path / "mnt", d.dir.path / "no-keychain");
  if (!m.ok) {
    state.SkipWithError("the mount did not show");
    return;
  }
  std::vector<char> block(call_bytes);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::string path = (d.dir.path / "mnt" / "transfer.bin").string();
  if (reading && (!write_file(path, block) || !read_file(path, block))) {
    state.SkipWithError("the daemon does not serve write and read");
    return;
  }
  for (auto _ : state) {
    const bool ok = reading ? read_file(path, block) : write_file(path, block);
    if (!ok) {
      state.SkipWithError(reading ? "a read through the mount failed" : "the daemon does not serve write");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * transfer_bytes));
}

BENCHMARK_CAPTURE(BM_mount_transfer, write, false)->Name("mount/write/256MiB")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK_CAPTURE(BM_mount_transfer, read, true)->Name("mount/read/256MiB/warm")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_mount_stat)->Name("mount/stat/10k")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
