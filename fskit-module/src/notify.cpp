#include "vorn/fskit_module/notify.h"

#include <cerrno>
#include <chrono>

#include "vorn/fskit_module/fuse.h"

namespace vorn::fskit_module {

namespace {

// After a failed poll (a daemon busy or restarting its feed), the next try.
constexpr std::chrono::milliseconds retry_after{1000};
constexpr std::chrono::milliseconds poll_every{50};

}  // namespace

ChangeFollower::ChangeFollower(Volume& volume, KernelCache& kernel) : volume_(volume), kernel_(kernel) {}

ChangeFollower::~ChangeFollower() { stop(); }

void ChangeFollower::start() {
  if (thread_.joinable()) return;
  stopping_.store(false);
  thread_ = std::thread([this] { run(); });
}

void ChangeFollower::stop() {
  stopping_.store(true);
  if (thread_.joinable()) thread_.join();
}

void ChangeFollower::apply(Volume& volume, KernelCache& kernel, const WireChange& change) {
  // The volume's own answers go first: the kernel's next lookup or getattr must reach the daemon.
  volume.changed(change);
  const std::uint64_t root = volume.root();
  switch (change.kind) {
    case ChangeKind::Attributes: kernel.invalidate_inode(inode_of(change.id, root)); return;
    case ChangeKind::Name:
      // The name may now name another item or none: the kernel forgets the entry and looks again.
      if (change.parent && change.name) kernel.invalidate_entry(inode_of(*change.parent, root), *change.name);
      kernel.invalidate_inode(inode_of(change.id, root));
      return;
    case ChangeKind::Everything:
      // Pending records were rebased: names refresh as they are used (the kernel keeps them 1 s).
      return;
  }
}

void ChangeFollower::run() {
  std::optional<std::uint64_t> since;
  while (!stopping_.load()) {
    auto batch = volume_.changes(since);
    if (!batch) {
      if (batch.error() == ENOTCONN) return;  // the daemon is gone: so is this volume
      for (std::chrono::milliseconds waited{0}; waited < retry_after && !stopping_.load(); waited += poll_every)
        std::this_thread::sleep_for(poll_every);
      continue;
    }
    if (stopping_.load()) return;
    // Entries dropped before this side read them: everything it keeps may be stale.
    if (batch->lost) volume_.forget_all();
    for (const auto& change : batch->changes) apply(volume_, kernel_, change);
    since = batch->cursor;
    cursor_.store(batch->cursor, std::memory_order_release);
    following_.store(true, std::memory_order_release);
  }
}

}  // namespace vorn::fskit_module
