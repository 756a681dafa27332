// `FinderSync`: the extension's principal object. It owns one state feed per candidate daemon port
// and the one calm-badge filter, tells Finder which folders to watch (the mount points the feeds
// report), passes Finder's observe, forget and badge requests on to the feeds, and offers the
// toolbar item, its menu and the menu's actions. It never talks to a daemon itself.
//
// Ownership: made shared (`make`); the feeds' mount-point callbacks hold it weakly. Destroying it
// cancels every feed's tasks and pending flush and closes the feeds' clients.
//
// Threads and locks: Finder's calls may come from any thread; the feeds call back from their
// tasks. `drivesLock_` serialises changes of the observed-folder set; inside it one feed's lock at
// a time is taken, so the order is drivesLock_, then one feed's lock. Everything else takes one
// feed's lock alone. The menu and the actions never wait for a daemon: requests run in tasks.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorn/finder_sync/art.h"
#include "vorn/finder_sync/calm_badges.h"
#include "vorn/finder_sync/host.h"
#include "vorn/finder_sync/state_feed.h"
#include "vorn/runtime/runtime.h"

namespace vorn::finder_sync {

enum class MenuKind : int { contextualMenuForItems = 0, contextualMenuForContainer = 1, contextualMenuForSidebar = 2,
                            toolbarItemMenu = 3 };

enum class MenuItemState : std::uint8_t { off, on, mixed };

// The controller's actions, as menu items name them.
enum class MenuAction : std::uint8_t { none, keepDownloaded, removeDownload, copyLink, share, previousVersions };

struct MenuItem {
  std::string title;
  MenuAction action = MenuAction::none;
  bool enabled = true;
  MenuItemState state = MenuItemState::off;
  std::string toolTip;
  bool separator = false;
  friend bool operator==(const MenuItem&, const MenuItem&) = default;
};

struct Menu {
  std::string title;
  bool autoenablesItems = false;
  std::vector<MenuItem> items;
};

// What Copy Link links to.
struct LocationLinkTarget {
  enum class Kind : std::uint8_t { item, folder, differentFolders, nothing };
  Kind kind = Kind::nothing;
  std::string url;  // for item and folder
  friend bool operator==(const LocationLinkTarget&, const LocationLinkTarget&) = default;
  // The rule for a list of drive items: none → nothing; one → that item as given; several with one
  // parent folder → that folder; otherwise differentFolders.
  static LocationLinkTarget of(const std::vector<std::string>& items);
};

// The app link vorn://<word>?path=<the item's path>; none when no link can be formed.
std::optional<std::string> appURL(std::string_view word, const std::string& itemUrl);

class FinderSync : public std::enable_shared_from_this<FinderSync> {
  struct Private {};

 public:
  struct Options {
    FinderHost* host = nullptr;
    AppLinkOpener* opener = nullptr;
    std::vector<std::uint16_t> ports;  // the candidate ports, in order
    std::string daemonHost = "127.0.0.1";
    fskit_module::ClientOptions client;
    std::shared_ptr<runtime::Clock> clock;
    runtime::Runtime* runtime = nullptr;
  };

  // `init`: builds the feeds and the filter, registers the four badge images and starts every
  // feed's two tasks.
  static std::shared_ptr<FinderSync> make(Options options);
  FinderSync(Private, Options options);
  // `dealloc`.
  ~FinderSync();
  FinderSync(const FinderSync&) = delete;
  FinderSync& operator=(const FinderSync&) = delete;

  // Finder-facing.
  void beginObservingDirectoryAtURL(const std::string& folder);
  void endObservingDirectoryAtURL(const std::string& folder);
  void requestBadgeIdentifierForURL(const std::string& item);
  static std::string toolbarItemName() { return "Vorn"; }
  static std::string toolbarItemToolTip() { return "Keep files downloaded on this Mac, or remove their downloads"; }
  static const Image& toolbarItemImage() { return toolbarImage(); }
  std::optional<Menu> menuForMenuKind(int kind);
  void keepDownloaded();
  void removeDownload();
  void copyLink();
  void share();
  void previousVersions();

  // Used by the menu and the actions.
  std::shared_ptr<StateFeed> feedHolding(const std::string& url) const;
  std::optional<Known> knownState(const std::string& url) const;
  std::optional<std::string> keptRootAbove(const std::string& url) const;
  std::vector<std::pair<std::shared_ptr<StateFeed>, std::vector<std::string>>> groupByFeed(
      const std::vector<std::string>& urls) const;
  const std::vector<std::shared_ptr<StateFeed>>& feeds() const { return feeds_; }

 private:
  void start();
  void mountpointChanged(const std::optional<std::string>& mountpoint, std::uint16_t port);
  std::vector<std::string> actionItems() const;
  std::optional<std::string> singleSelection() const;
  std::vector<std::string> driveItems(const std::vector<std::string>& urls) const;
  bool countsAsDownloaded(const std::string& url) const;
  void openAppURL(const std::optional<std::string>& link, bool activate, std::string_view failureText);
  void runPerform(std::shared_ptr<StateFeed> feed, std::string label, std::vector<std::string> urls,
                  StateFeed::Operation operation);

  const Options options_;
  std::vector<std::shared_ptr<StateFeed>> feeds_;
  std::mutex drivesLock_;  // serialises changes of Finder's observed folders
  std::shared_ptr<CalmBadges> calm_;
};

}  // namespace vorn::finder_sync
