// What the kernel is told of each kind of change, and what the volume forgets with it.
#include "vorn/fskit_module/notify.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn::fskit_module {
namespace {

class RecordingKernel final : public KernelCache {
 public:
  void invalidate_entry(std::uint64_t dir, std::string_view name) override {
    calls.push_back("entry " + std::to_string(dir) + " " + std::string(name));
  }
  void invalidate_inode(std::uint64_t inode) override { calls.push_back("inode " + std::to_string(inode)); }
  std::vector<std::string> calls;
};

TEST(ChangeFollower, EachKindOfChangeAsTheKernelsNudges) {
  struct Case {
    WireChange change;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {{7, std::nullopt, std::nullopt, ChangeKind::Attributes}, {"inode 7"}},
      // The protocol's root (item 2) is the kernel's inode 1.
      {{2, std::nullopt, std::nullopt, ChangeKind::Attributes}, {"inode 1"}},
      {{9, 2, "a.txt", ChangeKind::Name}, {"entry 1 a.txt", "inode 9"}},
      {{9, 5, "b", ChangeKind::Name}, {"entry 5 b", "inode 9"}},
      // A name change that names no place tells the kernel only of the item.
      {{9, std::nullopt, std::nullopt, ChangeKind::Name}, {"inode 9"}},
      {{2, std::nullopt, std::nullopt, ChangeKind::Everything}, {}},
  };
  // No daemon: applying a change only forgets what the volume keeps and tells the kernel.
  Volume volume(nullptr, HelloInfo{}, VolumeOptions{});
  for (const auto& c : cases) {
    RecordingKernel kernel;
    ChangeFollower::apply(volume, kernel, c.change);
    EXPECT_EQ(kernel.calls, c.calls) << c.change.id;
  }
}

}  // namespace
}  // namespace vorn::fskit_module
