// Keeping the kernel's view of a mounted volume in step with changes that did not come through
// the mount (another device's records, another client of the daemon).
//
// The daemon's `changes` feed names every change of the drive's namespace: an item whose
// attributes changed, or a name in a folder that now names another item or none. The follower
// reads that feed on the volume's own connection and, for each change, drops what the volume
// itself keeps of the item and the name, then nudges the kernel through `KernelCache`. On a Mac
// the daemon makes those nudges with harmless calls on the mount; here the module that serves the
// mount tells the kernel itself, through FUSE's notify calls (invalidate entry, invalidate inode).
//
// Threads: the follower runs on a thread of its own, which holds no lock while it waits for the
// daemon or calls the kernel (a notify call may wait for the kernel to finish a request this
// process is answering on another thread).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vorn/fskit_module/volume.h"

namespace vorn::fskit_module {

// The nudges the kernel takes; inode numbers as the kernel knows them (the root is 1).
class KernelCache {
 public:
  virtual ~KernelCache() = default;
  // The kernel forgets what `name` in the folder `dir` refers to and looks it up again when used.
  virtual void invalidate_entry(std::uint64_t dir, std::string_view name) = 0;
  // The kernel asks for the item's attributes again when next used (a changed size or time then
  // drops its cached pages too).
  virtual void invalidate_inode(std::uint64_t inode) = 0;
};

// Follows the daemon's `changes` feed until stopped or until the connection ends. Starting takes
// the feed's current cursor first, so only changes after the start are nudged.
class ChangeFollower {
 public:
  ChangeFollower(Volume& volume, KernelCache& kernel);
  ChangeFollower(const ChangeFollower&) = delete;
  ChangeFollower& operator=(const ChangeFollower&) = delete;
  // Stops and waits for the thread. A long poll outstanding holds it until the daemon answers
  // (within its 20 s) or the connection ends.
  ~ChangeFollower();

  void start();
  void stop();
  // Whether the first answer (the feed's cursor at the start) has come, and the cursor reached.
  bool following() const { return following_.load(std::memory_order_acquire); }
  std::uint64_t cursor() const { return cursor_.load(std::memory_order_acquire); }

  // One change as the kernel is told of it (the follower's step, for tests and the loop).
  static void apply(Volume& volume, KernelCache& kernel, const WireChange& change);

 private:
  void run();

  Volume& volume_;
  KernelCache& kernel_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> following_{false};
  std::atomic<std::uint64_t> cursor_{0};
  std::thread thread_;
};

}  // namespace vorn::fskit_module
