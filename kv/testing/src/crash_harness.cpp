#include "vorn/kv/testing/crash_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "vorn/base/check.h"

namespace vorn::kv::testing {
namespace {

// A report: tag 'A' with three 8-byte numbers, or tag 'F', a 4-byte length and the text.
bool write_all(int fd, const void* p, std::size_t n) {
  auto* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t w = ::write(fd, c, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    c += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool read_all(int fd, void* p, std::size_t n) {
  auto* c = static_cast<char*>(p);
  while (n > 0) {
    ssize_t r = ::read(fd, c, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    c += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace

void Acks::ack(std::uint64_t n, std::uint64_t a, std::uint64_t b) {
  char buf[25];
  buf[0] = 'A';
  Ack ack{n, a, b};
  std::memcpy(buf + 1, &ack.n, 8);
  std::memcpy(buf + 9, &ack.a, 8);
  std::memcpy(buf + 17, &ack.b, 8);
  if (!write_all(fd_, buf, sizeof buf)) ::_exit(3);
}

void Acks::fail(const std::string& why) {
  char tag = 'F';
  auto len = static_cast<std::uint32_t>(why.size());
  (void)(write_all(fd_, &tag, 1) && write_all(fd_, &len, 4) && write_all(fd_, why.data(), why.size()));
  ::_exit(2);
}

ChildRun run_and_kill(const std::function<void(Acks&)>& body, std::uint64_t kill_after,
                      std::chrono::microseconds delay) {
  int fds[2];
  VORN_CHECK(::pipe2(fds, O_CLOEXEC) == 0, "crash harness: pipe");
  pid_t pid = ::fork();
  VORN_CHECK(pid >= 0, "crash harness: fork");
  if (pid == 0) {
    ::close(fds[0]);
    Acks acks(fds[1]);
    body(acks);
    ::_exit(0);
  }
  ::close(fds[1]);
  ChildRun run;
  bool kill_sent = false;
  for (;;) {
    char tag;
    if (!read_all(fds[0], &tag, 1)) break;  // the child is gone
    if (tag == 'A') {
      Ack a;
      if (!read_all(fds[0], &a.n, 8) || !read_all(fds[0], &a.a, 8) || !read_all(fds[0], &a.b, 8)) break;
      run.acks.push_back(a);
      if (!kill_sent && run.acks.size() >= kill_after) {
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        ::kill(pid, SIGKILL);
        kill_sent = true;
      }
    } else if (tag == 'F') {
      std::uint32_t len = 0;
      if (!read_all(fds[0], &len, 4)) break;
      run.failure.resize(len);
      if (!read_all(fds[0], run.failure.data(), len)) break;
    } else {
      break;
    }
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  if (WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
  return run;
}

int crash_runs(int default_runs) {
  if (const char* s = std::getenv("VORN_CRASH_RUNS")) {
    int n = std::atoi(s);
    if (n > 0) return n;
  }
  return default_runs;
}

}  // namespace vorn::kv::testing
