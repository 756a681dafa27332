// The change follower against vorn-volume-testd: changes made by another client of the daemon
// reach a recording kernel cache as the nudges FUSE's notify calls make, and drop the volume's
// own answers even when those would be kept for an hour.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "test_daemon.h"
#include "vorn/fskit_module/notify.h"
#include "vorn/testing/temp_dir.h"

namespace vorn::fskit_module {
namespace {

using namespace std::chrono_literals;

struct Nudge {
  std::string what;  // "entry" or "inode"
  std::uint64_t inode = 0;
  std::string name;
  friend bool operator==(const Nudge&, const Nudge&) = default;
};

class RecordingKernel final : public KernelCache {
 public:
  void invalidate_entry(std::uint64_t dir, std::string_view name) override {
    std::lock_guard g(mutex_);
    nudges_.push_back({"entry", dir, std::string(name)});
  }
  void invalidate_inode(std::uint64_t inode) override {
    std::lock_guard g(mutex_);
    nudges_.push_back({"inode", inode, {}});
  }
  bool saw(const Nudge& n) const {
    std::lock_guard g(mutex_);
    return std::find(nudges_.begin(), nudges_.end(), n) != nudges_.end();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Nudge> nudges_;
};

// Polls until `done` holds; false after 20 s, which only a hang reaches.
template <typename F>
bool eventually(F done) {
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class ChangeFollowerPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_ = std::make_unique<TestDaemon>(dir_.path() + "/daemon", false);
    ClientOptions client;
    client.keychain_folder = dir_.path() + "/no-keychain";
    VolumeOptions kept_long;
    kept_long.cache_for = std::chrono::hours(1);
    auto mine = Volume::open("127.0.0.1", daemon_->port(), client, kept_long);
    ASSERT_TRUE(mine.has_value()) << mine.error();
    mine_ = std::move(*mine);
    auto other = Volume::open("127.0.0.1", daemon_->port(), client);
    ASSERT_TRUE(other.has_value()) << other.error();
    other_ = std::move(*other);
  }
  void TearDown() override {
    if (mine_) mine_->disconnect();
    follower_.reset();
  }
  void follow() {
    follower_ = std::make_unique<ChangeFollower>(*mine_, kernel_);
    follower_->start();
    ASSERT_TRUE(eventually([&] { return follower_->following(); }));
  }

  vorn::testing::TempDir dir_;
  std::unique_ptr<TestDaemon> daemon_;
  std::unique_ptr<Volume> mine_;
  std::unique_ptr<Volume> other_;
  RecordingKernel kernel_;
  std::unique_ptr<ChangeFollower> follower_;
};

// The changes feed carries what the kernel did not do itself: a move into the Trash by another
// client is one (the engine takes the name out of its folder and gives the item a Trash name).
TEST_F(ChangeFollowerPeer, AMoveIntoTheTrashElsewhereReachesTheKernelAndTheVolumesCache) {
  auto before = other_->create(2, "before.txt");
  ASSERT_TRUE(before.has_value());
  auto kept = other_->create(2, "kept.txt");
  ASSERT_TRUE(kept.has_value());
  auto trashes = other_->lookup(2, ".Trashes");
  ASSERT_TRUE(trashes.has_value());
  auto trash = other_->mkdir(trashes->id, std::to_string(::getuid()));
  ASSERT_TRUE(trash.has_value());
  follow();
  // Held for an hour on this side: only the follower can make this volume ask again.
  ASSERT_TRUE(mine_->lookup(2, "kept.txt").has_value());

  ASSERT_TRUE(other_->rename(2, "kept.txt", trash->id, "kept.txt").has_value());
  // The root is inode 1 to the kernel, item 2 to the daemon.
  EXPECT_TRUE(eventually([&] { return kernel_.saw({"entry", 1, "kept.txt"}); }));
  auto gone = mine_->lookup(2, "kept.txt");
  ASSERT_FALSE(gone.has_value()) << "the volume still answered the name from its cache";
  EXPECT_EQ(gone.error(), ENOENT);
  // Changes made before the follower started are not nudged.
  EXPECT_FALSE(kernel_.saw({"entry", 1, "before.txt"}));
}

TEST_F(ChangeFollowerPeer, TheFollowerEndsWithTheConnection) {
  follow();
  mine_->disconnect();
  follower_->stop();  // returns at once: the long poll ended with ENOTCONN, not with the daemon's 20 s
}

}  // namespace
}  // namespace vorn::fskit_module
