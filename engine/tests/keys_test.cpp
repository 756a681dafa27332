#include "vorn/engine/keys.h"

#include "vorn/testing/log.h"

#include <gtest/gtest.h>

#include <sstream>

namespace vorn::engine {
namespace {

std::shared_ptr<const model::Keyring> ring(std::vector<std::uint32_t> versions, std::uint32_t current) {
  std::vector<model::DriveKey> keys;
  for (auto v : versions) {
    std::array<std::uint8_t, 32> k{};
    k[0] = static_cast<std::uint8_t>(v);
    keys.emplace_back(v, k);
  }
  const std::string ctx = "drive-1";
  auto r = model::Keyring::make(std::span(reinterpret_cast<const std::uint8_t*>(ctx.data()), ctx.size()), keys,
                                current);
  EXPECT_TRUE(r);
  return std::make_shared<const model::Keyring>(std::move(*r));
}

using Captured = vorn::testing::CapturedLog;

TEST(Keys, StatesMoveOnlyForward) {
  Captured log;
  Keys keys(Keys::Unknown{});
  auto sealer = keys.sealer();
  ASSERT_FALSE(sealer);
  EXPECT_EQ(sealer.error(), (EngineError{EngineError::KeysPending{}}));
  EXPECT_FALSE(keys.set(Keys::Unknown{}));
  EXPECT_TRUE(keys.set(Keys::Plain{}));
  EXPECT_NE(log.take().find("event=keys_changed from=unknown to=plain"), std::string::npos);
  EXPECT_FALSE(keys.set(Keys::Plain{}));
  EXPECT_EQ(keys.sealer().value(), nullptr);
  EXPECT_EQ(keys.keyring()->opener(1), nullptr);  // the empty keyring opens nothing

  ASSERT_TRUE(keys.set(Keys::Sealed{ring({1}, 1)}));
  EXPECT_NE(log.take().find("current=1"), std::string::npos);
  EXPECT_EQ(keys.sealer().value()->version(), 1u);
  EXPECT_FALSE(keys.set(Keys::Sealed{ring({1}, 1)}));  // the same versions: no change, no log
  EXPECT_EQ(log.take(), "");
  EXPECT_TRUE(keys.set(Keys::Sealed{ring({1, 2}, 2)}));
  EXPECT_NE(log.take().find("from=sealed to=sealed current=2"), std::string::npos);

  for (Keys::State down : {Keys::State{Keys::Plain{}}, Keys::State{Keys::Unknown{}}}) {
    EXPECT_FALSE(keys.set(down));
    EXPECT_NE(log.take().find("event=keys_downgrade_refused"), std::string::npos);
    EXPECT_EQ(keys.state_name(), "sealed");
    EXPECT_EQ(keys.sealer().value()->version(), 2u);
  }
}

TEST(Allowance, StorageStates) {
  Allowance a(1000);
  const std::pair<std::uint64_t, StorageState> cases[] = {
      {0, StorageState::Ok},         {799, StorageState::Ok},       {800, StorageState::Warning},
      {949, StorageState::Warning},  {950, StorageState::Critical}, {999, StorageState::Critical},
      {1000, StorageState::Full},    {UINT64_MAX, StorageState::Full}};
  for (auto [used, state] : cases) EXPECT_EQ(a.storage_state(used), state) << used;
  Allowance none(0);
  EXPECT_EQ(none.storage_state(0), StorageState::Full);
  // A huge capacity: the percentage saturates instead of wrapping.
  Allowance huge(UINT64_MAX);
  EXPECT_EQ(huge.storage_state(UINT64_MAX / 2), StorageState::Ok);
}

TEST(Allowance, PooledCapacity) {
  Allowance a(5000);
  EXPECT_EQ(a.pool(), 5000u);
  EXPECT_FALSE(a.update_pooled(5000, 0));
  EXPECT_TRUE(a.update_pooled(5000, 2000));
  EXPECT_EQ(a.capacity(), 3000u);
  EXPECT_EQ(a.organization_used(500), 2500u);
  EXPECT_TRUE(a.update_pooled(1000, 2000));
  EXPECT_EQ(a.capacity(), 0u);
  EXPECT_EQ(a.organization_used(UINT64_MAX), UINT64_MAX);
}

TEST(ReadOnly, Messages) {
  EXPECT_EQ(message(ReadOnly::Full),
            "Your files are safe and readable, but this drive is full, so new files and changes are paused.");
  EXPECT_EQ(message(ReadOnly::ViewOnly),
            "Your files are safe and still open, but this drive is view only: shared with you to open, not change.");
}

TEST(MetaHealth, StallsOnceAndKeepsTheFirstReason) {
  MetaHealth h;
  EXPECT_FALSE(h.is_stalled());
  EXPECT_EQ(h.stalled(), std::nullopt);
  EXPECT_TRUE(h.stall("commit failed"));
  EXPECT_FALSE(h.stall("damaged"));
  EXPECT_TRUE(h.is_stalled());
  EXPECT_EQ(h.stalled(), "commit failed");
}

}  // namespace
}  // namespace vorn::engine
