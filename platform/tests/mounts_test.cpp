#include "vorn/platform/mounts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "vorn/platform/fd.h"
#include "vorn/testing/temp_dir.h"

namespace vorn::platform {
namespace {

using vorn::testing::TempDir;

// /proc is mounted on its own in every Linux system this runs on, so it stands for "something is
// mounted here" without the test mounting anything.
TEST(MountRoot, TellsMountRootsFromPlainFoldersLinksAndMissingEntries) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "plain").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("/proc", (dir / "link").c_str()), 0);
  UniqueFd root(::open("/", O_RDONLY | O_DIRECTORY));
  UniqueFd tmp(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(root.ok() && tmp.ok());

  auto proc = is_mount_root(root.get(), "proc");
  ASSERT_TRUE(proc.has_value());
  EXPECT_TRUE(*proc);

  auto plain = is_mount_root(tmp.get(), "plain");
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(*plain);

  // The link points at a mount root but is not one itself.
  auto link = is_mount_root(tmp.get(), "link");
  ASSERT_TRUE(link.has_value());
  EXPECT_FALSE(*link);

  auto missing = is_mount_root(tmp.get(), "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().value(), ENOENT);
}

}  // namespace
}  // namespace vorn::platform
