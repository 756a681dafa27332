/*
 * Checks unmounting, the sentinel folder and the keeper tasks against a scripted mounter and a
 * clock moved by hand, so nothing is really mounted and no real time has to pass. The unmount
 * tests run a coroutine on a real runtime while the test thread advances the clock for whatever
 * sleeps on it. The keeper tests instead hold the clock still, wait until the keeper has reached a
 * known point, and only then read the daemon's state or move time on. The fake is shared between
 * the running task and the test thread, so its methods lock its mutex.
 */
#include "vorn/fskit/mount.h"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "vorn/runtime/runtime.h"
#include "vorn/testing/temp_dir.h"

namespace vorn::fskit {
namespace {

using platform::UnmountForce;

// A mounter that answers from scripts and records what it was asked.
class FakeMounter final : public platform::Mounter {
 public:
  std::mutex mutex;  // "fake mounter": guards everything below
  // Used up from the front, one per mount. Once it runs dry further mounts succeed, so a single
  // scripted failure is followed by a success on the retry.
  std::deque<std::expected<void, std::string>> mount_answers;  // empty: success
  // Matched by force and not used up: a force listed here is refused however often it is tried.
  std::vector<UnmountForce> refuse;                            // unmount attempts refused (busy)
  std::vector<UnmountForce> unmounts;
  int mounts = 0;
  int still_mounted_checks = 0;  // how many checks still see the mount after an unmount
  bool mounted = false;

  std::expected<void, std::string> next_mount() {
    std::lock_guard lock(mutex);
    ++mounts;
    if (mount_answers.empty()) {
      mounted = true;
      return {};
    }
    auto a = mount_answers.front();
    mount_answers.pop_front();
    // A scripted failure also clears the flag, so it follows the latest answer.
    mounted = a.has_value();
    return a;
  }
  std::expected<void, std::string> mount_smb(const platform::SmbMount&) override { return next_mount(); }
  std::expected<void, std::string> mount_vorn(const platform::VornMount&) override { return next_mount(); }
  std::expected<void, Refused> unmount(const std::string& mp, UnmountForce force) override {
    std::lock_guard lock(mutex);
    // Recorded before the refusal is decided, so the list holds refused attempts too, in the order
    // they were made.
    unmounts.push_back(force);
    if (std::find(refuse.begin(), refuse.end(), force) != refuse.end())
      return std::unexpected(Refused{"could not unmount " + mp + ": busy", true});
    return {};
  }
  bool is_mounted(const std::string&) override {
    std::lock_guard lock(mutex);
    // From the first unmount attempt on, even a refused one, only the countdown decides. A count
    // of 2 answers true, true, then false; `mounted` no longer matters.
    if (!unmounts.empty()) {
      if (still_mounted_checks == 0) return false;
      --still_mounted_checks;
      return true;
    }
    return mounted;
  }
};

// Runs `task` on the runtime while moving the clock on whenever something sleeps on it.
template <class T>
T drive_clock(runtime::Runtime& rt, runtime::ManualClock& clock, boost::asio::awaitable<T> task) {
  // The promise and the task are the coroutine's own parameters: it may still be leaving
  // set_value when this returns.
  auto result = std::make_shared<std::promise<T>>();
  auto fut = result->get_future();
  // Captures nothing on purpose: a coroutine does not copy its lambda's captures, and this lambda
  // is gone once drive_clock returns.
  auto run = [](std::shared_ptr<std::promise<T>> r, boost::asio::awaitable<T> t) -> boost::asio::awaitable<void> {
    T value = co_await std::move(t);
    r->set_value(std::move(value));
  };
  runtime::spawn(rt.executor(), run(result, std::move(task)), "test");
  // Polls instead of blocking, because this thread is the one that moves the clock: a plain wait
  // would leave a sleeping task asleep for good.
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    // Time moves only while something sleeps, in steps of 100 ms, so work between two sleeps costs
    // no clock time.
    if (clock.sleepers() > 0) clock.advance(std::chrono::milliseconds(100));
    std::this_thread::yield();
  }
  return fut.get();
}

TEST(MountUnmount, ForcesOnlyWhenRefused) {
  struct Case {
    std::vector<UnmountForce> refuse;
    std::vector<UnmountForce> tried;
    bool ok;
  };
  // Each row refuses one step more of the ladder None, Force, Detach. The next force is tried only
  // after a refusal, and the last row shows that nothing follows Detach.
  const std::vector<Case> cases{
      {{}, {UnmountForce::None}, true},
      {{UnmountForce::None}, {UnmountForce::None, UnmountForce::Force}, true},
      {{UnmountForce::None, UnmountForce::Force}, {UnmountForce::None, UnmountForce::Force, UnmountForce::Detach}, true},
      {{UnmountForce::None, UnmountForce::Force, UnmountForce::Detach},
       {UnmountForce::None, UnmountForce::Force, UnmountForce::Detach},
       false},
  };
  runtime::Runtime rt;
  for (const auto& c : cases) {
    // A fresh mounter for each case, since its list of attempts would otherwise carry over into
    // the next comparison.
    FakeMounter m;
    m.refuse = c.refuse;
    runtime::ManualClock clock;
    auto r = drive_clock(rt, clock, mount::unmount("/mnt/v", m, rt.blocking(), clock));
    // The result is an optional error text, so an empty one means success.
    EXPECT_EQ(!r.has_value(), c.ok) << r.value_or("");
    EXPECT_EQ(m.unmounts, c.tried);
    if (!c.ok) {
      EXPECT_EQ(*r, "could not unmount /mnt/v: busy");
    }
  }
}

TEST(MountUnmount, WaitsForTheMountToGoAndGivesUpAfterFiftyChecks) {
  runtime::Runtime rt;
  {
    FakeMounter m;
    m.still_mounted_checks = 49;  // gone at the fiftieth look
    runtime::ManualClock clock;
    auto r = drive_clock(rt, clock, mount::unmount("/mnt/v", m, rt.blocking(), clock));
    EXPECT_FALSE(r) << *r;
  }
  {
    FakeMounter m;
    // One more than above: all fifty looks still see the mount, so an unmount that was itself
    // accepted ends in an error.
    m.still_mounted_checks = 50;
    runtime::ManualClock clock;
    auto r = drive_clock(rt, clock, mount::unmount("/mnt/v", m, rt.blocking(), clock));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "/mnt/v is still mounted after the unmount");
  }
}

TEST(MountSentinel, WritesTheEndpointWhole) {
  testing::TempDir t;
  auto dir = write_sentinel(t.path(), 11150);
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(dir->filename(), "vorn-11150");
  std::ifstream in(*dir / endpoint_file);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, R"({"host":"127.0.0.1","port":11150})");
  // The temporary name must not stay behind next to the finished endpoint file.
  EXPECT_FALSE(std::filesystem::exists(*dir / ".vornconfig.json.tmp"));
}

// Waits (without a time limit) for a condition the keeper's task makes true.
template <class F>
void until(F f) {
  while (!f()) std::this_thread::yield();
}

TEST(MountKeeper, ReportsAFailureRetriesAndThenMounts) {
  runtime::Runtime rt;
  auto clock = std::make_shared<runtime::ManualClock>();
  auto m = std::make_shared<FakeMounter>();
  m->mount_answers.push_back(std::unexpected(std::string("no CIFS client")));
  // No engine is needed, as only the adapter name and the mount state are used here.
  auto daemon = Daemon::make(nullptr, "Vorn");
  KeeperHost host{m, &rt.blocking(), clock, std::chrono::seconds(5)};
  platform::SmbMount share{1445, "vorn", base::Secret<std::string>(std::string("pw")), "Vorn", {}};
  auto task = runtime::spawn_task(rt.executor(), keep_mounted_smb(daemon, host, share, std::string("/mnt/v")), "keeper");
  // A sleeping keeper has finished its first attempt and is waiting to retry. Reading the state
  // any earlier would race with it.
  until([&] { return clock->sleepers() == 1; });
  EXPECT_EQ(daemon->adapter(), "smb");
  // The mountpoint is reported along with the error although nothing is mounted there.
  EXPECT_EQ(daemon->mount_state(), (MountState{std::string("/mnt/v"), std::string("no CIFS client"), false}));
  // Exactly the retry delay given to the host above, so the keeper wakes for its second attempt.
  clock->advance(std::chrono::seconds(5));
  // Waiting for the sleeper as well means the keeper has settled again before the whole state is
  // compared.
  until([&] { return daemon->mount_state().mounted && clock->sleepers() == 1; });
  EXPECT_EQ(daemon->mount_state(), (MountState{std::string("/mnt/v"), std::nullopt, true}));
  {
    std::lock_guard lock(m->mutex);
    // One scripted refusal and one success from the empty script.
    EXPECT_EQ(m->mounts, 2);
  }
  // The keeper uses the runtime's blocking pool through a pointer, so it is cancelled and joined
  // before the runtime goes out of scope.
  task.cancel();
  rt.block_on(task.join());
}

TEST(MountKeeper, WithoutAMountpointSaysWhyAndMountsNothing) {
  runtime::Runtime rt;
  auto clock = std::make_shared<runtime::ManualClock>();
  auto m = std::make_shared<FakeMounter>();
  auto daemon = Daemon::make(nullptr, "Vorn");
  KeeperHost host{m, &rt.blocking(), clock, std::chrono::seconds(5)};
  auto task = runtime::spawn_task(rt.executor(), keep_mounted(daemon, host, "/s/vorn-1", std::nullopt), "keeper");
  until([&] { return daemon->mount_state().error.has_value(); });
  EXPECT_EQ(daemon->adapter(), "fskit");
  EXPECT_EQ(daemon->mount_state().error, "no mountpoint was given (--mount)");
  task.cancel();
  rt.block_on(task.join());
  std::lock_guard lock(m->mutex);
  // Checked after the join, when the keeper can no longer make a late attempt.
  EXPECT_EQ(m->mounts, 0);
}

}  // namespace
}  // namespace vorn::fskit
