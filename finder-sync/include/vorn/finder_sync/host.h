// What the extension needs of the system around it, behind small interfaces of our own: on a Mac
// the FinderSync framework and AppKit's workspace; here a recording host for tests and a printing
// host for people, and an app-link opener that records, prints, or hands links to xdg-open.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vorn/finder_sync/art.h"

namespace vorn::finder_sync {

// Finder as the controller sees it (FIFinderSyncController on a Mac). Calls may come from any
// thread; implementations guard their own state.
class FinderHost {
 public:
  virtual ~FinderHost() = default;
  // The folders Finder watches; replaces the previous set.
  virtual void setDirectoryURLs(const std::set<std::string>& folders) = 0;
  // Registers a badge image under an identifier, with its label.
  virtual void setBadgeImage(const Image& image, const std::string& label, const std::string& identifier) = 0;
  // Sets an item's badge; the empty identifier clears it.
  virtual void setBadgeIdentifier(const std::string& identifier, const std::string& url) = 0;
  // What Finder has chosen when it asks for a menu or runs an action.
  virtual std::vector<std::string> selectedItemURLs() = 0;
  virtual std::optional<std::string> targetedURL() = 0;
};

// Opens an app link in the app that handles its scheme (NSWorkspace on a Mac); `done` gets the
// failure's description, or nothing, possibly later and on another thread.
class AppLinkOpener {
 public:
  virtual ~AppLinkOpener() = default;
  virtual void open(const std::string& link, bool activate,
                    std::function<void(const std::optional<std::string>& error)> done) = 0;
};

// Keeps everything the controller tells Finder, and plays Finder's selection back, for tests.
class RecordingHost final : public FinderHost {
 public:
  void setDirectoryURLs(const std::set<std::string>& folders) override;
  void setBadgeImage(const Image& image, const std::string& label, const std::string& identifier) override;
  void setBadgeIdentifier(const std::string& identifier, const std::string& url) override;
  std::vector<std::string> selectedItemURLs() override;
  std::optional<std::string> targetedURL() override;

  void choose(std::vector<std::string> selected, std::optional<std::string> targeted = std::nullopt);
  std::set<std::string> directories() const;
  std::vector<std::set<std::string>> directoryHistory() const;
  std::vector<std::string> registeredBadges() const;  // "identifier=label" in order
  // The identifier last set for the URL; none when none was set.
  std::optional<std::string> badgeOf(const std::string& url) const;
  std::vector<std::pair<std::string, std::string>> badgeHistory() const;  // (identifier, url)

 private:
  mutable std::mutex mutex_;
  std::vector<std::set<std::string>> directories_;
  std::vector<std::string> registered_;
  std::vector<std::pair<std::string, std::string>> badges_;
  std::vector<std::string> selected_;
  std::optional<std::string> targeted_;
};

// Prints each badge and observed-folder change as a line, for people following their drives.
class PrintingHost final : public FinderHost {
 public:
  explicit PrintingHost(std::FILE* out) : out_(out) {}
  void setDirectoryURLs(const std::set<std::string>& folders) override;
  void setBadgeImage(const Image& image, const std::string& label, const std::string& identifier) override;
  void setBadgeIdentifier(const std::string& identifier, const std::string& url) override;
  std::vector<std::string> selectedItemURLs() override { return {}; }
  std::optional<std::string> targetedURL() override { return std::nullopt; }

 private:
  std::mutex mutex_;
  std::FILE* out_;
};

class RecordingOpener final : public AppLinkOpener {
 public:
  struct Opened {
    std::string link;
    bool activate = false;
    friend bool operator==(const Opened&, const Opened&) = default;
  };
  void open(const std::string& link, bool activate,
            std::function<void(const std::optional<std::string>&)> done) override;
  std::vector<Opened> opened() const;
  void failWith(std::optional<std::string> error);

 private:
  mutable std::mutex mutex_;
  std::vector<Opened> opened_;
  std::optional<std::string> error_;
};

// Prints each link; with `xdg` set it also hands the link to xdg-open (as one argument, no shell).
class SystemOpener final : public AppLinkOpener {
 public:
  SystemOpener(std::FILE* out, bool xdg) : out_(out), xdg_(xdg) {}
  void open(const std::string& link, bool activate,
            std::function<void(const std::optional<std::string>&)> done) override;

 private:
  std::mutex mutex_;
  std::FILE* out_;
  bool xdg_;
};

}  // namespace vorn::finder_sync
