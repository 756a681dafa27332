/*
 * Starts a program as a child process, reads its output line by line and ends it. start makes the
 * pipes and forks; the Child it returns owns the process id and the parent's pipe ends, with -1
 * standing for what it does not hold. read_line takes lines out of buffer_ and refills it from the
 * output pipe, and stop closes the pipes, signals the process and collects it.
 */
#include "vorn/platform/child.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace vorn::platform {

std::expected<Child, std::string> Child::start(std::vector<std::string> args, Options options) {
  if (args.empty()) return std::unexpected("no program to start");
  int out[2];
  int in[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  if (options.pipe_stdin && ::pipe2(in, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return std::unexpected(std::string("pipe: ") + std::strerror(e));
  }
  // Built before the fork, because allocating memory in the forked child of a threaded process can
  // deadlock.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    for (int fd : {out[0], out[1], in[0], in[1]})
      if (fd >= 0) ::close(fd);
    return std::unexpected(std::string("fork: ") + std::strerror(e));
  }
  // execv searches no PATH, so the first argument must be a path. A program that cannot be run
  // shows as exit code 127, not as an error from start.
  if (pid == 0) {
    // dup2 clears close-on-exec on the copies the program keeps.
    ::dup2(out[1], 1);
    if (options.pipe_stdin) ::dup2(in[0], 0);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  Child c;
  c.pid_ = pid;
  c.stdout_ = out[0];
  if (options.pipe_stdin) {
    ::close(in[0]);
    c.stdin_ = in[1];
  }
  return c;
}

std::expected<Child, std::string> Child::start(std::vector<std::string> args) {
  return start(std::move(args), Options{});
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdout_(std::exchange(other.stdout_, -1)),
      stdin_(std::exchange(other.stdin_, -1)),
      buffer_(std::move(other.buffer_)) {}

Child& Child::operator=(Child&& other) noexcept {
  // The process held so far is stopped and waited for first, or it and its pipes would be lost.
  if (this != &other) {
    (void)stop(SIGTERM);
    pid_ = std::exchange(other.pid_, -1);
    stdout_ = std::exchange(other.stdout_, -1);
    stdin_ = std::exchange(other.stdin_, -1);
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

std::optional<std::string> Child::read_line() {
  for (;;) {
    const auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    if (stdout_ < 0) return std::nullopt;
    std::array<char, 4096> chunk{};
    const ssize_t n = ::read(stdout_, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close_stdout();
      return std::nullopt;
    }
    buffer_.append(chunk.data(), static_cast<std::size_t>(n));
  }
}

void Child::close_stdout() {
  if (stdout_ >= 0) ::close(stdout_);
  stdout_ = -1;
}

// Blocks until the process has ended. The result is the raw wait status, not the exit code: on
// Linux exit code 127 comes back as 127 * 256 = 32512. Without a process it is -1.
int Child::stop(int signal) {
  close_stdout();
  if (stdin_ >= 0) ::close(stdin_);
  stdin_ = -1;
  if (pid_ <= 0) return -1;
  ::kill(pid_, signal);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return status;
}

}  // namespace vorn::platform
