/*
 * Joins Finder's requests to one StateFeed per daemon port and carries what the feeds learn back
 * to the host. A badge change goes from a feed through CalmBadges to the host; a mountpoint change
 * goes through mountpointChanged, which sends the host the whole set of observed folders again.
 * The menu and its commands each ask the host for the selection when they run, and reach a feed
 * only for items within its mountpoint. Mountpoints, known states and kept roots are read under
 * the lock of the feed that holds them, while feed work such as perform runs as its own task.
 */
#include "vorn/finder_sync/finder_sync.h"

#include <boost/asio/strand.hpp>
#include <boost/url/url.hpp>
#include <set>

#include "vorn/finder_sync/log.h"
#include "vorn/finder_sync/paths.h"

namespace vorn::finder_sync {

namespace asio = boost::asio;

namespace {

spdlog::logger& controllerLog() { return categoryLog("finder-sync"); }
spdlog::logger& menuLog() { return categoryLog("menu"); }

constexpr std::string_view quote_open = "\u201C";
constexpr std::string_view quote_close = "\u201D";

}  // namespace

// ---- Links -----------------------------------------------------------------------------------------

LocationLinkTarget LocationLinkTarget::of(const std::vector<std::string>& items) {
  // Several items are compared by standardized parent, so /v/a/x and /v/a/y/ give the folder /v/a,
  // while /v/a/x and /v/b/z give differentFolders. A single item is returned as it was spelled.
  if (items.empty()) return {Kind::nothing, {}};
  if (items.size() == 1) return {Kind::item, items.front()};
  const std::string parent = parentPath(standardizedPath(items.front()));
  for (const auto& u : items) {
    if (parentPath(standardizedPath(u)) != parent) return {Kind::differentFolders, {}};
  }
  return {Kind::folder, parent};
}

// Gives nullopt when either part is empty, which openAppURL takes as nothing to do. The word goes
// in as an already encoded host, so it must be valid there as it stands; the callers pass "link",
// "share" and "versions".
std::optional<std::string> appURL(std::string_view word, const std::string& itemUrl) {
  if (word.empty() || itemUrl.empty()) return std::nullopt;
  boost::urls::url u;
  u.set_scheme("vorn");
  u.set_encoded_host(word);
  // The path goes in as one query value: every character a query value cannot carry as it is
  // ("&", "=", "+", "#", "%", spaces, non-ASCII) is percent-encoded, so the app reads it back whole.
  u.params().append({"path", itemUrl});
  std::string out(u.buffer());
  // "+" means a space to many query readers: spell it out.
  std::string fixed;
  // This runs over the finished URL, not just the value. That is harmless because the scheme, the
  // callers' words and the key "path" hold no plus sign; a value a+b leaves as a%2Bb.
  for (const char c : out) {
    if (c == '+') {
      fixed += "%2B";
    } else {
      fixed.push_back(c);
    }
  }
  return fixed;
}

// ---- Lifecycle --------------------------------------------------------------------------------------

std::shared_ptr<FinderSync> FinderSync::make(Options options) {
  // Construction and start are separate steps because weak_from_this() is empty until a shared_ptr
  // owns the object. Started from the constructor, the mountpoint callbacks would hold a pointer
  // that never locks.
  auto out = std::make_shared<FinderSync>(Private{}, std::move(options));
  out->start();
  return out;
}

// Creates one feed per port, in the order of the options, which is also the order feedHolding
// searches. The badge callback holds the host pointer itself, and a held-back change can keep
// CalmBadges alive briefly after this object, so the host must outlive that work too.
FinderSync::FinderSync(Private, Options options) : options_(std::move(options)) {
  for (const auto port : options_.ports) {
    feeds_.push_back(StateFeed::make(StateFeed::Options{.port = port,
                                                        .host = options_.daemonHost,
                                                        .client = options_.client,
                                                        .clock = options_.clock,
                                                        .executor = options_.runtime->executor(),
                                                        .blocking = &options_.runtime->blocking()}));
  }
  FinderHost* host = options_.host;
  calm_ = CalmBadges::make(
      [host](const std::string& url, std::optional<Badge> badge) {
        // A cleared badge and a badge without an image both reach the host as an empty identifier.
        // CalmBadges still tells them apart when it decides whether a change is new.
        const std::string identifier = badge && hasBadgeImage(*badge) ? std::string(rawValue(*badge)) : std::string();
        host->setBadgeIdentifier(identifier, url);
      },
      options_.clock, options_.runtime->executor());
  // Images are registered under the same rawValue that the callback above sends as identifier, and
  // before start() lets any feed report. A badge for which hasBadgeImage is true must be in this
  // list, or the host gets an identifier it has no image for.
  for (const auto b : {Badge::kept, Badge::syncing, Badge::offline, Badge::attention}) {
    host->setBadgeImage(badgeImage(b), std::string(badgeLabel(b)), std::string(rawValue(b)));
  }
}

void FinderSync::start() {
  // The feeds belong to this object and keep these callbacks, so a strong pointer here would form
  // a cycle and the destructor would never run. Both callbacks are set before the feed starts, so
  // its first news has somewhere to go.
  std::weak_ptr<CalmBadges> calm = calm_;
  std::weak_ptr<FinderSync> self = weak_from_this();
  for (const auto& feed : feeds_) {
    const std::uint16_t port = feed->port();
    feed->setCallbacks(
        [calm](const std::string& url, std::optional<Badge> badge, bool force) {
          if (auto c = calm.lock()) c->setBadge(url, badge, force);
        },
        [self, port](const std::optional<std::string>& mountpoint) {
          if (auto s = self.lock()) s->mountpointChanged(mountpoint, port);
        });
    feed->start();
  }
  controllerLog().info("Finder Sync extension started");
}

// Dropping feeds_ would not be enough to end the work, since a running menu command holds its own
// shared_ptr to its feed.
FinderSync::~FinderSync() {
  // Every feed's tasks end; the clients are closed too, so a long poll in flight ends at once
  // rather than holding a blocking thread for its full wait.
  for (const auto& feed : feeds_) feed->shutdown();
}

// The feed that reported last owns a mountpoint: if port B reports /Volumes/V while port A still
// has it, A's is cleared, so feedHolding finds B. A report of no mountpoint clears nobody else and
// only rebuilds the set. drivesLock_ is held until the host has been told; otherwise two feeds
// changing together could deliver their sets in the wrong order and leave the older one standing.
void FinderSync::mountpointChanged(const std::optional<std::string>& mountpoint, std::uint16_t port) {
  std::lock_guard drives(drivesLock_);
  if (mountpoint) {
    for (const auto& feed : feeds_) {
      if (feed->port() == port) continue;
      std::lock_guard g(feed->lock);
      if (feed->mountpoint() == mountpoint) feed->clearMountpoint();
    }
  }
  // The set is rebuilt from every feed rather than patched, and it goes out even when empty, which
  // tells the host to observe nothing.
  std::set<std::string> folders;
  for (const auto& feed : feeds_) {
    std::lock_guard g(feed->lock);
    if (feed->mountpoint()) folders.insert(*feed->mountpoint());
  }
  options_.host->setDirectoryURLs(folders);
}

// ---- Finder's requests -----------------------------------------------------------------------------

void FinderSync::beginObservingDirectoryAtURL(const std::string& folder) {
  controllerLog().info("observing {}", privateValue(folder));
  const std::string path = standardizedPath(folder);
  for (const auto& feed : feeds_) {
    {
      // Every feed is told, whether or not the folder lies in its drive. The path is added before
      // its load is requested, and the returned task is dropped, so nothing here waits for the
      // result.
      std::lock_guard g(feed->lock);
      feed->addObserved(path);
    }
    std::lock_guard g(feed->lock);
    (void)feed->loadTask(path);
  }
}

void FinderSync::endObservingDirectoryAtURL(const std::string& folder) {
  // The feeds stop first: were the badges forgotten first, a feed still observing the folder could
  // set one again. Forgetting also cancels held-back changes, and lets a badge shown later count
  // as new instead of as a repeat.
  const std::string path = standardizedPath(folder);
  for (const auto& feed : feeds_) {
    std::lock_guard g(feed->lock);
    feed->stopObserving(path);
  }
  calm_->forgetFolder(folder);
}

// Nothing is returned to Finder here; badges reach the host through the callback set in start().
// Items outside all mountpoints are ignored.
void FinderSync::requestBadgeIdentifierForURL(const std::string& item) {
  if (auto feed = feedHolding(item)) feed->badge(item);
}

// ---- Helpers of the menu ----------------------------------------------------------------------------

std::shared_ptr<StateFeed> FinderSync::feedHolding(const std::string& url) const {
  // With the mountpoint /Volumes/V, both /Volumes/V and /Volumes/V/a match, but /Volumes/V2 does
  // not. The feed's lock is released on return, so callers take it again to read state, and the
  // mountpoint may have changed by then; the shared_ptr only keeps the feed alive.
  const std::string path = standardizedPath(url);
  for (const auto& feed : feeds_) {
    std::lock_guard g(feed->lock);
    if (feed->mountpoint() && pathWithin(path, *feed->mountpoint())) return feed;
  }
  return nullptr;
}

// Looks up by standardized path, so a trailing slash from Finder does not matter. An item outside
// the drives gives nullopt, which callers must treat as "not known" and not as "not kept on
// purpose".
std::optional<Known> FinderSync::knownState(const std::string& url) const {
  auto feed = feedHolding(url);
  if (!feed) return std::nullopt;
  std::lock_guard g(feed->lock);
  return feed->known(standardizedPath(url));
}

std::optional<std::string> FinderSync::keptRootAbove(const std::string& url) const {
  auto feed = feedHolding(url);
  if (!feed) return std::nullopt;
  std::lock_guard g(feed->lock);
  return feed->keptRoot(standardizedPath(url));
}

// Groups appear in the order their first item does, and items without a feed are dropped: a1, b1,
// a2 become A with a1 and a2, then B with b1. removeDownload relies on that dropping, as it passes
// the unfiltered selection.
std::vector<std::pair<std::shared_ptr<StateFeed>, std::vector<std::string>>> FinderSync::groupByFeed(
    const std::vector<std::string>& urls) const {
  std::vector<std::pair<std::shared_ptr<StateFeed>, std::vector<std::string>>> out;
  for (const auto& url : urls) {
    auto feed = feedHolding(url);
    if (!feed) continue;
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& p) { return p.first == feed; });
    if (it == out.end()) {
      out.emplace_back(feed, std::vector<std::string>{url});
    } else {
      it->second.push_back(url);
    }
  }
  return out;
}

// The targeted folder counts only when nothing is selected; the two are never combined.
std::vector<std::string> FinderSync::actionItems() const {
  auto selected = options_.host->selectedItemURLs();
  if (!selected.empty()) return selected;
  if (auto targeted = options_.host->targetedURL()) return {*targeted};
  return {};
}

// Unlike actionItems, this ignores the targeted folder, so a click on a folder's background is not
// a single selection.
std::optional<std::string> FinderSync::singleSelection() const {
  auto selected = options_.host->selectedItemURLs();
  if (selected.size() == 1) return selected.front();
  return std::nullopt;
}

std::vector<std::string> FinderSync::driveItems(const std::vector<std::string>& urls) const {
  std::vector<std::string> out;
  for (const auto& u : urls) {
    if (feedHolding(u)) out.push_back(u);
  }
  return out;
}

// Items with no known state, and folders, count as downloaded, so missing knowledge never disables
// the command. A reported status outranks the older pair of fields below: with a status other than
// onThisMac the answer is false even if state is local. Without a status, a synced item counts
// only when pinned.
bool FinderSync::countsAsDownloaded(const std::string& url) const {
  const auto known = knownState(url);
  if (!known || known->folder) return true;
  if (known->status) return *known->status == WireStatus::onThisMac;
  return known->state == WireItemState::local ||
         (known->state == WireItemState::synced && known->pin == WirePinState::pinned);
}

// ---- The menu ---------------------------------------------------------------------------------------

std::optional<Menu> FinderSync::menuForMenuKind(int kind) {
  if (kind == static_cast<int>(MenuKind::contextualMenuForSidebar) || kind < 0 || kind > 3) return std::nullopt;
  // Items outside the drives are dropped first, so the counts, ticks and texts below describe the
  // drive items alone.
  const auto items = driveItems(actionItems());
  Menu menu{.title = "Vorn", .autoenablesItems = false, .items = {}};
  if (items.empty()) {
    // Only the toolbar button gets a menu without drive items, holding one disabled line of
    // explanation; the other kinds get none.
    if (kind != static_cast<int>(MenuKind::toolbarItemMenu)) return std::nullopt;
    menu.items.push_back(
        MenuItem{.title = "Open a Vorn Drive to Keep Files Downloaded", .action = MenuAction::none, .enabled = false,
                 .state = MenuItemState::off, .toolTip = {}, .separator = false});
    return menu;
  }
  // Both vectors run parallel to items. The early return above guarantees at least one entry,
  // which roots.front() and known.front() need; all_of would also be true for an empty list.
  std::vector<std::optional<Known>> known;
  std::vector<std::optional<std::string>> roots;
  for (const auto& u : items) {
    known.push_back(knownState(u));
    roots.push_back(keptRootAbove(u));
  }
  const bool allUnderRoots = std::all_of(roots.begin(), roots.end(), [](const auto& r) { return r.has_value(); });
  if (allUnderRoots) {
    const std::string name = lastComponent(*roots.front());
    menu.items.push_back(MenuItem{
        .title = "Kept Downloaded with " + std::string(quote_open) + name + std::string(quote_close),
        .action = MenuAction::none,
        .enabled = false,
        .state = MenuItemState::on,
        .toolTip = "Everything in " + std::string(quote_open) + name + std::string(quote_close) +
                   " is kept on this Mac. Change it on " + std::string(quote_open) + name + std::string(quote_close) +
                   "."});
  } else {
    // Unknown items count as not kept. With two of three kept the row shows the mixed mark, and
    // choosing it keeps all three, since keepDownloaded turns keeping off only when every item is
    // kept.
    const auto k = static_cast<std::size_t>(
        std::count_if(known.begin(), known.end(), [](const auto& s) { return s && s->kept; }));
    const bool all = k == items.size();
    menu.items.push_back(MenuItem{
        .title = "Keep Downloaded",
        .action = MenuAction::keepDownloaded,
        .enabled = true,
        .state = all ? MenuItemState::on : (k > 0 ? MenuItemState::mixed : MenuItemState::off),
        .toolTip = all ? "Stop keeping this on this Mac. It stays until Vorn needs the space."
                       : "Keep this on this Mac, ready to open without an internet connection."});
  }
  // One downloaded item is enough to enable the row.
  const bool anyDownloaded =
      std::any_of(items.begin(), items.end(), [this](const auto& u) { return countsAsDownloaded(u); });
  menu.items.push_back(MenuItem{
      .title = "Remove Download",
      .action = MenuAction::removeDownload,
      .enabled = anyDownloaded,
      .toolTip = "Remove the downloaded copy from this Mac. It stays in Vorn and downloads again when opened."});
  MenuItem separator;
  separator.separator = true;
  menu.items.push_back(separator);
  MenuItem link;
  link.title = "Copy Link";
  link.action = MenuAction::copyLink;
  // copyLink decides with the same function, so the row is disabled in just the cases where the
  // command would do nothing.
  switch (LocationLinkTarget::of(items).kind) {
    case LocationLinkTarget::Kind::item:
      link.toolTip = "Copy a link to this. It opens it for anyone who already has access to the drive.";
      break;
    case LocationLinkTarget::Kind::folder: link.toolTip = "Copy a link to the folder containing these items."; break;
    case LocationLinkTarget::Kind::differentFolders:
    case LocationLinkTarget::Kind::nothing:
      link.enabled = false;
      link.toolTip = "These items are in different folders. Choose items in one folder to copy a link.";
      break;
  }
  menu.items.push_back(link);
  if (items.size() == 1) {
    // The drive's own folder gets no Share row. A feed without a mountpoint compares unequal to
    // any path, so isMount then stays false.
    bool isMount = false;
    if (auto feed = feedHolding(items.front())) {
      std::lock_guard g(feed->lock);
      isMount = feed->mountpoint() == standardizedPath(items.front());
    }
    if (!isMount) {
      menu.items.push_back(
          MenuItem{.title = "Share\u2026", .action = MenuAction::share, .toolTip = "Share this on the Vorn web app."});
    }
  }
  // This tests the raw selection, not items: three selected files of which one is in a drive leave
  // one item but no such row. When it holds, that one selected item is also known.front().
  if (singleSelection()) {
    const auto& first = known.front();
    // Without a known state the trailing slash decides: "/V/a/" is taken for a folder and gets no
    // offer.
    const bool offer = first ? !first->folder : !items.front().ends_with('/');
    if (offer) {
      menu.items.push_back(MenuItem{.title = "Previous Versions\u2026",
                                    .action = MenuAction::previousVersions,
                                    .toolTip = "See this file's earlier versions, open one, or restore it."});
    }
  }
  return menu;
}

// ---- Actions ----------------------------------------------------------------------------------------

void FinderSync::runPerform(std::shared_ptr<StateFeed> feed, std::string label, std::vector<std::string> urls,
                            StateFeed::Operation operation) {
  // A static function with value parameters keeps its arguments in the coroutine's own frame. A
  // capturing lambda would be destroyed when this call returns, while the coroutine still used its
  // captures.
  struct Run {
    static asio::awaitable<void> body(std::shared_ptr<StateFeed> f, std::string l, std::vector<std::string> u,
                                      StateFeed::Operation op) {
      co_await f->perform(std::move(l), std::move(u), std::move(op));
    }
  };
  runtime::spawn(asio::make_strand(options_.runtime->executor()),
                 Run::body(std::move(feed), std::move(label), std::move(urls), std::move(operation)), "menu command");
}

// Selection and state are read afresh, not taken from the menu. The direction is settled once for
// the whole selection before grouping, so items of different feeds never go opposite ways. An
// empty selection starts no work.
void FinderSync::keepDownloaded() {
  const auto items = driveItems(actionItems());
  const bool allKept = !items.empty() && std::all_of(items.begin(), items.end(), [this](const auto& u) {
    const auto k = knownState(u);
    return k && k->kept;
  });
  const bool keep = !allKept;
  for (auto& [feed, urls] : groupByFeed(items)) {
    runPerform(feed, keep ? "keep downloaded" : "stop keeping downloaded", urls, StateFeed::pinOperation(keep));
  }
}

void FinderSync::removeDownload() {
  for (auto& [feed, urls] : groupByFeed(actionItems())) {
    runPerform(feed, "remove download", urls, StateFeed::freeUpSpaceOperation());
  }
}

void FinderSync::copyLink() {
  const auto target = LocationLinkTarget::of(driveItems(actionItems()));
  if (target.kind != LocationLinkTarget::Kind::item && target.kind != LocationLinkTarget::Kind::folder) return;
  openAppURL(appURL("link", target.url), false, "could not ask Vorn for a link: {}");
}

void FinderSync::share() {
  const auto items = driveItems(actionItems());
  if (items.size() != 1) return;
  openAppURL(appURL("share", items.front()), false, "could not ask Vorn: {}");
}

void FinderSync::previousVersions() {
  const auto item = singleSelection();
  if (!item || !feedHolding(*item)) return;
  openAppURL(appURL("versions", *item), true, "could not ask Vorn: {}");
}

// The opener may call back later and on another thread, as SystemOpener does, so the callback owns
// a copy of the text and does not touch this object. failureText is a format string with one {}
// for the error; fmt::runtime is needed because it is not a compile-time constant.
void FinderSync::openAppURL(const std::optional<std::string>& link, bool activate, std::string_view failureText) {
  if (!link) return;
  const std::string text(failureText);
  options_.opener->open(*link, activate, [text](const std::optional<std::string>& error) {
    if (error) menuLog().error(fmt::runtime(text), *error);
  });
}

}  // namespace vorn::finder_sync
