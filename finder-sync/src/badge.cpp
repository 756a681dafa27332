/*
 * Decides which badge an item shows from what is known of it, and converts badges to and from
 * their raw texts and labels. A reported status comes first; the item's state, and for synced
 * items its pin, decide otherwise.
 */
#include "vorn/finder_sync/badge.h"

#include <array>

namespace vorn::finder_sync {

namespace {
// Both tables are indexed by the badge's numeric value, so their order must follow the
// enumerators; badgeFromRaw turns a position back into a badge.
constexpr std::array<std::string_view, 6> raw_values{"inVorn", "onThisMac", "kept", "syncing", "offline", "attention"};
constexpr std::array<std::string_view, 6> labels{"", "", "Kept on this Mac", "Syncing", "Offline", "Needs attention"};
}  // namespace

std::string_view rawValue(Badge b) { return raw_values[static_cast<std::size_t>(b)]; }

std::optional<Badge> badgeFromRaw(std::string_view raw) {
  for (std::size_t i = 0; i < raw_values.size(); ++i) {
    if (raw_values[i] == raw) return static_cast<Badge>(i);
  }
  return std::nullopt;
}

std::string_view badgeLabel(Badge b) { return labels[static_cast<std::size_t>(b)]; }

std::optional<Badge> badgeForKnown(const Known& known) {
  if (known.status) {
    switch (*known.status) {
      // The kept flag matters in this case alone.
      case WireStatus::onThisMac: return known.kept ? Badge::kept : Badge::onThisMac;
      case WireStatus::inVorn: return Badge::inVorn;
      case WireStatus::syncing: return Badge::syncing;
      case WireStatus::offline: return Badge::offline;
      case WireStatus::needsAttention: return Badge::attention;
    }
  }
  switch (known.state) {
    case WireItemState::pending:
    case WireItemState::uploading:
    case WireItemState::retrying:
    case WireItemState::waiting:
    case WireItemState::incoming: return Badge::syncing;
    case WireItemState::problem: return Badge::attention;
    case WireItemState::local: return Badge::onThisMac;
    case WireItemState::synced:
      switch (known.pin) {
        // Synced without a pin shows no badge, whereas a local item shows onThisMac.
        case WirePinState::none: return std::nullopt;
        case WirePinState::hydrating:
        case WirePinState::paused: return Badge::syncing;
        case WirePinState::pinned: return Badge::kept;
      }
  }
  return std::nullopt;
}

}  // namespace vorn::finder_sync
