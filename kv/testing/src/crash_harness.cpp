/*
 * Forks a child that reports its progress over a pipe, and kills it after a chosen number of
 * reports. The child's side writes small tagged messages. The parent's side decodes them under a
 * deadline that a complete step report renews, sends SIGKILL, and then keeps reading until the
 * pipe closes, so that reports written before the death aren't lost. Last it collects the exit
 * status, which decides whether the run counts as killed.
 */
#include "vorn/kv/testing/crash_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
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

enum class Read : std::uint8_t { Done, Closed, TimedOut };

// Reads `n` bytes, waiting at most until `until` for each part of them.
Read read_all(int fd, void* p, std::size_t n, std::chrono::steady_clock::time_point until) {
  auto* c = static_cast<char*>(p);
  while (n > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Read::TimedOut;
    pollfd pfd{fd, POLLIN, 0};
    // One wait is capped at a minute, so that a far-off deadline still fits poll's int; the loop
    // then goes round again.
    const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Read::Closed;
    if (ready == 0) continue;  // the loop checks the deadline
    ssize_t r = ::read(fd, c, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return Read::Closed;
    c += r;
    n -= static_cast<std::size_t>(r);
  }
  return Read::Done;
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

// Write errors are ignored because the child ends with status 2 in any case.
void Acks::fail(const std::string& why) {
  char tag = 'F';
  auto len = static_cast<std::uint32_t>(why.size());
  (void)(write_all(fd_, &tag, 1) && write_all(fd_, &len, 4) && write_all(fd_, why.data(), why.size()));
  ::_exit(2);
}

std::chrono::seconds crash_deadline() {
  if (const char* s = std::getenv("VORN_CRASH_DEADLINE_S")) {
    // atol gives 0 for text that isn't a number, so such a value falls back to the default, as do
    // 0 and negative numbers.
    const long n = std::atol(s);
    if (n > 0) return std::chrono::seconds(n);
  }
  return std::chrono::seconds(120);
}

ChildRun run_and_kill(const std::function<void(Acks&)>& body, std::uint64_t kill_after, std::chrono::microseconds delay,
                      std::chrono::milliseconds deadline) {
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
  auto until = std::chrono::steady_clock::now() + deadline;
  // Reads one part of a report; past the deadline the child is killed and the run fails.
  auto read = [&](void* p, std::size_t n) {
    // Once SIGKILL is sent the deadline no longer matters: the child's death closes the pipe, and
    // what is left in it can be drained.
    const Read r = read_all(fds[0], p, n, kill_sent ? std::chrono::steady_clock::time_point::max() : until);
    if (r == Read::TimedOut) {
      ::kill(pid, SIGKILL);
      kill_sent = true;
      run.timed_out = true;
      run.failure = "the child sent no report for " + std::to_string(deadline.count()) + " ms and was killed";
    }
    return r == Read::Done;
  };
  for (;;) {
    char tag;
    // The pipe shows its end only because the parent has closed its own copy of the write end.
    if (!read(&tag, 1)) break;  // the child is gone, or out of time
    if (tag == 'A') {
      Ack a;
      if (!read(&a.n, 8) || !read(&a.a, 8) || !read(&a.b, 8)) break;
      run.acks.push_back(a);
      until = std::chrono::steady_clock::now() + deadline;
      // Tested after a report arrives, so a `kill_after` of 0 acts like 1. The child runs on
      // during the delay, so `acks` can end up with more than `kill_after` entries.
      if (!kill_sent && run.acks.size() >= kill_after) {
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        ::kill(pid, SIGKILL);
        kill_sent = true;
      }
    } else if (tag == 'F') {
      std::uint32_t len = 0;
      if (!read(&len, 4)) break;
      run.failure.resize(len);
      if (!read(run.failure.data(), len)) break;
    } else {
      break;
    }
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Judged by how the child really died, not by `kill_sent`: it may have exited before the signal
  // arrived.
  run.killed = !run.timed_out && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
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
