/*
 * Drives FinderSync against stub daemons, with a recording host and opener in place of Finder and
 * the app, and a clock that moves only when told. A test sets the daemons' mount points and items
 * first, then calls startSync and waits until the host is watching the mount points. Tests that
 * need item states observe a folder next, so that its feed learns them. The selection is then set
 * on the host, and the result is read back as a menu, a badge, a daemon request or an opened link.
 * Work runs on the runtime's threads, so such results are polled for with eventually.
 */
#include "vorn/finder_sync/finder_sync.h"

#include <gtest/gtest.h>

#include "vorn/finder_sync/testing/stub_daemon.h"
#include "vorn/finder_sync/testing/wait.h"
#include "vorn/testing/temp_dir.h"

namespace vorn::finder_sync {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
namespace json = boost::json;
using K = LocationLinkTarget::Kind;

// One path comes back as given, trailing slash included. Several paths are compared by their
// cleaned parents: "/V/d/./b" has the parent "/V/d", just as "/V/d/a" does, so the pair yields
// that folder.
TEST(LocationLink, Targets) {
  EXPECT_EQ(LocationLinkTarget::of({}), (LocationLinkTarget{K::nothing, ""}));
  EXPECT_EQ(LocationLinkTarget::of({"/V/a/"}), (LocationLinkTarget{K::item, "/V/a/"}));
  EXPECT_EQ(LocationLinkTarget::of({"/V/d/a", "/V/d/./b"}), (LocationLinkTarget{K::folder, "/V/d"}));
  EXPECT_EQ(LocationLinkTarget::of({"/V/d/a", "/V/e/b"}), (LocationLinkTarget{K::differentFolders, ""}));
}

TEST(AppLinks, CarryThePathAsOneQueryItem) {
  EXPECT_EQ(appURL("share", "/Volumes/Drive/Docs/a.txt"), "vorn://share?path=/Volumes/Drive/Docs/a.txt");
  const auto odd = appURL("link", "/V/a b&c=d+e#f%g\u00e9");
  ASSERT_TRUE(odd);
  EXPECT_EQ(*odd, "vorn://link?path=/V/a%20b%26c=d%2Be%23f%25g%C3%A9");
}

class ControllerTest : public ::testing::Test {
 protected:
  vorn::testing::TempDir dir;
  runtime::Runtime rt{{.threads = 2, .blocking_threads = 8}};
  // The feeds' rechecks and the calm filter's delay sleep on this clock, so they come due only
  // when a test advances it.
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  // FinderSync gets the host and the opener as plain pointers. Both are declared before sync, so
  // they are destroyed after it.
  RecordingHost host;
  RecordingOpener opener;
  std::unique_ptr<testing::StubDaemon> a;
  // Null unless a test makes a second daemon, which it must do before startSync, where the ports
  // are gathered.
  std::unique_ptr<testing::StubDaemon> b;
  std::shared_ptr<FinderSync> sync;

  void SetUp() override {
    a = std::make_unique<testing::StubDaemon>(VORN_FINDER_STUB, std::filesystem::path(dir.path()) / "keychain");
    // Mounted before any controller exists, so the mount point is already there to report when
    // startSync runs.
    a->command({{"cmd", "mount"}, {"mounted", true}, {"mountpoint", "/Volumes/A"}});
  }
  // Left to each test rather than done in SetUp, so that items and a second daemon can be set up
  // beforehand. The order of the ports matters: tests take feeds()[0] to be a's feed and
  // feeds()[1] to be b's.
  void startSync() {
    std::vector<std::uint16_t> ports{a->port()};
    if (b) ports.push_back(b->port());
    sync = FinderSync::make(FinderSync::Options{.host = &host,
                                                .opener = &opener,
                                                .ports = ports,
                                                .client = a->clientOptions(),
                                                .clock = clock,
                                                .runtime = &rt});
  }
  // Compares the whole set, so a folder that should have gone keeps this waiting just as a missing
  // one does.
  void waitDirectories(std::set<std::string> want) {
    ASSERT_TRUE(eventually([&] { return host.directories() == want; }));
  }
  // Observes the folder and waits until the feed knows `child`, one of its items.
  void observe(const std::string& folder, const std::string& child) {
    // The item's state arrives some time after this call. Without the wait, a menu could be built
    // while the item is still unknown, and an unknown item gives a different menu.
    sync->beginObservingDirectoryAtURL(folder);
    ASSERT_TRUE(eventually([&] { return sync->knownState(child).has_value(); }));
  }
  // Separators become "-", so one comparison checks items, order and grouping. No menu and an
  // empty menu both give an empty list; where the difference matters, test the optional itself.
  std::vector<std::string> titles(const std::optional<Menu>& m) {
    std::vector<std::string> out;
    if (!m) return out;
    for (const auto& i : m->items) out.push_back(i.separator ? "-" : i.title);
    return out;
  }
  // The pointer leads into m's own items, so it is good only until m is assigned again. It is null
  // when there is no menu or no item with exactly this title.
  const MenuItem* find(const std::optional<Menu>& m, const std::string& title) {
    if (!m) return nullptr;
    for (const auto& i : m->items) {
      if (i.title == title) return &i;
    }
    return nullptr;
  }
  void TearDown() override {
    // The controller is released while the runtime's threads still run, so its feeds can finish
    // their work before the runtime stops.
    sync.reset();
    rt.stop();
  }
};

TEST_F(ControllerTest, RegistersBadgesAndObservesMountPoints) {
  b = std::make_unique<testing::StubDaemon>(VORN_FINDER_STUB, std::filesystem::path(dir.path()) / "keychain");
  b->command({{"cmd", "mount"}, {"mounted", true}, {"mountpoint", "/Volumes/B"}});
  startSync();
  // Only the four badges that have an image are registered; inVorn and onThisMac have none and are
  // absent.
  EXPECT_EQ(host.registeredBadges(), (std::vector<std::string>{"kept=Kept on this Mac", "syncing=Syncing",
                                                               "offline=Offline", "attention=Needs attention"}));
  waitDirectories({"/Volumes/A", "/Volumes/B"});
  // A URL equal to a mount point belongs to its feed; a sibling with a longer name does not.
  EXPECT_EQ(sync->feedHolding("/Volumes/A"), sync->feeds()[0]);
  EXPECT_EQ(sync->feedHolding("/Volumes/A/x/y"), sync->feeds()[0]);
  EXPECT_EQ(sync->feedHolding("/Volumes/AB/x"), nullptr);
  EXPECT_EQ(sync->feedHolding("/Volumes/B/"), sync->feeds()[1]);

  // A's drive goes and B reports A's mount point: B holds it, whichever recheck runs first, and
  // Finder watches it once.
  a->command({{"cmd", "mount"}, {"mounted", false}});
  b->command({{"cmd", "mount"}, {"mounted", true}, {"mountpoint", "/Volumes/A"}});
  // Each feed has one recheck asleep. Both must be waiting before the clock moves, since a sleep
  // begun after the advance would count from the later time and miss it.
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 2; }));
  clock->advance(StateFeed::recheck_every);
  waitDirectories({"/Volumes/A"});
  // The holder follows what the daemons report now, not the order of the feeds: a's feed comes
  // first but has lost its mount point.
  EXPECT_EQ(sync->feedHolding("/Volumes/A/x"), sync->feeds()[1]);
  // B moves back: A's old folder leaves and B's comes.
  b->command({{"cmd", "mount"}, {"mounted", true}, {"mountpoint", "/Volumes/B"}});
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 2; }));
  clock->advance(StateFeed::recheck_every);
  waitDirectories({"/Volumes/B"});
  EXPECT_EQ(sync->feedHolding("/Volumes/A/x"), nullptr);
}

TEST_F(ControllerTest, BadgesReachFinderThroughTheCalmFilter) {
  a->add("/Docs", "directory");
  a->add("/Docs/kept.txt", "file", {{"pin", "pinned"}});
  a->add("/Docs/up.txt", "file", {{"state", "uploading"}});
  a->add("/Docs/plain.txt");
  startSync();
  waitDirectories({"/Volumes/A"});
  sync->beginObservingDirectoryAtURL("/Volumes/A/Docs/");
  // badgeOf gives no value for a path never sent to the host, and an empty string for one sent
  // with no badge. The checks below depend on that difference.
  ASSERT_TRUE(eventually([&] { return host.badgeOf("/Volumes/A/Docs/kept.txt") == "kept"; }));
  EXPECT_EQ(host.badgeOf("/Volumes/A/Docs/up.txt"), std::nullopt) << "syncing waits three seconds";
  EXPECT_EQ(host.badgeOf("/Volumes/A/Docs/plain.txt"), std::nullopt) << "no badge for a quiet item that never had one";
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 2; }));  // the backstop and the held-back badge
  clock->advance(CalmBadges::calm_delay);
  ASSERT_TRUE(eventually([&] { return host.badgeOf("/Volumes/A/Docs/up.txt") == "syncing"; }));
  // Finder's own request is answered from memory, and forced through: the empty identifier.
  sync->requestBadgeIdentifierForURL("/Volumes/A/Docs/plain.txt");
  ASSERT_TRUE(eventually([&] { return host.badgeOf("/Volumes/A/Docs/plain.txt") == ""; }));
  // A URL no feed holds gets nothing.
  const auto before = host.badgeHistory().size();
  sync->requestBadgeIdentifierForURL("/Volumes/Elsewhere/x");
  EXPECT_EQ(host.badgeHistory().size(), before);
}

TEST_F(ControllerTest, MenuTexts) {
  a->add("/Docs", "directory");
  a->add("/Docs/a.txt");
  a->add("/Docs/b.txt");
  a->add("/Other", "directory");
  a->add("/Other/c.txt");
  startSync();
  waitDirectories({"/Volumes/A"});
  // Observing a folder makes its direct items known. /Other is deliberately left unobserved, so
  // c.txt has no state in the case of two folders below.
  observe("/Volumes/A", "/Volumes/A/Docs");
  observe("/Volumes/A/Docs", "/Volumes/A/Docs/b.txt");

  // One file.
  host.choose({"/Volumes/A/Docs/a.txt"});
  // The numbers are those of Finder's FIMenuKind: 0 for chosen items, 1 for a folder's background,
  // 2 for the sidebar and 3 for the toolbar button.
  auto m = sync->menuForMenuKind(0);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->title, "Vorn");
  // With automatic enabling on, AppKit would decide by itself which items are enabled and override
  // the values set here.
  EXPECT_FALSE(m->autoenablesItems);
  EXPECT_EQ(titles(m), (std::vector<std::string>{"Keep Downloaded", "Remove Download", "-", "Copy Link", "Share\u2026",
                                                 "Previous Versions\u2026"}));
  EXPECT_EQ(find(m, "Keep Downloaded")->state, MenuItemState::off);
  EXPECT_EQ(find(m, "Keep Downloaded")->toolTip,
            "Keep this on this Mac, ready to open without an internet connection.");
  EXPECT_FALSE(find(m, "Remove Download")->enabled) << "a synced file that is not kept has no download";
  EXPECT_EQ(find(m, "Copy Link")->toolTip,
            "Copy a link to this. It opens it for anyone who already has access to the drive.");

  // Two files of one folder.
  host.choose({"/Volumes/A/Docs/a.txt", "/Volumes/A/Docs/b.txt"});
  m = sync->menuForMenuKind(0);
  // Share and Previous Versions act on a single item, so they are left out for two.
  EXPECT_EQ(titles(m), (std::vector<std::string>{"Keep Downloaded", "Remove Download", "-", "Copy Link"}));
  EXPECT_EQ(find(m, "Copy Link")->toolTip, "Copy a link to the folder containing these items.");

  // Two files of different folders: Copy Link is disabled; an item without state counts as
  // downloaded.
  host.choose({"/Volumes/A/Docs/a.txt", "/Volumes/A/Other/c.txt"});
  m = sync->menuForMenuKind(0);
  EXPECT_FALSE(find(m, "Copy Link")->enabled);
  EXPECT_EQ(find(m, "Copy Link")->toolTip,
            "These items are in different folders. Choose items in one folder to copy a link.");
  EXPECT_TRUE(find(m, "Remove Download")->enabled);

  // A folder's background: the folder itself, Share… offered, no Previous Versions….
  host.choose({}, "/Volumes/A/Docs/");
  // With nothing selected, the menu falls back on the folder passed as the second argument.
  m = sync->menuForMenuKind(1);
  EXPECT_EQ(titles(m), (std::vector<std::string>{"Keep Downloaded", "Remove Download", "-", "Copy Link", "Share\u2026"}));
  // The drive's root alone (a folder's URL ends in a slash): no Share….
  host.choose({"/Volumes/A/"});
  m = sync->menuForMenuKind(0);
  EXPECT_EQ(titles(m), (std::vector<std::string>{"Keep Downloaded", "Remove Download", "-", "Copy Link"}));

  // Nothing of a drive chosen: the toolbar says so; the context menus give none; the sidebar never.
  host.choose({"/tmp/x"});
  m = sync->menuForMenuKind(3);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->items.size(), 1u);
  EXPECT_EQ(m->items[0].title, "Open a Vorn Drive to Keep Files Downloaded");
  EXPECT_FALSE(m->items[0].enabled);
  EXPECT_FALSE(sync->menuForMenuKind(0));
  host.choose({"/Volumes/A/Docs/a.txt"});
  // The selection is inside the drive again, so it is the kind alone that yields no menu here.
  EXPECT_FALSE(sync->menuForMenuKind(2));
  EXPECT_FALSE(sync->menuForMenuKind(4));
}

TEST_F(ControllerTest, KeptRootsAndKeepDownloaded) {
  // Only the folder is marked as a root. Its files are pinned and kept too, but they are kept
  // through the folder, which is why their menu names "Docs".
  a->add("/Docs", "directory", {{"pin", "pinned"}, {"root", true}, {"kept", true}, {"status", "on_this_mac"}});
  a->add("/Docs/a.txt", "file", {{"pin", "pinned"}, {"kept", true}, {"status", "on_this_mac"}});
  a->add("/Docs/b.txt", "file", {{"pin", "pinned"}, {"kept", true}, {"status", "on_this_mac"}});
  a->add("/c.txt");
  startSync();
  waitDirectories({"/Volumes/A"});
  ASSERT_TRUE(eventually([&] { return a->count("pins") == 1; }));
  observe("/Volumes/A", "/Volumes/A/c.txt");
  observe("/Volumes/A/Docs", "/Volumes/A/Docs/b.txt");
  // Kept roots come from the pins request, apart from the item states. The menu's first item
  // depends on them, so their arrival is waited for as well.
  ASSERT_TRUE(eventually([&] { return sync->keptRootAbove("/Volumes/A/Docs/a.txt").has_value(); }));

  host.choose({"/Volumes/A/Docs/a.txt", "/Volumes/A/Docs/b.txt"});
  auto m = sync->menuForMenuKind(0);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->items[0].title, "Kept Downloaded with \u201CDocs\u201D");
  EXPECT_FALSE(m->items[0].enabled);
  EXPECT_EQ(m->items[0].state, MenuItemState::on);
  EXPECT_EQ(m->items[0].toolTip,
            "Everything in \u201CDocs\u201D is kept on this Mac. Change it on \u201CDocs\u201D.");
  EXPECT_EQ(find(m, "Keep Downloaded"), nullptr);

  // One of two items below a kept root: the ordinary item, mixed.
  host.choose({"/Volumes/A/Docs/a.txt", "/Volumes/A/c.txt"});
  m = sync->menuForMenuKind(0);
  ASSERT_NE(find(m, "Keep Downloaded"), nullptr);
  // a.txt is kept and c.txt is not, hence neither on nor off.
  EXPECT_EQ(find(m, "Keep Downloaded")->state, MenuItemState::mixed);

  // Keep Downloaded on a mix keeps them all; on items all kept it stops keeping.
  a->clear();
  // Acts on the host's current selection, still a.txt and c.txt. Clearing the recorded requests
  // first makes the count below cover this call alone.
  sync->keepDownloaded();
  ASSERT_TRUE(eventually([&] { return a->count("pin") == 1; }));
  const auto pinRequest = [&] {
    for (const auto& [op, fields] : a->requests()) {
      if (op == "pin") return fields;
    }
    return json::object{};
  };
  // The ids are expected in the order of the selection. Here set serves only to look up each
  // item's id.
  EXPECT_EQ(json::serialize(pinRequest()), R"({"ids":[)" + std::to_string(a->set("/Docs/a.txt", {{"record", false}})) +
                                               "," + std::to_string(a->set("/c.txt", {{"record", false}})) +
                                               R"(],"on":true,"evict":false})");
  host.choose({"/Volumes/A/Docs/a.txt", "/Volumes/A/Docs/b.txt"});
  a->clear();
  // Called directly, since the menu shows a disabled item for this selection. Both files are kept,
  // so the request turns keeping off; evict stays false.
  sync->keepDownloaded();
  ASSERT_TRUE(eventually([&] { return a->count("pin") == 1; }));
  const auto stop = pinRequest();
  EXPECT_EQ(json::serialize(stop.at("on")), "false");
  EXPECT_EQ(json::serialize(stop.at("evict")), "false");
  EXPECT_EQ(stop.at("ids").as_array().size(), 2u);
}

TEST_F(ControllerTest, LinksOpenInTheApp) {
  a->add("/Docs", "directory");
  a->add("/Docs/a.txt");
  startSync();
  waitDirectories({"/Volumes/A"});
  host.choose({"/Volumes/A/Docs/a.txt"});
  sync->copyLink();
  sync->share();
  sync->previousVersions();
  // b.txt was never added to the daemon and no folder was observed: the link is built from the
  // paths alone.
  host.choose({"/Volumes/A/Docs/a.txt", "/Volumes/A/Docs/b.txt"});
  sync->copyLink();
  sync->share();             // several items: nothing
  sync->previousVersions();  // no single selection: nothing
  host.choose({"/elsewhere/a"});
  sync->copyLink();
  // Comparing the full list also proves that the calls meant to do nothing opened nothing.
  EXPECT_EQ(opener.opened(), (std::vector<RecordingOpener::Opened>{
                                 {"vorn://link?path=/Volumes/A/Docs/a.txt", false},
                                 {"vorn://share?path=/Volumes/A/Docs/a.txt", false},
                                 {"vorn://versions?path=/Volumes/A/Docs/a.txt", true},
                                 {"vorn://link?path=/Volumes/A/Docs", false},
                             }));
}

TEST_F(ControllerTest, EndingTheControllerEndsEveryFeed) {
  startSync();
  waitDirectories({"/Volumes/A"});
  std::vector<std::weak_ptr<StateFeed>> feeds;
  // Weak pointers do not keep the feeds alive, so they expire once the controller and any running
  // work have let go. The clock is not advanced, so a feed must end without its next recheck
  // coming due.
  for (const auto& f : sync->feeds()) feeds.push_back(f);
  sync.reset();
  ASSERT_TRUE(eventually([&] {
    return std::all_of(feeds.begin(), feeds.end(), [](const auto& w) { return w.expired(); });
  }));
}

}  // namespace
}  // namespace vorn::finder_sync
