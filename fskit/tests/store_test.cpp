// The operations that look after the daemon as a whole, over real sockets and a real engine: the
// upload queue, statistics, limits, the device token, exports and the mount.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "over_engine.h"
#include "vorn/engine/testing/engine_probe.h"
#include "vorn/engine/testing/versions.h"
#include "vorn/model/token.h"
#include "vorn/runtime/log.h"
#include "vorn/storage/credentials/device_token.h"
#include "vorn/testing/log.h"

namespace vorn::fskit {
namespace {

namespace fs = std::filesystem;
using testing::RawClient;

std::size_t count_of(const std::string& hay, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + needle.size())) ++n;
  return n;
}

class StoreOverEngine : public OverEngine {
 protected:
  // A file in the root whose staged copy holds `size` bytes and stays dirty (the tasks stand
  // still): its node.
  meta::NodeId dirty_file(const std::string& name, std::uint64_t size) {
    auto id = engine->create(meta::NodeId::ROOT, name);
    EXPECT_TRUE(id);
    std::string bytes(size, 'x');
    auto a = run(engine->write(*id, 0, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                                         bytes.size())));
    EXPECT_TRUE(a) << a.error().text();
    return *id;
  }
};

// Without ledger nothing is walked and the costly parts are null; with it they are filled. Every
// key is there either way.
TEST_F(StoreOverEngine, StatsFillTheCostlyPartsOnlyWithLedger) {
  still();
  dirty_file("one byte", 1);
  dirty_file("a chunk", 8u << 20);
  const std::string plain = ask(R"({"seq":1,"op":"stats"})");
  for (const char* part : {R"("uploads":null)", R"("ledger":null)", R"("local_only":null)", R"("in_flight_total":0)",
                           R"("dirty_files":2)", R"("pending_files":2)", R"("adapter":"fskit")", R"("mount_wanted":true)",
                           R"("mounted":false)", R"("mountpoint":null)", R"("sync":null)", R"("conflicted_copies":0)",
                           R"("api":{"credentials":)", R"("storage":{"capacity_bytes":)"})
    EXPECT_TRUE(has(plain, part)) << part << " in " << plain;
  const std::string full = ask(R"({"seq":2,"op":"stats","ledger":true})");
  // Remainders of 1 byte and of exactly one chunk are a chunk each.
  EXPECT_TRUE(has(full, R"("uploads":{"bytes_pending":8388609,"chunks_pending":2,"failed":0,"hashing":0,"parked":0,)"
                        R"("recorded":0,"uploading":0,"waiting":2})"))
      << full;
}

// A drive swept only by hand, whose retired versions and unused chunks go at the first sweep.
class StoreSwept : public StoreOverEngine {
 protected:
  engine::EngineConfig drive_config() override {
    auto c = config();
    c.sweep_every = engine::Duration::zero();
    c.version_retention = engine::Duration::zero();
    c.unreferenced_grace = engine::Duration::zero();
    return c;
  }
  // A file whose one version, holding `text`, is in the store.
  meta::NodeId stored_file(const std::string& name, std::string_view text) {
    auto id = engine->create(meta::NodeId::ROOT, name);
    EXPECT_TRUE(id);
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    engine::testing::seed_version(rt, *engine, *id, bytes, {.store = store()});
    return *id;
  }
};

// The ledger's counts come from the metadata store and the deletes from the sweeps since open.
TEST_F(StoreSwept, TheLedgerShowsWhatASweepDeleted) {
  still();
  stored_file("kept", "the bytes still in use");
  for (const char* name : {"old one", "old two"}) {
    stored_file(name, name);
    ASSERT_TRUE(engine->unlink(meta::NodeId::ROOT, name));
  }
  EXPECT_TRUE(has(ask(R"({"seq":1,"op":"stats","ledger":true})"),
                  R"("ledger":{"chunks_deleted":0,"current_versions":1,"deleted_versions":2,"referenced_chunks":3,)"
                  R"("retired_versions":0,"unreferenced_chunks":0})"));
  auto swept = run(engine->sweep());
  ASSERT_TRUE(swept) << swept.error().text();
  const std::string after = ask(R"({"seq":2,"op":"stats","ledger":true})");
  EXPECT_TRUE(has(after, R"("ledger":{"chunks_deleted":2,"current_versions":1,"deleted_versions":0,"referenced_chunks":1,)"
                         R"("retired_versions":0,"unreferenced_chunks":0})"))
      << after;
  // Without ledger the counts are not made.
  EXPECT_TRUE(has(ask(R"({"seq":3,"op":"stats"})"), R"("ledger":null)"));
}

TEST_F(StoreOverEngine, TheQueueIsListedRetriedAndCancelled) {
  still();
  const auto a = dirty_file("a", 3);
  dirty_file("b", 4);
  const std::string listed = ask(R"({"seq":1,"op":"uploads"})");
  EXPECT_TRUE(has(listed, R"("error":null,"failures":0,"id":)" + std::to_string(daemon->ids().id(a)))) << listed;
  EXPECT_TRUE(has(listed, R"("restart_safe":false)")) << listed;
  EXPECT_TRUE(has(listed, R"("state":"waiting")")) << listed;
  EXPECT_EQ(ask(R"({"seq":2,"op":"uploads_retry"})"), R"({"seq":2,"ok":{"retried":0}})");
  EXPECT_EQ(ask(R"({"seq":3,"op":"uploads_cancel","id":)" + std::to_string(daemon->ids().id(a)) + "}"),
            R"({"seq":3,"ok":{"cancelled":1}})");
  EXPECT_EQ(ask(R"({"seq":4,"op":"uploads_cancel","id":)" + std::to_string(daemon->ids().id(a)) + "}"),
            R"({"seq":4,"ok":{"cancelled":0}})");
  EXPECT_EQ(ask(R"({"seq":5,"op":"uploads_cancel"})"), R"({"seq":5,"ok":{"cancelled":1}})");
  EXPECT_EQ(ask(R"({"seq":6,"op":"uploads"})"), R"({"seq":6,"ok":{"entries":[],"restart_safe":true}})");
}

TEST_F(StoreOverEngine, LimitsChangeOnlyWhatIsGiven) {
  EXPECT_EQ(ask(R"({"seq":1,"op":"set_limits"})"), R"({"seq":1,"ok":{"max_download_bps":0,"max_upload_bps":0}})");
  EXPECT_EQ(ask(R"({"seq":2,"op":"set_limits","max_upload_bps":1000,"max_download_bps":2000})"),
            R"({"seq":2,"ok":{"max_download_bps":2000,"max_upload_bps":1000}})");
  EXPECT_EQ(ask(R"({"seq":3,"op":"set_limits","max_upload_bps":0})"),
            R"({"seq":3,"ok":{"max_download_bps":2000,"max_upload_bps":0}})");
  EXPECT_EQ(ask(R"({"seq":4,"op":"set_limits"})"), R"({"seq":4,"ok":{"max_download_bps":2000,"max_upload_bps":0}})");
  EXPECT_EQ(engine->bandwidth().down_bps, 2000u);
}

// The token's checks, in order, and what the log may say: the rotation, never the token.
TEST_F(StoreOverEngine, ATokenIsCheckedReplacedAndNeverLogged) {
  vorn::testing::CapturedLog log(vorn::testing::LogCaptureOptions{.level = spdlog::level::trace, .as_default = false});
  runtime::log::add_sink(log.sink());
  const std::string prefix(model::device_token_prefix);
  const std::string first = prefix + "0123456789abcdef";
  const std::string second = prefix + "fedcba9876543210";
  auto set = [&](const std::string& token) { return ask(R"({"seq":1,"op":"set_token","token":")" + token + R"("})"); };
  const std::string not_token = R"({"seq":1,"error":{"errno":"EINVAL","message":"not a device token"}})";
  EXPECT_EQ(set("vorn-dev"), not_token);
  EXPECT_EQ(set("token-0f9e8d7c6b5a"), not_token);
  // This process was started without a token: nothing to replace.
  EXPECT_EQ(set(first), R"({"seq":1,"error":{"errno":"ENOTSUP","message":"this daemon was started without a device token"}})");
  storage::give_device_token(first);
  EXPECT_EQ(set(first), R"({"seq":1,"ok":{}})");
  EXPECT_EQ(count_of(log.text(), "device token rotated"), 0u) << "the same token is no rotation";
  EXPECT_EQ(set(second), R"({"seq":1,"ok":{}})");
  EXPECT_EQ(storage::device_token()->get(), second);
  runtime::log::remove_sink(log.sink());
  const std::string all = log.text();
  EXPECT_EQ(count_of(all, "device token rotated"), 1u) << all;
  for (const std::string& secret : {first, second}) EXPECT_EQ(all.find(secret), std::string::npos) << all;
}

// The destination must lie outside the mounted drive, also when a link leads into it.
TEST_F(StoreOverEngine, AnExportGoesOnlyOutsideTheDrive) {
  const fs::path mp = root() / "Volumes" / "Drive";
  fs::create_directories(mp / "inside");
  fs::create_directories(root() / "out");
  fs::create_directory_symlink(mp, root() / "to-drive");
  fs::create_directory_symlink(root() / "Volumes", root() / "to-volumes");
  auto exported = [&](const std::string& to) { return ask(R"({"seq":1,"op":"export_unsent","dir":")" + to + R"("})"); };
  auto refused = [](const std::string& to) {
    return R"({"seq":1,"error":{"errno":"EINVAL","message":")" + to + R"( is not a folder outside the drive"}})";
  };
  const std::string nothing = R"({"seq":1,"ok":{"bytes":0,"files":0}})";
  // While nothing is mounted, any absolute folder is taken.
  EXPECT_EQ(exported((root() / "to-drive" / "inside").string()), nothing);
  EXPECT_EQ(exported("relative/dir"), refused("relative/dir"));

  daemon->set_mount_state(MountState{mp.string(), std::nullopt, true});
  for (const fs::path& to : {mp, mp / "inside", root() / "to-drive", root() / "to-drive" / "inside",
                             root() / "to-drive" / "inside" / "not-yet", root() / "to-volumes" / "Drive" / "inside"})
    EXPECT_EQ(exported(to.string()), refused(to.string())) << to;
  EXPECT_EQ(exported((root() / "out").string()), nothing);
  EXPECT_TRUE(fs::is_empty(root() / "out"));

  still();
  const auto a = engine->mkdir(meta::NodeId::ROOT, "a");
  ASSERT_TRUE(a);
  auto b = engine->create(*a, "b.txt");
  ASSERT_TRUE(b);
  const std::string text = "unsent words";
  ASSERT_TRUE(run(engine->write(*b, 0, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                                       text.size()))));
  EXPECT_EQ(exported((root() / "out").string()), R"({"seq":1,"ok":{"bytes":12,"files":1}})");
  std::ifstream in(root() / "out" / "a" / "b.txt");
  std::string copied((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(copied, text);
}

TEST_F(StoreOverEngine, MountAndEjectChangeTheWish) {
  EXPECT_EQ(ask(R"({"seq":1,"op":"eject"})"), R"({"seq":1,"ok":{"ejected":false}})");
  EXPECT_FALSE(daemon->mount_wanted()) << "an eject with nothing mounted still stops remounting";
  EXPECT_EQ(ask(R"({"seq":2,"op":"mount"})"), R"({"seq":2,"ok":{"mounting":true}})");
  EXPECT_TRUE(daemon->mount_wanted());
  EXPECT_EQ(ask(R"({"seq":3,"op":"mount"})"), R"({"seq":3,"ok":{"mounting":true}})");
  EXPECT_TRUE(has(ask(R"({"seq":4,"op":"connectivity","online":false})"), R"("ok":{})"));
  EXPECT_TRUE(has(ask(R"({"seq":5,"op":"pause","paused":true})"), R"("ok":{})"));
  EXPECT_TRUE(engine->paused());
}

// A real mount: a tmpfs this test mounts (root only). The first eject unmounts it, the second
// finds nothing; an unmount that fails (a mountpoint that is no mount, not even a folder) answers
// EIO and wants the volume mounted again.
TEST_F(StoreOverEngine, EjectUnmountsATmpfsOnceAndAFailureWantsTheMountBack) {
  const fs::path mp = root() / "mnt";
  fs::create_directory(mp);
  if (::mount("vorn-eject-test", mp.c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  daemon->set_unmount_host(UnmountHost{platform::system_mounter(), &rt.blocking(), runtime::real_clock()});
  daemon->set_mount_state(MountState{mp.string(), std::nullopt, true});
  const std::string first = ask(R"({"seq":1,"op":"eject"})");
  if (first != R"({"seq":1,"ok":{"ejected":true}})") ::umount2(mp.c_str(), MNT_DETACH);
  EXPECT_EQ(first, R"({"seq":1,"ok":{"ejected":true}})");
  EXPECT_FALSE(platform::system_mounter()->is_mounted(mp.string()));
  EXPECT_EQ(daemon->mount_state(), (MountState{mp.string(), std::nullopt, false}));
  EXPECT_FALSE(daemon->mount_wanted());
  EXPECT_EQ(ask(R"({"seq":2,"op":"eject"})"), R"({"seq":2,"ok":{"ejected":false}})");

  // The state names a mountpoint that is not there at all: every unmount attempt is refused.
  daemon->set_mount_state(MountState{(root() / "no such folder").string(), std::nullopt, true});
  EXPECT_TRUE(has(ask(R"({"seq":3,"op":"eject"})"), R"({"seq":3,"error":{"errno":"EIO","message":)"));
  EXPECT_TRUE(daemon->mount_wanted());
}

}  // namespace
}  // namespace vorn::fskit
