// A program started with a pipe from its standard output (its first line usually says where it
// listens) and, when asked, one to its standard input; stopped with a signal and reaped when its
// owner is done with it. No shell and no path search: the first argument is the program's path.
// For tests and benchmarks, which start the daemons they talk to.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace vorn::platform {

class Child {
 public:
  struct Options {
    bool pipe_stdin = false;  // else the child keeps this process's standard input
  };
  // Starts `args[0]` with `args`. A program that cannot be executed ends its child with status
  // 127, which shows as output that ends before its first line. The reason pipe or fork failed.
  static std::expected<Child, std::string> start(std::vector<std::string> args, Options options);
  static std::expected<Child, std::string> start(std::vector<std::string> args);
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { (void)stop(SIGTERM); }

  // The next line of the child's standard output, without its newline; none once the output
  // ended first.
  std::optional<std::string> read_line();
  // Closes this side of the child's standard output (a child that writes more gets SIGPIPE).
  void close_stdout();
  // The write end of the child's standard input (with `pipe_stdin`), else -1.
  int stdin_fd() const { return stdin_; }
  // Sends the signal and waits for the child: its wait status, or -1 when it was stopped before.
  int stop(int signal);
  pid_t pid() const { return pid_; }

 private:
  Child() = default;
  pid_t pid_ = -1;
  int stdout_ = -1;
  int stdin_ = -1;
  std::string buffer_;
};

}  // namespace vorn::platform
