/*
 * Runs `rotate_if_large` and `rotate_logs` on real files in a temporary directory. A rotation
 * moves each numbered copy up by one, puts the log's bytes into `.1` and leaves the log itself
 * empty under its old name. The direct calls pin the size limit, the shift and a writer that stays
 * open; the last test drives the periodic task through a manual clock, so its interval passes only
 * when the test advances it.
 */
#include "vorn/daemon/log_rotation.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "vorn/runtime/runtime.h"
#include "vorn/testing/temp_dir.h"

namespace vorn::daemon {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened also reads as "", so an empty result alone does not show that the
// file exists.
std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(LogRotation, PastTheLimitCopiesShiftAndTheOldestGoes) {
  testing::TempDir t;
  const fs::path log = fs::path(t.path()) / "vorn.log";
  // Each copy holds different text, so the shift can be followed: "one" goes from `.1` to `.2`,
  // "two" from `.2` to `.3`, and "three" is dropped.
  std::ofstream(log.string() + ".1") << "one";
  std::ofstream(log.string() + ".2") << "two";
  std::ofstream(log.string() + ".3") << "three";
  std::ofstream(log) << std::string(11, 'x');

  auto small = rotate_if_large(log, 11);  // at the limit: not past it
  ASSERT_TRUE(small);
  EXPECT_FALSE(*small);

  auto done = rotate_if_large(log, 10);
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(*done);
  EXPECT_EQ(read(log), "");
  EXPECT_EQ(read(log.string() + ".1"), std::string(11, 'x'));
  EXPECT_EQ(read(log.string() + ".2"), "one");
  EXPECT_EQ(read(log.string() + ".3"), "two");
  EXPECT_FALSE(fs::exists(log.string() + ".4"));
}

TEST(LogRotation, AWriterKeepsWritingIntoTheLogFile) {
  testing::TempDir t;
  const fs::path log = fs::path(t.path()) / "vorn.log";
  // As the companion app holds it: one descriptor opened for appending.
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "0123456789ab", 12), 12);
  ASSERT_TRUE(rotate_if_large(log, 10).value_or(false));
  // The descriptor still refers to the same file, now 0 bytes long. O_APPEND puts this write at
  // the current end, offset 0; a plain descriptor would write at its old offset 12 and leave a gap
  // of zero bytes before "next".
  ASSERT_EQ(::write(fd, "next", 4), 4);
  ::close(fd);
  EXPECT_EQ(read(log), "next");
  EXPECT_EQ(read(log.string() + ".1"), "0123456789ab");
}

TEST(LogRotation, AMissingFileIsNoFailure) {
  testing::TempDir t;
  auto r = rotate_if_large(fs::path(t.path()) / "absent.log");
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

// Waits (without a time limit) until the task sleeps on the clock again.
void until_asleep(runtime::ManualClock& clock) {
  while (clock.sleepers() == 0) std::this_thread::yield();
}

TEST(LogRotation, TheTaskChecksOnItsClock) {
  testing::TempDir t;
  const fs::path log = fs::path(t.path()) / "vorn.log";
  auto clock = std::make_shared<runtime::ManualClock>();
  runtime::Runtime rt;
  auto task = runtime::spawn_task(rt.executor(), rotate_logs(log, clock, std::chrono::seconds(600)), "rotation");
  // The file may only be written after this wait: the first check runs on the runtime's side and
  // could otherwise find the large file and rotate it before the clock moves.
  until_asleep(*clock);  // the first check found no file
  std::ofstream(log) << std::string(log_rotate_bytes + 1, 'x');
  clock->advance(std::chrono::seconds(599));
  EXPECT_EQ(clock->sleepers(), 1u);  // not due yet: nothing ran
  EXPECT_FALSE(fs::exists(log.string() + ".1"));
  clock->advance(std::chrono::seconds(1));
  until_asleep(*clock);  // checked, and asleep again
  EXPECT_EQ(fs::file_size(log.string() + ".1"), log_rotate_bytes + 1);
  EXPECT_EQ(fs::file_size(log), 0u);
  // Cancelling has to come before the join: the task is asleep on a clock nobody advances any
  // more, so the join would not return by itself.
  task.cancel();
  rt.block_on(task.join());
}

}  // namespace
}  // namespace vorn::daemon
