/*
 * Runs the file calls of the platform layer on real files, each test in a temporary folder of its
 * own, and checks the outcome with plain system calls and streams. The copy, clone and tmpfs tests
 * share one path: make_source prepares a file with known bytes, mode, time and attribute, and
 * expect_copy_of compares a target with it. Failures are checked by their errno value where the
 * call reports one. What the file system can do varies, so the clone test accepts either outcome
 * and the sparse and tmpfs tests can skip themselves.
 */
#include "vorn/platform/files.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "vorn/platform/fd.h"
#include "vorn/platform/xattr.h"
#include "vorn/testing/temp_dir.h"

namespace vorn::platform {
namespace {

using vorn::testing::TempDir;

void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
// Uses lstat, so for a link this describes the link and not the file it points at.
struct stat stat_of(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A source file with a mode, a modification time and an attribute that a copy must keep.
std::string make_source(const TempDir& dir) {
  const std::string src = dir / "src";
  // 3 MiB and 4 bytes: 3,145,728 + 4 = 3,145,732. The sparse test counts on this exact size.
  write_file(src, std::string(3 << 20, 'q') + "tail");
  ::chmod(src.c_str(), 0640);
  // The time is in milliseconds: 1,600,000,000 s and 123 ms, read back as 123,000,000 ns. It is
  // set after the write, which would otherwise move it to the present.
  set_times(src, 1'600'000'000'123);
  EXPECT_TRUE(set_xattr(src, "com.vorn.local-id", bytes("0123")));
  return src;
}

// The attribute is compared with the literal value that make_source sets, so src has to come from
// there.
void expect_copy_of(const std::string& src, const std::string& dst) {
  EXPECT_EQ(read_file(dst), read_file(src));
  const auto a = stat_of(src), b = stat_of(dst);
  EXPECT_EQ(b.st_mode & 07777, a.st_mode & 07777);
  EXPECT_EQ(b.st_mtim.tv_sec, a.st_mtim.tv_sec);
  EXPECT_EQ(b.st_mtim.tv_nsec, a.st_mtim.tv_nsec);
  EXPECT_EQ(read_xattr(dst, "com.vorn.local-id"), bytes("0123"));
}

TEST(Files, CopyKeepsBytesModeTimeAndAttributes) {
  TempDir dir;
  const std::string src = make_source(dir);
  EXPECT_EQ(stat_of(src).st_mtim.tv_nsec, 123'000'000);
  const std::string dst = dir / "dst";
  // The target exists beforehand: copy_file replaces it, where clone_file refuses.
  write_file(dst, "an older, longer file that the copy replaces whole and more");
  ASSERT_TRUE(copy_file(src, dst));
  expect_copy_of(src, dst);
  EXPECT_EQ(copy_file(dir / "missing", dir / "x").error().value(), ENOENT);
}

TEST(Files, CopyKeepsTheHolesOfASparseSource) {
  TempDir dir;
  const std::string src = dir / "sparse";
  constexpr std::uint64_t mib = 1 << 20, size = 64 * mib;
  {
    UniqueFd fd(::open(src.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.ok());
    ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(size)), 0);
    const std::vector<std::uint8_t> piece(mib, 0x5a);
    ASSERT_TRUE(pwrite_full(fd.get(), piece, 0));
    // Data lies at 0 to 1 MiB and 40 to 41 MiB; the other 62 MiB were never written and read as
    // zeros.
    ASSERT_TRUE(pwrite_full(fd.get(), piece, 40 * mib));
  }
  auto data = data_bytes(src);
  ASSERT_TRUE(data);
  // Without hole reporting the whole 64 MiB count as data, and the checks below would mean
  // nothing.
  if (*data == size) GTEST_SKIP() << "this file system does not tell holes apart";
  EXPECT_EQ(*data, 2 * mib);

  const std::string dst = dir / "copy";
  ASSERT_TRUE(copy_file(src, dst));
  EXPECT_EQ(read_file(dst), read_file(src));
  EXPECT_EQ(static_cast<std::uint64_t>(stat_of(dst).st_size), size);
  // st_blocks counts units of 512 bytes. The limit is twice the 2 MiB of data, which leaves room
  // for the file system's own rounding but not for 62 MiB of written zeros.
  EXPECT_LE(static_cast<std::uint64_t>(stat_of(dst).st_blocks) * 512, 4 * mib) << "the holes were written out";
  EXPECT_EQ(data_bytes(dst), 2 * mib);

  // A file without holes is all data; a missing one is the system's error.
  const std::string dense = make_source(dir);
  EXPECT_EQ(data_bytes(dense), (3u << 20) + 4);
  EXPECT_EQ(data_bytes(dir / "missing").error().value(), ENOENT);
}

TEST(Files, CloneMakesAnExclusiveTargetOrNothing) {
  TempDir dir;
  const std::string src = make_source(dir);
  const std::string dst = dir / "clone";
  // Whether a clone can be made depends on the file system under the temporary folder, so a
  // refusal passes too, as long as nothing is left at the target.
  if (clone_file(src, dst)) {
    expect_copy_of(src, dst);
  } else {
    EXPECT_FALSE(std::filesystem::exists(dst)) << "a failed clone leaves no target";
  }
  // An existing target is never touched.
  const std::string taken = dir / "taken";
  write_file(taken, "keep me");
  EXPECT_FALSE(clone_file(src, taken));
  EXPECT_EQ(read_file(taken), "keep me");
  // The explicit length keeps the zero byte in the name. Cut at that byte it would be "a", a name
  // that is free here, so the refusal comes from the byte itself.
  EXPECT_FALSE(clone_file(src, std::string("a\0b", 3)));
}

TEST(Files, SyncsAndSpace) {
  TempDir dir;
  EXPECT_TRUE(sync_dir(dir.path()));
  EXPECT_EQ(sync_dir(dir / "missing").error().value(), ENOENT);
  const std::string f = dir / "f";
  write_file(f, "x");
  const int fd = ::open(f.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(full_sync(fd));
  ::close(fd);
  // The number is still in fd but no longer names an open file.
  EXPECT_EQ(full_sync(fd).error().value(), EBADF);

  auto space = disk_space(dir.path());
  ASSERT_TRUE(space);
  EXPECT_GT(space->total_bytes, 0u);
  EXPECT_LE(space->free_bytes, space->total_bytes);
  // Cut at its zero byte this path would be /tmp and could give an answer; the whole string is
  // refused instead.
  EXPECT_EQ(disk_space(std::string("/tmp\0x", 6)), std::nullopt);
  EXPECT_EQ(disk_space(dir / "missing"), std::nullopt);
}

TEST(Files, PositionalReadsAndWritesAreWhole) {
  TempDir dir;
  const std::string f = dir / "f";
  const int fd = ::open(f.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  const std::string text = "hello, positional world";
  // The file is empty, so writing 23 bytes at offset 10 makes it 33 bytes long. The read below
  // asks for 64 from the same offset and gets 23; one at 1000 starts past the end and gets 0.
  ASSERT_TRUE(pwrite_full(fd, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 10));
  std::vector<std::uint8_t> out(64);
  auto n = pread_full(fd, out, 10);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, text.size());  // a short file gives what it has
  EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<long>(*n)), text);
  EXPECT_EQ(pread_full(fd, out, 1000).value(), 0u);
  ::close(fd);
}

TEST(Files, PositionalFailuresAreTheSystemsError) {
  TempDir dir;
  const std::string f = dir / "f";
  write_file(f, "some bytes");
  const int ro = ::open(f.c_str(), O_RDONLY);
  const int wo = ::open(f.c_str(), O_WRONLY);
  int pipe_fds[2];
  ASSERT_GE(ro, 0);
  ASSERT_GE(wo, 0);
  ASSERT_EQ(::pipe(pipe_fds), 0);
  std::vector<std::uint8_t> buf(4, 'x');
  // Each descriptor is used against the direction it was opened for. The pipe ends below have the
  // right direction but no offsets, hence ESPIPE.
  EXPECT_EQ(pread_full(wo, buf, 0).error().value(), EBADF);
  EXPECT_EQ(pwrite_full(ro, buf, 0).error().value(), EBADF);
  EXPECT_EQ(pread_full(pipe_fds[0], buf, 0).error().value(), ESPIPE);
  EXPECT_EQ(pwrite_full(pipe_fds[1], buf, 0).error().value(), ESPIPE);
  const int full = ::open("/dev/full", O_WRONLY);
  if (full >= 0) {
    EXPECT_EQ(pwrite_full(full, buf, 0).error().value(), ENOSPC);
    ::close(full);
  }
  // Nothing to read or write is no failure, whatever the offset.
  EXPECT_EQ(pread_full(ro, std::span<std::uint8_t>(), 1 << 20).value(), 0u);
  EXPECT_TRUE(pwrite_full(wo, std::span<const std::uint8_t>(), 0));
  for (const int fd : {ro, wo, pipe_fds[0], pipe_fds[1]}) ::close(fd);
}

TEST(Files, ModeAndTimesOfTheEntryItself) {
  TempDir dir;
  const std::string f = dir / "f", link = dir / "link", sub = dir / "sub";
  write_file(f, "x");
  ASSERT_EQ(::symlink(f.c_str(), link.c_str()), 0);
  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  // The mode carries the regular-file type bit, as st_mode does; the permission bits that result
  // are 0640.
  set_mode(f, 0100640);
  EXPECT_EQ(stat_of(f).st_mode & 07777, 0640u);

  const auto before = stat_of(f).st_mtim;
  set_times(link, 1000);  // a link is not followed: the file keeps its time
  EXPECT_EQ(stat_of(f).st_mtim.tv_sec, before.tv_sec);
  const auto dir_before = stat_of(sub).st_mtim;
  set_times(sub, 1000);  // nor does a folder change
  EXPECT_EQ(stat_of(sub).st_mtim.tv_sec, dir_before.tv_sec);
  // 86,400,007 ms splits into 86,400 s and 7 ms, which is 7,000,000 ns.
  set_times(f, 86'400'007);
  EXPECT_EQ(stat_of(f).st_mtim.tv_sec, 86'400);
  EXPECT_EQ(stat_of(f).st_mtim.tv_nsec, 7'000'000);
}

// The same calls on a tmpfs the test mounts (skipped where mounting is refused): attributes,
// clones that the file system cannot make, and a copy across file systems.
TEST(Files, OnATmpfs) {
  TempDir dir;
  const std::string mnt = dir / "mnt";
  ASSERT_EQ(::mkdir(mnt.c_str(), 0700), 0);
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=16m") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  // Declared after dir, so it is destroyed first: the tmpfs is detached before the temporary
  // folder goes, also when an ASSERT leaves the test early.
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{mnt};

  const std::string src = make_source(dir);
  const std::string there = mnt + "/copy";
  ASSERT_TRUE(copy_file(src, there));  // across file systems
  expect_copy_of(src, there);
  EXPECT_FALSE(clone_file(there, mnt + "/clone"));
  EXPECT_FALSE(std::filesystem::exists(mnt + "/clone"));
  EXPECT_TRUE(sync_dir(mnt));
  auto space = disk_space(mnt);
  ASSERT_TRUE(space);
  // The mount option size=16m gives 16 << 20 = 16,777,216 bytes.
  EXPECT_EQ(space->total_bytes, 16u << 20);
}

}  // namespace
}  // namespace vorn::platform
