// The wait after failed cycles: doubling from the base, the cap, and a jitter from the wall clock.
#include "vorn/sync/config.h"

#include <gtest/gtest.h>

namespace vorn::sync {
namespace {

using namespace std::chrono_literals;

TEST(SyncConfigBackoff, DoublesToTheCapWithAJitterBelowAQuarter) {
  // A wall clock on a whole second: no jitter, the bare steps.
  auto whole = std::make_shared<runtime::ManualClock>();
  // 0.999999999 s past a whole second: the jitter is that many nanoseconds modulo a quarter.
  auto late = std::make_shared<runtime::ManualClock>(runtime::Clock::WallTime{1767225600s + 999'999'999ns});
  struct Case {
    std::uint32_t failures;
    std::chrono::milliseconds bare, jittered;
  } cases[] = {
      {0, 2s, 2499ms},
      {1, 4s, 4999ms},
      {2, 8s, 9999ms},
      {3, 16s, 19999ms},
      {4, 32s, 39999ms},
      {5, 60s, 69999ms},
      {16, 60s, 69999ms},
      {4'294'967'295u, 60s, 69999ms},
  };
  for (const auto& c : cases) {
    SyncConfig config = SyncConfig::make("http://127.0.0.1:1");
    config.clock = whole;
    EXPECT_EQ(config.backoff(c.failures), c.bare) << c.failures;
    config.clock = late;
    EXPECT_EQ(config.backoff(c.failures), c.jittered) << c.failures;
  }
  // A base so large that doubling it overflows still waits the cap; a zero base never jitters.
  SyncConfig huge = SyncConfig::make("http://127.0.0.1:1");
  huge.backoff_base = std::chrono::milliseconds::max();
  huge.clock = whole;
  EXPECT_EQ(huge.backoff(3), 60s);
  SyncConfig zero = SyncConfig::make("http://127.0.0.1:1");
  zero.backoff_base = 0ms;
  zero.clock = late;
  EXPECT_EQ(zero.backoff(7), 0ms);
  // Before the epoch there is no jitter.
  SyncConfig early = SyncConfig::make("http://127.0.0.1:1");
  early.clock = std::make_shared<runtime::ManualClock>(runtime::Clock::WallTime{-1500ms});
  EXPECT_EQ(early.backoff(0), 2s);
}

}  // namespace
}  // namespace vorn::sync
