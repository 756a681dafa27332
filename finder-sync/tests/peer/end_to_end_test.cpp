// The extension end to end against a real vorn-fskitd on the local backend: a file written shows
// syncing first and then, once durable, no badge of its own; Keep Downloaded on a folder shows it
// kept once its chunks are on disk; Remove Download frees them. The daemon is the one the peer
// scripts start (its volume mounted through vornfs, files flushed 8 s after their last write, so
// "syncing" outlasts the calm filter's hold): its port comes in VORN_FINDER_DAEMON_PORT and its
// keychain folder in VORN_FINDER_KEYCHAIN.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "vorn/base/text.h"
#include "vorn/finder_sync/badge.h"
#include "vorn/finder_sync/finder_sync.h"
#include "vorn/finder_sync/testing/wait.h"
#include "vorn/testing/peer.h"

namespace vorn::finder_sync {
namespace {

using testing::eventually;

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string_view(VORN_FSKITD).empty()) {
      GTEST_SKIP() << "vorn-fskitd is not built in this tree yet: the end-to-end tests need the daemon's program";
    }
    const char* port = std::getenv("VORN_FINDER_DAEMON_PORT");
    VORN_NEED_PEER(port != nullptr, "no vorn-fskitd to follow (VORN_FINDER_DAEMON_PORT)");
    const auto parsed = base::parse_u64(port);
    ASSERT_TRUE(parsed && *parsed < 65536);
    fskit_module::ClientOptions client;
    if (const char* keychain = std::getenv("VORN_FINDER_KEYCHAIN")) client.keychain_folder = keychain;
    // The feed learns the daemon's mount point from stats; a daemon that does not serve it yet
    // cannot be followed (the tests run once it does).
    {
      auto probe = fskit_module::DaemonClient::connect("127.0.0.1", static_cast<std::uint16_t>(*parsed), client);
      ASSERT_TRUE(probe.has_value()) << probe.error().text();
      ASSERT_TRUE((*probe)->authenticate().has_value()) << "the daemon's channel key is not the keychain's";
      auto stats = (*probe)->call("stats");
      if (!stats && stats.error().remote() != nullptr && stats.error().remote()->errno_name == "ENOTSUP")
        GTEST_SKIP() << "the daemon does not serve stats yet: " << stats.error().text();
      ASSERT_TRUE(stats.has_value()) << stats.error().text();
    }
    sync = FinderSync::make(FinderSync::Options{.host = &host,
                                                .opener = &opener,
                                                .ports = {static_cast<std::uint16_t>(*parsed)},
                                                .client = client,
                                                .clock = runtime::real_clock(),
                                                .runtime = &rt});
    ASSERT_TRUE(eventually([&] { return !host.directories().empty(); })) << "the daemon reports no mount point";
    mount = *host.directories().begin();
  }
  void TearDown() override {
    sync.reset();
    rt.stop();
  }

  // A name of this run's own: the peers' daemon serves every run until it is stopped.
  static std::string fresh(std::string_view stem) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    return fmt::format("{}-{}-{}", stem, ::getpid(), now);
  }

  static std::string describe(const std::optional<Known>& k) {
    if (!k) return "unknown";
    const auto badge = badgeForKnown(*k);
    return fmt::format("state {} pin {} status {} badge {}", static_cast<int>(k->state), static_cast<int>(k->pin),
                       k->status ? static_cast<int>(*k->status) : -1, badge ? rawValue(*badge) : "none");
  }

  bool showed(const std::string& url, std::string_view badge) const {
    const auto history = host.badgeHistory();
    return std::any_of(history.begin(), history.end(),
                       [&](const auto& entry) { return entry.first == badge && entry.second == url; });
  }

  runtime::Runtime rt{{.threads = 2, .blocking_threads = 4}};
  RecordingHost host;
  RecordingOpener opener;
  std::shared_ptr<FinderSync> sync;
  std::string mount;
};

TEST_F(EndToEnd, AFileWrittenShowsSyncingFirstThenSettles) {
  const std::string file = mount + "/" + fresh("finder-e2e") + ".txt";
  // Held open while it is looked at: closing a written file asks the daemon to make it durable at
  // once, sooner than the calm filter lets "syncing" through, so an open file is what stays
  // syncing for the daemon's 8 s.
  const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << "cannot create " << file << ": " << std::strerror(errno);
  ASSERT_EQ(::write(fd, "hello", 5), 5);
  sync->beginObservingDirectoryAtURL(mount);
  // Staged and not yet durable: the feed knows it as syncing, and so does Finder once the calm
  // filter lets the badge through.
  const bool known_syncing = eventually([&] {
    const auto k = sync->knownState(file);
    return k && badgeForKnown(*k) == Badge::syncing;
  });
  const bool shown_syncing = known_syncing && eventually([&] { return host.badgeOf(file) == "syncing"; });
  ASSERT_EQ(::close(fd), 0);
  ASSERT_TRUE(known_syncing) << "the new file never showed as syncing";
  ASSERT_TRUE(shown_syncing) << "Finder was never shown the file syncing";
  // Durable: the file is in the drive and shows no badge image of its own (its bytes are still on
  // this Mac, which Finder is not shown).
  ASSERT_TRUE(eventually([&] {
    const auto k = sync->knownState(file);
    if (!k || k->state != WireItemState::synced) return false;
    const auto badge = badgeForKnown(*k);
    return !badge || !hasBadgeImage(*badge);
  })) << "the file never settled: " << describe(sync->knownState(file));
  ASSERT_TRUE(eventually([&] { return host.badgeOf(file) == ""; }));
  EXPECT_TRUE(showed(file, "syncing"));
}

TEST_F(EndToEnd, KeepDownloadedAndRemoveDownloadOnAFolder) {
  const std::string folder = mount + "/" + fresh("finder-e2e-kept");
  const std::string file = folder + "/a.txt";
  std::filesystem::create_directories(folder);
  std::ofstream(file) << "kept";
  sync->beginObservingDirectoryAtURL(mount);
  sync->beginObservingDirectoryAtURL(folder);
  ASSERT_TRUE(eventually([&] { return sync->knownState(folder).has_value() && sync->knownState(file).has_value(); }));
  host.choose({folder + "/"});
  sync->keepDownloaded();
  // Kept once its chunks are on disk: the daemon says so of the file, and the folder shows it.
  ASSERT_TRUE(eventually([&] {
    const auto k = sync->knownState(file);
    return k && k->kept && badgeForKnown(*k) == Badge::kept;
  })) << "the kept folder's file never showed its chunks on disk";
  ASSERT_TRUE(eventually([&] { return host.badgeOf(folder) == "kept"; }));
  sync->removeDownload();
  ASSERT_TRUE(eventually([&] {
    const auto k = sync->knownState(folder);
    return k && !k->kept && k->pin == WirePinState::none;
  }));
  ASSERT_TRUE(eventually([&] {
    const auto k = sync->knownState(file);
    return k && !k->kept && badgeForKnown(*k) != Badge::kept;
  })) << "Remove Download left the file kept";
}

}  // namespace
}  // namespace vorn::finder_sync
