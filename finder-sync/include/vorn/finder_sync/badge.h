// `Badge`: the badge one Finder item carries, and the rule that picks it from what a state feed
// knows of the item (`Known`). No badge is the absent value of an optional `Badge`, not a case.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "vorn/finder_sync/records.h"

namespace vorn::finder_sync {

enum class Badge : std::uint8_t { inVorn, onThisMac, kept, syncing, offline, attention };

// The raw value, which is also the badge identifier registered with Finder for the four badges
// that have an image.
std::string_view rawValue(Badge b);
// The badge of a raw value; none for any other string.
std::optional<Badge> badgeFromRaw(std::string_view raw);
// True for `kept`, `syncing`, `offline` and `attention`: setting `inVorn` or `onThisMac` clears
// the item's badge in Finder.
constexpr bool hasBadgeImage(Badge b) { return b >= Badge::kept; }
// The label registered with the image, also its accessibility description ("Kept on this Mac",
// "Syncing", "Offline", "Needs attention"); empty for the two without an image.
std::string_view badgeLabel(Badge b);

// What a state feed knows of one item. Two values are equal when all six fields are.
struct Known {
  std::uint64_t id = 0;
  WireItemState state = WireItemState::synced;
  WirePinState pin = WirePinState::none;
  std::optional<WireStatus> status;
  bool kept = false;    // true only when the daemon's record said so
  bool folder = false;  // the item is a folder
  friend bool operator==(const Known&, const Known&) = default;
};

// The badge an item shows: the daemon's status decides alone when it sent one (with `kept`
// choosing between kept and on this Mac); otherwise the state does, and the pin counts only for a
// synced item. `id` and `folder` play no part.
std::optional<Badge> badgeForKnown(const Known& known);

}  // namespace vorn::finder_sync
