// The client against helpers that misbehave at the socket: one that accepts and never answers.
// (The client against the real helper is in helper_test.cpp.)
#include "vorn/mount_helper/client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "vorn/testing/temp_dir.h"

namespace vorn::mount_helper {
namespace {

using namespace std::chrono_literals;
using vorn::testing::TempDir;

// A Unix socket that accepts every connection and keeps it open without reading or writing,
// until the listener is destroyed.
class SilentHelper {
 public:
  explicit SilentHelper(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 4) == 0;
    if (ok_)
      acceptor_ = std::thread([this] {
        for (;;) {
          const int c = ::accept(fd_, nullptr, nullptr);
          if (c < 0) return;  // the listener was shut down
          held_.push_back(c);
        }
      });
  }
  ~SilentHelper() {
    ::shutdown(fd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    for (int c : held_) ::close(c);
    ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  std::string path_;
  int fd_ = -1;
  bool ok_ = false;
  std::vector<int> held_;  // touched only by the acceptor until it is joined
  std::thread acceptor_;
};

TEST(MountHelperClient, AHelperThatNeverAnswersEndsTheCallAtItsTimeout) {
  TempDir dir;
  const std::string socket = dir / "silent.sock";
  SilentHelper helper(socket);
  ASSERT_TRUE(helper.ok()) << std::strerror(errno);
  MountHelperClient client(socket, 200ms);
  const std::string expected = "the mount helper at " + socket + " did not answer within 200 ms";
  auto prepared = client.prepareMountpointWithName("Drive");
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error(), expected);
  // The next call on the same client gets its own time-out, not a leftover of the first.
  auto removed = client.removeMountpointWithPath("/Volumes/Drive");
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error(), expected);
}

}  // namespace
}  // namespace vorn::mount_helper
