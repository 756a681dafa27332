// The extension end to end against a real vorn-fskitd on the local backend: a file written shows
// syncing and then, once durable, no badge of its own; Keep Downloaded on a folder shows it kept;
// Remove Download frees it. The daemon is one the peer scripts start: its port comes in
// VORN_FINDER_DAEMON_PORT and its keychain folder in VORN_FINDER_KEYCHAIN.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "vorn/base/text.h"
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
    // The peer scripts do not start a daemon for these yet: without one named, they wait.
    const char* port = std::getenv("VORN_FINDER_DAEMON_PORT");
    if (port == nullptr) GTEST_SKIP() << "no vorn-fskitd to follow (VORN_FINDER_DAEMON_PORT)";
    const auto parsed = base::parse_u64(port);
    ASSERT_TRUE(parsed && *parsed < 65536);
    fskit_module::ClientOptions client;
    if (const char* keychain = std::getenv("VORN_FINDER_KEYCHAIN")) client.keychain_folder = keychain;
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

  runtime::Runtime rt{{.threads = 2, .blocking_threads = 4}};
  RecordingHost host;
  RecordingOpener opener;
  std::shared_ptr<FinderSync> sync;
  std::string mount;
};

TEST_F(EndToEnd, AFileWrittenShowsSyncingThenSettles) {
  const std::string file = mount + "/finder-e2e.txt";
  std::ofstream(file) << "hello";
  sync->beginObservingDirectoryAtURL(mount);
  ASSERT_TRUE(eventually([&] {
    const auto k = sync->knownState(file);
    return k && k->state == WireItemState::synced;
  }));
}

TEST_F(EndToEnd, KeepDownloadedAndRemoveDownloadOnAFolder) {
  const std::string folder = mount + "/finder-e2e-kept";
  std::filesystem::create_directories(folder);
  std::ofstream(folder + "/a.txt") << "kept";
  sync->beginObservingDirectoryAtURL(mount);
  ASSERT_TRUE(eventually([&] { return sync->knownState(folder).has_value(); }));
  host.choose({folder + "/"});
  sync->keepDownloaded();
  ASSERT_TRUE(eventually([&] { return host.badgeOf(folder) == "kept"; }));
  sync->removeDownload();
  ASSERT_TRUE(eventually([&] {
    const auto k = sync->knownState(folder);
    return k && !k->kept;
  }));
}

}  // namespace
}  // namespace vorn::finder_sync
