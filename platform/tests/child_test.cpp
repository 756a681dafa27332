// Starting a program with pipes to it: lines read back, its input closed, its status when it is
// stopped, and a program that cannot be executed.
#include "vorn/platform/child.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vorn::platform {
namespace {

TEST(Child, LinesInAndOutThenTheStatus) {
  auto c = Child::start({"/bin/cat"}, {.pipe_stdin = true});
  ASSERT_TRUE(c.has_value()) << c.error();
  const std::string text = "first\nsecond\nlast, unfinished";
  ASSERT_EQ(::write(c->stdin_fd(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  EXPECT_EQ(c->read_line(), "first");
  EXPECT_EQ(c->read_line(), "second");
  // Stopping closes cat's input too: it ends on that or on the signal, whichever comes first.
  const int status = c->stop(SIGTERM);
  EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;
  EXPECT_EQ(c->stop(SIGTERM), -1) << "a second stop does nothing";
  EXPECT_EQ(c->read_line(), std::nullopt) << "the unfinished line is no line";
}

TEST(Child, AProgramThatCannotRunEndsBeforeItsFirstLine) {
  auto c = Child::start({"/nonexistent/program", "--flag"});
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->read_line(), std::nullopt);
  const int status = c->stop(SIGTERM);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 127);
  EXPECT_FALSE(Child::start({}).has_value());
}

TEST(Child, MovedChildrenAreStoppedOnce) {
  auto c = Child::start({"/bin/sh", "-c", "echo ready; exec sleep 60"});
  ASSERT_TRUE(c.has_value());
  Child moved = std::move(*c);
  EXPECT_EQ(moved.read_line(), "ready");
  EXPECT_EQ(c->pid(), -1);
  const int status = moved.stop(SIGKILL);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

}  // namespace
}  // namespace vorn::platform
