#include "vorn/finder_sync/badge.h"

#include <gtest/gtest.h>

namespace vorn::finder_sync {
namespace {

using S = WireItemState;
using P = WirePinState;
using St = WireStatus;

TEST(Badge, RawValuesAndImages) {
  for (const auto b : {Badge::inVorn, Badge::onThisMac, Badge::kept, Badge::syncing, Badge::offline, Badge::attention}) {
    EXPECT_EQ(badgeFromRaw(rawValue(b)), b);
  }
  EXPECT_EQ(badgeFromRaw("needs_attention"), std::nullopt);
  EXPECT_EQ(badgeFromRaw(""), std::nullopt);
  EXPECT_FALSE(hasBadgeImage(Badge::inVorn));
  EXPECT_FALSE(hasBadgeImage(Badge::onThisMac));
  EXPECT_TRUE(hasBadgeImage(Badge::kept));
  EXPECT_TRUE(hasBadgeImage(Badge::attention));
}

// With a status, the status decides alone (kept choosing between kept and on this Mac), whatever
// the state and pin.
TEST(BadgeRule, StatusDecides) {
  const std::vector<std::tuple<St, bool, std::optional<Badge>>> cases{
      {St::onThisMac, true, Badge::kept},  {St::onThisMac, false, Badge::onThisMac}, {St::inVorn, false, Badge::inVorn},
      {St::inVorn, true, Badge::inVorn},   {St::syncing, false, Badge::syncing},     {St::offline, true, Badge::offline},
      {St::needsAttention, false, Badge::attention},
  };
  for (const auto& [status, kept, want] : cases) {
    for (int s = 0; s <= static_cast<int>(S::local); ++s) {
      for (int p = 0; p <= static_cast<int>(P::pinned); ++p) {
        const Known k{.id = 1, .state = S(s), .pin = P(p), .status = status, .kept = kept};
        EXPECT_EQ(badgeForKnown(k), want) << wireValue(status) << " " << kept << " " << s << " " << p;
      }
    }
  }
}

// Without a status the state decides, and the pin counts only for a synced item.
TEST(BadgeRule, StateAndPinWithoutStatus) {
  const std::vector<std::tuple<S, P, std::optional<Badge>>> synced{
      {S::synced, P::none, std::nullopt},
      {S::synced, P::hydrating, Badge::syncing},
      {S::synced, P::paused, Badge::syncing},
      {S::synced, P::pinned, Badge::kept},
  };
  for (const auto& [state, pin, want] : synced) {
    for (const bool kept : {false, true}) {
      EXPECT_EQ(badgeForKnown({.state = state, .pin = pin, .kept = kept}), want) << wireValue(pin);
    }
  }
  const std::vector<std::pair<S, std::optional<Badge>>> others{
      {S::pending, Badge::syncing}, {S::uploading, Badge::syncing}, {S::retrying, Badge::syncing},
      {S::waiting, Badge::syncing}, {S::problem, Badge::attention}, {S::incoming, Badge::syncing},
      {S::local, Badge::onThisMac},
  };
  for (const auto& [state, want] : others) {
    for (int p = 0; p <= static_cast<int>(P::pinned); ++p) {
      EXPECT_EQ(badgeForKnown({.state = state, .pin = P(p)}), want) << wireValue(state) << " " << p;
    }
  }
  // A folder and a file alike get the same badge, and are yet different values.
  const Known file{.id = 3, .state = S::waiting};
  Known folder = file;
  folder.folder = true;
  EXPECT_EQ(badgeForKnown(file), badgeForKnown(folder));
  EXPECT_NE(file, folder);
}

}  // namespace
}  // namespace vorn::finder_sync
