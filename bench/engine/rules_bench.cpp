// Local-only rules: 100,000 paths against 200 gitignore rules, beside git check-ignore answering
// the same paths against the same rules (`limit/git_check_ignore`, a whole process per pass, so
// both are timed by the wall clock).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vorn/engine/ignore_rules.h"

namespace {

// Times two matchers over one generated workload: `rules` and `paths` use no random input, so each
// call builds the same lists and both cases answer the same question. One case compiles the rules
// in this process and asks about each path in turn, the other writes both lists into a temporary
// repository and lets git answer the whole batch through the shell.
constexpr int path_count = 100000;
constexpr int rule_count = 200;

// Cycles through eight pattern forms, so 200 rules hold 25 of each.
std::vector<std::string> rules() {
  std::vector<std::string> r;
  for (int i = 0; r.size() < rule_count; ++i) {
    switch (i % 8) {
      case 0: r.push_back("*.tmp" + std::to_string(i)); break;
      case 1: r.push_back("build" + std::to_string(i) + "/"); break;
      case 2: r.push_back("/top" + std::to_string(i)); break;
      case 3: r.push_back("src/**/gen" + std::to_string(i)); break;
      // Re-includes names that the rule four places earlier ignores: i = 4 gives `!keep4.tmp0`
      // after `*.tmp0`. The order matters, since in gitignore the last matching rule wins.
      case 4: r.push_back("!keep" + std::to_string(i) + ".tmp" + std::to_string(i - 4)); break;
      case 5: r.push_back("**/cache" + std::to_string(i)); break;
      case 6: r.push_back("doc/[a-c]*" + std::to_string(i) + ".txt"); break;
      default: r.push_back("log?" + std::to_string(i)); break;
    }
  }
  return r;
}

std::vector<std::string> paths() {
  std::vector<std::string> p;
  p.reserve(path_count);
  // i = 0 gives `src/d0/gen0/bah0.tmp0`, which `*.tmp0` matches; i = 98 gives
  // `build1/d1/bah98.txt`, inside a folder that `build1/` ignores. Every file name carries i, so
  // no path repeats.
  for (int i = 0; p.size() < path_count; ++i) {
    const int a = i % 97, b = (i / 97) % 13;
    std::string s = (i % 3 == 0 ? "src/" : i % 3 == 1 ? "doc/" : "build" + std::to_string(a % 40) + "/");
    s += "d" + std::to_string(b) + "/";
    if (i % 5 == 0) s += "gen" + std::to_string(a) + "/";
    s += (i % 2 ? "f" : "bah") + std::to_string(i) + (i % 4 == 0 ? ".tmp" + std::to_string(a % 200) : ".txt");
    p.push_back(std::move(s));
  }
  return p;
}

void BM_rules_match(benchmark::State& state) {
  vorn::engine::IgnoreRulesBuilder b;
  for (const auto& r : rules()) b.add_line(r);
  auto compiled = b.build();
  if (!compiled) {
    state.SkipWithError("rules did not build");
    return;
  }
  // Built before the loop, like the compiled rules, so only matching is timed.
  const auto ps = paths();
  std::size_t hits = 0;
  for (auto _ : state) {
    for (const auto& p : ps) hits += compiled->matches(p, false) ? 1 : 0;
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * path_count);
}
BENCHMARK(BM_rules_match)->Name("rules/match")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_git_check_ignore(benchmark::State& state) {
  // mkdtemp fills in the X's in place, so this must be a writable array.
  char tmpl[] = "/tmp/vorn-bench-gitXXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::filesystem::path repo(tmpl);
  {
    // The block closes both streams, and so flushes them, before git reads the files.
    std::ofstream gi(repo / ".gitignore");
    for (const auto& r : rules()) gi << r << "\n";
    std::ofstream list(repo / "paths");
    for (const auto& p : paths()) list << p << "\n";
  }
  const std::string env = "HOME=/nonexistent GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null ";
  const std::string init = "cd '" + repo.string() + "' && " + env + "git init -q . > /dev/null 2>&1";
  if (std::system(init.c_str()) != 0) {
    state.SkipWithError("git is not available");
    return;
  }
  const std::string cmd =
      "cd '" + repo.string() + "' && " + env + "git check-ignore --no-index --stdin < paths > /dev/null";
  for (auto _ : state) {
    const int rc = std::system(cmd.c_str());
    benchmark::DoNotOptimize(rc);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * path_count);
  std::filesystem::remove_all(repo);
}
// git works in a child process, whose CPU time this process's own would not include.
BENCHMARK(BM_git_check_ignore)->Name("limit/git_check_ignore")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
