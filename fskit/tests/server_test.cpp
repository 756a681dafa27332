// Item ids, the default port, the mount state and paths under the mount.
#include "vorn/fskit/server.h"

#include <gtest/gtest.h>

#include <thread>

#include "vorn/testing/temp_dir.h"

namespace vorn::fskit {
namespace {

TEST(Ids, RootNewIdsAndUnknownIds) {
  Ids ids;
  EXPECT_EQ(ids.id(meta::NodeId::ROOT), 2u);
  // 3 is still unknown here because no node besides the root has been registered, and looking up a
  // number does not register one.
  for (std::uint64_t unknown : {0ull, 1ull, 3ull, 999ull}) {
    auto r = ids.node(unknown);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, Errno::Stale);
    EXPECT_EQ(r.error().message, "unknown item " + std::to_string(unknown));
  }
  const auto a = meta::NodeId::make();
  const auto b = meta::NodeId::make();
  // Numbers are given out from 3 in the order nodes are first asked for; asking again returns the
  // same one.
  EXPECT_EQ(ids.id(a), 3u);
  EXPECT_EQ(ids.id(b), 4u);
  EXPECT_EQ(ids.id(a), 3u);
  EXPECT_EQ(ids.node(4).value(), b);
}

TEST(Ids, TwoTasksRegisteringOneNodeGetOneId) {
  Ids ids;
  const auto n = meta::NodeId::make();
  // Each thread writes only its own element, so the results need no lock.
  std::vector<std::uint64_t> got(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = ids.id(n); });
  for (auto& t : threads) t.join();
  for (auto g : got) EXPECT_EQ(g, 3u);
  // The next node gets 4, so the seven other calls used up no numbers.
  EXPECT_EQ(ids.id(meta::NodeId::make()), 4u);
}

TEST(AppPort, UnsignedWrappingArithmetic) {
  // The ports fit 11150 + (uid - 501) mod 1000 in unsigned 32-bit arithmetic. 1501 gives 1000 mod
  // 1000 = 0 and shares 11150 with 501. Uid 0 wraps to 4294966795, whose remainder 795 gives
  // 11945.
  const std::vector<std::pair<std::uint32_t, std::uint16_t>> cases = {
      {501, 11150}, {502, 11151}, {1500, 12149}, {1501, 11150}, {0, 11945}, {500, 11445}};
  for (auto [uid, port] : cases) EXPECT_EQ(app_port(uid), port) << uid;
}

TEST(Mounts, UnderMount) {
  // The mountpoint itself gives an empty path, anything outside it nullopt. Drive2 starts with the
  // same letters but is another folder, so whole path components must match.
  const std::vector<std::tuple<std::string, std::optional<std::string>>> cases = {
      {"/Volumes/Drive", ""},
      {"/Volumes/Drive/a", "a"},
      {"/Volumes/Drive//a/b", "a/b"},
      {"/Volumes/Drive2/a", std::nullopt},
      {"/Volumes", std::nullopt},
      {"relative/path", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(server::under_mount("/Volumes/Drive", text), want) << text;

  // A mountpoint named through a link to its folder is found under the folder's real path.
  vorn::testing::TempDir dir;
  const std::filesystem::path real = std::filesystem::path(dir.path()) / "real";
  std::filesystem::create_directory(real);
  std::filesystem::create_directory_symlink(real, std::filesystem::path(dir.path()) / "link");
  // `Drive` is never created, so resolving the link has to work although the last component does
  // not exist.
  const std::string mp = (std::filesystem::path(dir.path()) / "link" / "Drive").string();
  // The temporary folder may itself lie behind a link, so the expected path is made canonical too.
  const auto canonical_real = std::filesystem::canonical(real);
  EXPECT_EQ(server::under_mount(mp, (canonical_real / "Drive" / "x").string()), "x");
  EXPECT_EQ(server::under_mount(mp, mp + "/y"), "y");
}

TEST(Daemon, MountStateAndHello) {
  auto d = Daemon::make(nullptr, "Vorn");
  EXPECT_EQ(d->hello().drive, "");
  d->serve_drive("first");
  // The first drive named stays; a later call changes nothing.
  d->serve_drive("second");
  const auto h = d->hello();
  EXPECT_EQ(h.drive, "first");
  EXPECT_EQ(h.root, 2u);
  EXPECT_EQ(h.version, 1u);
  EXPECT_EQ(h.volume, "Vorn");
  EXPECT_EQ(d->adapter(), "fskit");
  EXPECT_TRUE(d->mount_wanted());
  EXPECT_EQ(d->mountpoint(), std::nullopt);
  d->set_mount_state({.mountpoint = "/Volumes/Vorn", .error = "mount refused", .mounted = false});
  // The state holds a mountpoint, but mountpoint() gives it out only while the volume is mounted.
  EXPECT_EQ(d->mountpoint(), std::nullopt);
  d->set_mount_state({.mountpoint = "/Volumes/Vorn", .mounted = true});
  EXPECT_EQ(d->mountpoint(), "/Volumes/Vorn");
  d->set_mount_wanted(false);
  EXPECT_FALSE(d->mount_wanted());
  d->set_adapter("smb");
  EXPECT_EQ(d->adapter(), "smb");
}

}  // namespace
}  // namespace vorn::fskit
