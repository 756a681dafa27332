// The nudges of the kernel's view, over a real engine: what each change makes the system calls
// do (through a fake that records them and can answer as the kernel would), the guards they hold,
// the reports of failures, the follower's batches, and, with real system calls on a folder the
// test treats as the volume, that a nudge never acts off it.
#include "vorn/fskit/coherence.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "vorn/engine/testing/engine_fixture.h"
#include "vorn/fskit/server.h"
#include "vorn/platform/testing/fake_nudges.h"
#include "vorn/runtime/log.h"
#include "vorn/runtime/runtime.h"
#include "vorn/testing/log.h"

namespace vorn::fskit {
namespace {

namespace asio = boost::asio;
using platform::testing::FakeNudgeCalls;

class Nudges : public engine::testing::EngineFixture {
 protected:
  // One runtime thread: changes pushed by one task reach the follower as one batch.
  Nudges() : EngineFixture(1) {}
  void SetUp() override {
    engine = open_engine();
    ASSERT_TRUE(engine);
    daemon = Daemon::make(engine, "Vorn");
    auto m = coherence::open_mount(fake, "/Volumes/Vorn");
    ASSERT_TRUE(m.has_value());
    mount.emplace(std::move(*m));
    fake.clear();
  }
  void TearDown() override {
    if (engine) {
      EXPECT_TRUE(rt.block_on(engine->shutdown()).has_value());
    }
  }

  engine::Change name_change(const meta::NodeId& parent, const meta::NodeId& node, std::string name) {
    return engine::Change{.node = node, .parent = parent, .name = std::move(name), .kind = engine::ChangeKind::Name};
  }
  engine::Change attr_change(const meta::NodeId& node) { return engine::Change{.node = node}; }

  std::shared_ptr<engine::Engine> engine;
  std::shared_ptr<Daemon> daemon;
  FakeNudgeCalls fake;
  std::optional<coherence::Mount> mount;
};

// Learn, forget and resize, each with the requests the kernel sends back while its guard is held.
TEST_F(Nudges, EachChangeMakesItsCallsUnderItsGuard) {
  auto a = engine->mkdir(meta::NodeId::ROOT, "a");
  ASSERT_TRUE(a.has_value());
  auto f = engine->create(*a, "f");
  ASSERT_TRUE(f.has_value());
  const std::uint64_t a_id = daemon->ids().id(*a);
  const std::uint64_t f_id = daemon->ids().id(*f);

  std::vector<std::string> held;
  fake.on_call = [&](const FakeNudgeCalls::Call& c) {
    if (c.op == "touch") held.push_back("learn " + std::to_string(daemon->guarded(Guard::learn(a_id, c.name))));
    if (c.op == "remove") held.push_back("forget " + std::to_string(daemon->guarded(Guard::forget(a_id, c.name))));
    if (c.op == "truncate") held.push_back("size " + std::to_string(daemon->take_guard(Guard::size(f_id, c.size))));
  };

  // The name now names the changed node: the kernel learns it.
  coherence::nudge(*daemon, fake, *mount, name_change(*a, *f, "f"));
  // The name names another node (or nothing): the kernel forgets it.
  coherence::nudge(*daemon, fake, *mount, name_change(*a, meta::NodeId::make(), "f"));
  coherence::nudge(*daemon, fake, *mount, name_change(*a, *f, "gone"));
  // The file's size: to zero and back, the zero guard taken by the first truncate.
  fake.set_identity("a/f", f_id, fake.mount_device());
  coherence::nudge(*daemon, fake, *mount, attr_change(*f));
  // A folder's attributes and a rebase do nothing.
  coherence::nudge(*daemon, fake, *mount, attr_change(*a));
  coherence::nudge(*daemon, fake, *mount, engine::Change{.kind = engine::ChangeKind::Everything});

  EXPECT_EQ(fake.calls(), (std::vector<std::string>{"open_beneath a ", "touch a f", "open_beneath a ", "remove a f",
                                                     "open_beneath a ", "remove a gone", "open_beneath a ",
                                                     "open_file a f", "truncate a f 0"}));
  EXPECT_EQ(held, (std::vector<std::string>{"learn 1", "forget 1", "forget 1", "size 1"}));
  EXPECT_FALSE(daemon->guarded(Guard::learn(a_id, "f")));
  EXPECT_FALSE(daemon->guarded(Guard::forget(a_id, "f")));
  EXPECT_FALSE(daemon->guarded(Guard::size(f_id, 0)));
}

TEST_F(Nudges, ForgettingFallsBackToRemovingAFolder) {
  auto a = engine->mkdir(meta::NodeId::ROOT, "a");
  ASSERT_TRUE(a.has_value());
  struct Case {
    int unlink_error;
    int rmdir_error;
    std::vector<std::string> calls;
    bool reported;
  };
  const std::vector<Case> cases = {
      {ENOENT, 0, {"remove  x"}, false},
      {EISDIR, 0, {"remove  x", "remove_folder  x"}, false},
      {EPERM, ENOTEMPTY, {"remove  x", "remove_folder  x"}, false},
      {EPERM, EPERM, {"remove  x", "remove_folder  x"}, false},
      {EISDIR, EIO, {"remove  x", "remove_folder  x"}, true},
      {EIO, 0, {"remove  x"}, true},
  };
  for (const auto& c : cases) {
    FakeNudgeCalls calls;
    calls.fail("remove", c.unlink_error);
    if (c.rmdir_error) calls.fail("remove_folder", c.rmdir_error);
    auto m = coherence::open_mount(calls, "/Volumes/Vorn");
    ASSERT_TRUE(m.has_value());
    auto done = coherence::forget_name(calls, *m, "", "x");
    auto all = calls.calls();
    std::erase_if(all, [](const std::string& s) { return s.starts_with("open_"); });
    EXPECT_EQ(all, c.calls) << c.unlink_error << " " << c.rmdir_error;
    EXPECT_EQ(!done.has_value(), c.reported) << c.unlink_error << " " << c.rmdir_error;
  }
}

TEST_F(Nudges, FailuresAreReportedAndTheFirstEpermWarnsOnce) {
  vorn::testing::CapturedLog log(vorn::testing::LogCaptureOptions{.level = spdlog::level::trace, .as_default = false});
  runtime::log::add_sink(log.sink());
  runtime::log::set_level(spdlog::level::debug);
  auto f = engine->create(meta::NodeId::ROOT, "f");
  ASSERT_TRUE(f.has_value());
  fake.fail("touch", EPERM);
  coherence::nudge(*daemon, fake, *mount, name_change(meta::NodeId::ROOT, *f, "f"));
  EXPECT_TRUE(daemon->volume_access_denied());
  coherence::nudge(*daemon, fake, *mount, name_change(meta::NodeId::ROOT, *f, "f"));
  // A file whose identity is not the item's is left alone.
  fake.set_identity("f", 12345, fake.mount_device());
  coherence::nudge(*daemon, fake, *mount, attr_change(*f));
  // Nor is one with the item's inode number on another device.
  fake.set_identity("f", daemon->ids().id(*f), fake.mount_device() + 1);
  coherence::nudge(*daemon, fake, *mount, attr_change(*f));
  runtime::log::remove_sink(log.sink());
  runtime::log::set_level(spdlog::level::info);

  EXPECT_EQ(log.count("macOS denies this daemon access to its own volume (EPERM on a name nudge)"), 1u) << log.text();
  EXPECT_EQ(log.count("nudge skipped what=size error=the path resolves to another item"), 2u) << log.text();
  for (const auto& c : fake.calls()) EXPECT_FALSE(c.starts_with("truncate")) << c;

  // Another file system under the mount point is never touched.
  FakeNudgeCalls other;
  other.set_type("apfs");
  auto refused = coherence::open_mount(other, "/Volumes/Vorn");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "not on the Vorn volume");
}

// A staged file's attribute change only logs; a NUL in a name is refused before any call.
TEST_F(Nudges, StagedFilesAndNulNames) {
  auto f = engine->create(meta::NodeId::ROOT, "f");
  ASSERT_TRUE(f.has_value());
  auto a = engine->getattr(*f);
  ASSERT_TRUE(a.has_value());
  if (a->staged) {
    coherence::nudge(*daemon, fake, *mount, attr_change(*f));
    EXPECT_TRUE(fake.calls().empty());
  }
  auto nul = coherence::touch_name(fake, *mount, "", std::string("a\0b", 3));
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().text(), "path contains NUL");
  auto nul_size = coherence::resize(fake, *mount, std::string("a\0b", 3), 3, 1);
  ASSERT_FALSE(nul_size.has_value());
  EXPECT_EQ(nul_size.error().text(), "path contains NUL");
  EXPECT_TRUE(fake.calls().empty());
}

// The Linux calls on a real folder that stands in for the volume: a link planted in the path to a
// folder outside, and a file that is not the item, are left untouched.
class LinuxCalls : public platform::LinuxNudgeCalls {
 public:
  platform::IoResult<std::string> fs_type(const platform::NudgeDir&) override { return std::string("vorn"); }
};

// What the calls must do on `volume` with `outside` beside it (both empty folders).
void expect_calls_stay_on(const std::filesystem::path& volume, const std::filesystem::path& outside) {
  namespace fs = std::filesystem;
  fs::create_directories(volume / "a");
  fs::create_directories(outside);
  std::ofstream(outside / "f") << "keep me";
  std::ofstream(volume / "a" / "g") << "not the item";
  fs::create_directory_symlink(outside, volume / "linked");

  LinuxCalls calls;
  auto m = coherence::open_mount(calls, volume.string());
  ASSERT_TRUE(m.has_value());
  struct stat outside_f {};
  ASSERT_EQ(::stat((outside / "f").c_str(), &outside_f), 0);

  // Through the planted link: refused, and nothing is made, removed or truncated outside.
  EXPECT_FALSE(coherence::touch_name(calls, *m, "linked", "new").has_value());
  EXPECT_FALSE(coherence::forget_name(calls, *m, "linked", "f").has_value());
  EXPECT_FALSE(coherence::resize(calls, *m, "linked/f", outside_f.st_ino, 1).has_value());
  EXPECT_FALSE(fs::exists(outside / "new"));
  EXPECT_EQ(fs::file_size(outside / "f"), 7u);
  // The link itself as the last name is not followed either.
  EXPECT_FALSE(coherence::resize(calls, *m, "linked", outside_f.st_ino, 1).has_value());
  // A file on the volume that is not the item: "the path resolves to another item".
  auto other = coherence::resize(calls, *m, "a/g", outside_f.st_ino, 1);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().text(), "the path resolves to another item");
  EXPECT_EQ(fs::file_size(volume / "a" / "g"), 12u);
  // Climbing out with "..": refused.
  EXPECT_FALSE(coherence::touch_name(calls, *m, "a/../..", "escaped").has_value());
  EXPECT_FALSE(fs::exists(volume.parent_path() / "escaped"));

  // On the volume: a name is touched and forgotten, the item's own file resized.
  ASSERT_TRUE(coherence::touch_name(calls, *m, "a", "made").has_value());
  EXPECT_TRUE(fs::exists(volume / "a" / "made"));
  struct stat g {};
  ASSERT_EQ(::stat((volume / "a" / "g").c_str(), &g), 0);
  ASSERT_TRUE(coherence::resize(calls, *m, "a/g", g.st_ino, 3).has_value());
  EXPECT_EQ(fs::file_size(volume / "a" / "g"), 3u);
  ASSERT_TRUE(coherence::forget_name(calls, *m, "a", "made").has_value());
  EXPECT_FALSE(fs::exists(volume / "a" / "made"));
  ASSERT_TRUE(coherence::touch_name(calls, *m, "", "a").has_value()) << "a folder counts as touched";
  ASSERT_TRUE(coherence::forget_name(calls, *m, "", "a").has_value()) << "a folder that is not empty counts as done";
  EXPECT_TRUE(fs::exists(volume / "a"));
}

TEST_F(Nudges, RealCallsStayOnTheVolume) { expect_calls_stay_on(root() / "volume", root() / "outside"); }

// A tmpfs mounted for the test, unmounted (lazily, so a failed test cannot leave it busy) at the end.
class TmpfsMount {
 public:
  explicit TmpfsMount(const std::filesystem::path& at) : at_(at) {
    std::filesystem::create_directories(at_);
    mounted_ = ::mount("vorn-test", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m") == 0;
  }
  ~TmpfsMount() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
};

// The same on real mounts: the volume and the folder outside are two tmpfs, so a file outside can
// bear the inode number a file on the volume has; a third tmpfs mounted inside the volume is
// another file system the calls must not enter.
TEST_F(Nudges, RealCallsStayOnATmpfsVolume) {
  namespace fs = std::filesystem;
  TmpfsMount volume(root() / "volume");
  if (!volume.mounted()) GTEST_SKIP() << "mount -t tmpfs is not allowed here: " << std::strerror(errno);
  TmpfsMount outside(root() / "outside");
  ASSERT_TRUE(outside.mounted()) << std::strerror(errno);
  expect_calls_stay_on(root() / "volume", root() / "outside");
  if (::testing::Test::HasFatalFailure()) return;

  TmpfsMount inner(root() / "volume" / "inner");
  ASSERT_TRUE(inner.mounted()) << std::strerror(errno);
  std::ofstream(root() / "volume" / "inner" / "f") << "another volume";
  struct stat f {};
  ASSERT_EQ(::stat((root() / "volume" / "inner" / "f").c_str(), &f), 0);
  LinuxCalls calls;
  auto m = coherence::open_mount(calls, (root() / "volume").string());
  ASSERT_TRUE(m.has_value());
  EXPECT_FALSE(coherence::touch_name(calls, *m, "inner", "new").has_value());
  EXPECT_FALSE(coherence::forget_name(calls, *m, "inner", "f").has_value());
  EXPECT_FALSE(coherence::resize(calls, *m, "inner/f", f.st_ino, 1).has_value());
  EXPECT_FALSE(fs::exists(root() / "volume" / "inner" / "new"));
  EXPECT_EQ(fs::file_size(root() / "volume" / "inner" / "f"), 14u);
}

TEST(MountInfo, TypeByDevice) {
  const std::string info =
      "22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
      "40 22 0:44 / /Volumes/Vorn rw,nosuid shared:5 - fuse.vorn vorn rw,user_id=0\n"
      "41 22 8:1 / /data rw - ext4 /dev/sda1 rw\n"
      "42 41 8:1 /x /data/x rw - ext4 /dev/sda1 rw\n";
  EXPECT_EQ(platform::fs_type_in_mountinfo(info, 0, 44), "vorn");
  EXPECT_EQ(platform::fs_type_in_mountinfo(info, 8, 1), "ext4");
  EXPECT_EQ(platform::fs_type_in_mountinfo(info, 0, 21), "proc");
  EXPECT_EQ(platform::fs_type_in_mountinfo(info, 9, 9), std::nullopt);
}

// The follower on the engine's own change log: nothing while unmounted (also after a mount), then
// a batch with its name changes first; the wait for a changes reply ends once one covers it.
TEST_F(Nudges, FollowerNudgesOnlyWhileMountedNamesFirst) {
  auto calls = std::make_shared<FakeNudgeCalls>();
  auto follower = [](std::shared_ptr<Daemon> d, std::shared_ptr<FakeNudgeCalls> c, std::shared_ptr<runtime::Clock> k,
                     asio::thread_pool* pool) -> asio::awaitable<void> {
    co_await coherence::follow(std::move(d), std::move(c), std::move(k), *pool);
  };
  // Stopped before the test ends: a follower left running would keep the daemon and the engine.
  runtime::TaskHandle task = runtime::spawn_task(rt.executor(), follower(daemon, calls, clock, &rt.blocking()), "follower");

  // Changes as pulled records bring them into the change log.
  auto early = engine->create(meta::NodeId::ROOT, "early");
  ASSERT_TRUE(early.has_value());
  engine->changes()->name(meta::NodeId::ROOT, *early, "early");
  settle();
  daemon->set_mount_state({.mountpoint = "/Volumes/Vorn", .mounted = true});
  daemon->raise_changes_delivered(UINT64_MAX);
  auto late = engine->create(meta::NodeId::ROOT, "late");
  ASSERT_TRUE(late.has_value());
  calls->set_identity("late", daemon->ids().id(*late), calls->mount_device());
  auto push = [&]() -> asio::awaitable<void> {
    engine->changes()->attributes(*late);
    engine->changes()->name(meta::NodeId::ROOT, *late, "late");
    co_return;
  };
  rt.block_on(push());
  // Wait for the batch's nudges (the calls, not a time, end the wait).
  for (int i = 0; i < 2000; ++i) {
    const auto all = calls->calls();
    if (std::any_of(all.begin(), all.end(), [](const std::string& s) { return s.starts_with("truncate"); })) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto all = calls->calls();
  const auto touched = std::find(all.begin(), all.end(), "touch  late");
  const auto opened = std::find(all.begin(), all.end(), "open_file  late");
  EXPECT_TRUE(touched != all.end()) << ::testing::PrintToString(all);
  EXPECT_TRUE(touched < opened) << "the name change goes first: " << ::testing::PrintToString(all);
  for (const auto& c : all) EXPECT_EQ(c.find("early"), std::string::npos) << c;
  task.cancel();
  rt.block_on(task.join());
}


// The follower on a driven clock: its wait for a changes reply and the change log's own wait take
// the clock it is given, so the test moves time instead of sleeping. The fake notes the clock's
// reading at each call, which shows when a batch's wait ended.
class Follower : public Nudges {
 protected:
  Follower() { clock = manual; }
  void TearDown() override {
    task.cancel();
    rt.block_on(task.join());
    Nudges::TearDown();
  }

  void start() {
    calls->on_call = [this](const FakeNudgeCalls::Call& c) {
      std::lock_guard lock(seen_mutex);
      seen.emplace_back(c.op + " " + c.name, manual->now());
    };
    auto follower = [](std::shared_ptr<Daemon> d, std::shared_ptr<FakeNudgeCalls> c, std::shared_ptr<runtime::Clock> k,
                       asio::thread_pool* pool) -> asio::awaitable<void> {
      co_await coherence::follow(std::move(d), std::move(c), std::move(k), *pool);
    };
    task = runtime::spawn_task(rt.executor(), follower(daemon, calls, manual, &rt.blocking()), "follower");
    settle();
  }
  void mount_volume() { daemon->set_mount_state({.mountpoint = "/Volumes/Vorn", .mounted = true}); }

  // Moves the clock in the follower's poll steps, letting the runtime run after each.
  void advance(std::chrono::milliseconds d) {
    for (auto left = d; left > std::chrono::milliseconds(0); left -= coherence::delivered_poll) {
      manual->advance(std::min<runtime::Clock::Duration>(left, coherence::delivered_poll));
      settle(20);
    }
  }
  // The calls seen so far, waiting (by rounds of the runtime, not by a time) for at least `n`.
  std::vector<std::pair<std::string, runtime::Clock::Instant>> calls_seen(std::size_t n) {
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard lock(seen_mutex);
        if (seen.size() >= n) return seen;
      }
      settle(1);
      std::this_thread::yield();
    }
    std::lock_guard lock(seen_mutex);
    return seen;
  }
  std::vector<std::string> ops_seen(std::size_t n) {
    std::vector<std::string> out;
    for (const auto& [op, at] : calls_seen(n)) out.push_back(op);
    return out;
  }

  std::shared_ptr<runtime::ManualClock> manual = std::make_shared<runtime::ManualClock>();
  std::shared_ptr<FakeNudgeCalls> calls = std::make_shared<FakeNudgeCalls>();
  runtime::TaskHandle task;
  std::mutex seen_mutex;
  std::vector<std::pair<std::string, runtime::Clock::Instant>> seen;  // guarded by seen_mutex
};

// A batch waits for a changes reply that covers it, and no more than 250 ms; each name change
// makes the kernel learn or forget the name as a lookup of it now answers.
TEST_F(Follower, TheDeliveredWaitEndsWithAReplyThatCoversTheBatchOrAfter250ms) {
  auto f = engine->create(meta::NodeId::ROOT, "new");
  ASSERT_TRUE(f.has_value());
  mount_volume();
  start();

  // A rename pulled from another device: "new" now names the file, "old" names nothing.
  // Pushed from one task on the runtime's one thread, so the follower reads them as one batch.
  const auto first = manual->now();
  auto rename = [&]() -> asio::awaitable<void> {
    engine->changes()->name(meta::NodeId::ROOT, *f, "new");
    engine->changes()->name(meta::NodeId::ROOT, *f, "old");
    co_return;
  };
  rt.block_on(rename());
  settle();
  advance(std::chrono::milliseconds(100));
  daemon->raise_changes_delivered(engine->changes()->cursor());
  advance(coherence::delivered_poll);
  auto got = calls_seen(5);
  ASSERT_GE(got.size(), 5u);
  EXPECT_EQ(got[0].first, "open_mount /Volumes/Vorn");
  EXPECT_GE(got[0].second - first, std::chrono::milliseconds(100));
  EXPECT_LT(got[0].second - first, coherence::delivered_wait) << "the reply, not the time, ended the wait";
  std::vector<std::string> ops;
  for (const auto& [op, at] : got) ops.push_back(op);
  EXPECT_EQ(ops, (std::vector<std::string>{"open_mount /Volumes/Vorn", "open_beneath ", "touch new", "open_beneath ",
                                           "remove old"}));

  // No reply covers the next batch: it waits the whole 250 ms, then nudges all the same.
  {
    std::lock_guard lock(seen_mutex);
    seen.clear();
  }
  const auto second = manual->now();
  engine->changes()->name(meta::NodeId::ROOT, *f, "new");
  settle();
  advance(coherence::delivered_wait);
  got = calls_seen(3);
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[0].first, "open_mount /Volumes/Vorn");
  EXPECT_GE(got[0].second - second, coherence::delivered_wait);
  EXPECT_EQ(got[2].first, "touch new");
}

// A follower that fell more than the change log holds behind warns once it reads again; what
// arrived while unmounted is never nudged.
TEST_F(Follower, ALostStretchWarnsAndChangesWhileUnmountedAreNotNudged) {
  vorn::testing::CapturedLog log(vorn::testing::LogCaptureOptions{.level = spdlog::level::trace, .as_default = false});
  runtime::log::add_sink(log.sink());
  auto f = engine->create(meta::NodeId::ROOT, "f");
  ASSERT_TRUE(f.has_value());
  mount_volume();
  start();

  // The follower holds its first batch, waiting for a changes reply, while the log overruns.
  engine->changes()->name(meta::NodeId::ROOT, *f, "f");
  settle();
  for (std::size_t i = 0; i < engine::Feed<engine::Change>::max_entries + 10; ++i) engine->changes()->attributes(*f);
  daemon->set_mount_state({.mountpoint = "/Volumes/Vorn", .mounted = false});
  daemon->raise_changes_delivered(UINT64_MAX);
  advance(coherence::delivered_poll);
  EXPECT_EQ(ops_seen(3), (std::vector<std::string>{"open_mount /Volumes/Vorn", "open_beneath ", "touch f"}));
  const std::string lost = "change log overran; the kernel may hold stale names until they are next used";
  for (int i = 0; i < 2000 && log.count(lost) == 0; ++i) settle(1);
  EXPECT_EQ(log.count(lost), 1u) << log.text();

  // Unmounted: a later change is read and dropped.
  engine->changes()->name(meta::NodeId::ROOT, *f, "f");
  settle();
  advance(coherence::delivered_wait);
  runtime::log::remove_sink(log.sink());
  EXPECT_EQ(ops_seen(3).size(), 3u);
}

}  // namespace
}  // namespace vorn::fskit
