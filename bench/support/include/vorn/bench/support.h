// What the benchmarks share: a scratch folder, the test peers' settings from the environment,
// bytes that do not compress, and the timing of an outside program (boto3 beside our client).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "vorn/base/bytes.h"
#include "vorn/testing/bytes.h"

namespace vorn::bench {

// A fresh folder, removed with everything in it. Under $VORN_BENCH_DIR when set (to measure on
// a chosen file system), else under the system's temporary folder.
struct Dir {
  std::filesystem::path path;

  explicit Dir(const char* name = "bench") {
    const char* base = std::getenv("VORN_BENCH_DIR");
    const std::filesystem::path parent =
        base != nullptr && *base != '\0' ? std::filesystem::path(base) : std::filesystem::temp_directory_path();
    std::string pattern = (parent / (std::string("vorn-") + name + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// A variable of the environment; none when unset or empty.
inline std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// The s3rver the test script starts (or one named for the benchmarks alone), and its bucket.
inline std::optional<std::string> s3rver_url() {
  if (auto u = env("VORN_BENCH_S3RVER_URL")) return u;
  return env("VORN_TEST_S3RVER_URL");
}
inline std::string s3rver_bucket() { return env("VORN_TEST_S3RVER_BUCKET").value_or("vorn-test"); }

// Incompressible bytes, the same for the same seed (shared with the tests).
using vorn::testing::random_bytes;

// Runs the boto3 reference `cmd` (with s3rver's fixed keys) once per iteration. The program
// prints the seconds its own transfers took, which become the iteration's (manual) time; the
// bytes it moved per iteration give `boto3_MiB_per_s`. False, with the run marked skipped, when
// the program cannot run or fails.
inline bool time_boto3(benchmark::State& state, const std::string& cmd, double bytes_per_iteration) {
  ::setenv("AWS_ACCESS_KEY_ID", "S3RVER", 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", "S3RVER", 1);
  double total = 0;
  for (auto _ : state) {
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) {
      state.SkipWithError("cannot run boto3");
      return false;
    }
    char buf[64] = {};
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
    if (::pclose(p) != 0 || n == 0) {
      state.SkipWithError("boto3 failed");
      return false;
    }
    const double seconds = std::atof(buf);
    total += seconds;
    state.SetIterationTime(seconds);
  }
  const double bytes = static_cast<double>(state.iterations()) * bytes_per_iteration;
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["boto3_MiB_per_s"] = bytes / total / (1024.0 * 1024.0);
  return true;
}

}  // namespace vorn::bench
