// Running a writer in a child process and killing it with SIGKILL at a chosen moment.
//
// The child runs `body` with an `Acks` through which it reports each step it has finished (a
// commit that returned, with a number the test chooses); the parent reads the reports and kills
// the child once it has seen `kill_after` of them and then waited `delay`, or, failing the run,
// once the child has gone `deadline` without a report (a hung child never hangs the suite). The child never returns
// into the test framework: it leaves with _exit(0) when `body` returns (or _exit(2) when it
// reports a failure).
//
// Fork the child before the parent opens the database: a SQLite connection must not cross a fork.
// The number of runs a crash test makes comes from `crash_runs`: the environment variable
// VORN_CRASH_RUNS when set (a long mode: hundreds), else the given default.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vorn::kv::testing {

// One report: the step's number and two values the test gives meaning to (a digest of the state
// after the step, a counter).
struct Ack {
  std::uint64_t n = 0;
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  friend bool operator==(const Ack&, const Ack&) = default;
};

class Acks {
 public:
  explicit Acks(int fd) : fd_(fd) {}
  // Reports a finished step. Blocks only if the parent stops reading.
  void ack(std::uint64_t n, std::uint64_t a = 0, std::uint64_t b = 0);
  // Reports that the child met an error it did not expect, then ends the child.
  [[noreturn]] void fail(const std::string& why);

 private:
  int fd_;
};

struct ChildRun {
  std::vector<Ack> acks;  // in the order the child sent them
  bool killed = false;    // false: the child ended by itself first, or passed its deadline
  bool timed_out = false;           // the child sent no report for `deadline` and was killed
  int exit_status = -1;             // the child's exit status when it ended by itself
  std::string failure;              // what the child reported through `fail`, or the deadline passed
};

// How long a child may go without a report before it is killed and the run fails: the
// environment variable VORN_CRASH_DEADLINE_S when set, else 120 s.
std::chrono::seconds crash_deadline();

ChildRun run_and_kill(const std::function<void(Acks&)>& body, std::uint64_t kill_after, std::chrono::microseconds delay,
                      std::chrono::milliseconds deadline = crash_deadline());

int crash_runs(int default_runs);

}  // namespace vorn::kv::testing
