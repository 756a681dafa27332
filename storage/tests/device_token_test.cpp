#include "vorn/storage/credentials/device_token.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

namespace vorn::storage {
namespace {

constexpr const char* env = "VORN_TEST_DEVICE_TOKEN";

std::optional<std::string> value(const std::optional<model::DeviceToken>& t) {
  if (!t) return std::nullopt;
  return t->get();
}

TEST(DeviceTokenCell, EnvironmentUntilGivenNeverTrimmed) {
  detail::DeviceTokenCell cell;
  ::unsetenv(env);
  EXPECT_EQ(value(cell.get(env)), std::nullopt);
  ::setenv(env, "", 1);
  EXPECT_EQ(value(cell.get(env)), std::nullopt);
  ::setenv(env, "\xff\xfe", 1);
  EXPECT_EQ(value(cell.get(env)), std::nullopt);
  ::setenv(env, " spaced token ", 1);
  EXPECT_EQ(value(cell.get(env)), " spaced token ");
  ::setenv(env, "changed", 1);
  EXPECT_EQ(value(cell.get(env)), "changed");
  // A token from the environment cannot be rotated, and each call made its own.
  EXPECT_FALSE(cell.replace("rotated"));
  EXPECT_EQ(value(cell.get(env)), "changed");
  ::unsetenv(env);
}

TEST(DeviceTokenCell, GivenOnceThenSharedAndReplaceable) {
  detail::DeviceTokenCell cell;
  ::setenv(env, "from-env", 1);
  EXPECT_TRUE(cell.give("first"));
  EXPECT_FALSE(cell.give("second"));
  auto before = cell.get(env);
  EXPECT_EQ(value(before), "first");  // the given token wins over the environment
  EXPECT_TRUE(cell.replace("rotated"));
  EXPECT_EQ(value(before), "rotated");  // a handle taken earlier reads the new value
  EXPECT_EQ(value(cell.get(env)), "rotated");
  EXPECT_TRUE(cell.replace(""));
  EXPECT_EQ(value(cell.get(env)), std::nullopt);
  ::unsetenv(env);
}

TEST(DeviceTokenCell, ExactlyOneConcurrentGiveWins) {
  detail::DeviceTokenCell cell;
  std::atomic<int> wins{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { wins += cell.give("t" + std::to_string(i)) ? 1 : 0; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 1);
}

TEST(DeviceToken, ProcessCell) {
  // The process-wide functions over one cell: given once, replaced for all. The cell is never
  // emptied, so a repeated run (--gtest_repeat) finds it filled by the first and starts from
  // the first run's value again.
  static bool first_run = true;
  if (std::exchange(first_run, false)) {
    ASSERT_TRUE(give_device_token("process token"));
  } else {
    EXPECT_FALSE(give_device_token("process token"));
    ASSERT_TRUE(replace_device_token("process token"));
  }
  EXPECT_FALSE(give_device_token("another"));
  auto held = device_token();
  EXPECT_EQ(value(held), "process token");
  EXPECT_TRUE(replace_device_token("process token 2"));
  EXPECT_EQ(value(held), "process token 2");
  EXPECT_EQ(value(device_token()), "process token 2");
}

}  // namespace
}  // namespace vorn::storage
