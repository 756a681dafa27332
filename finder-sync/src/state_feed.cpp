/*
 * Keeps a cache of item states in step with the daemon and turns its changes into badge callbacks.
 * One loop connects, waits for a mountpoint, loads the observed folders and then polls for
 * changes; a second loop repeats the loads on a timer. Items are held by path in `items_`, while
 * `paths_` leads from an id back to its paths, and the two must change together under `lock`.
 * Daemon requests go through blocking() and callbacks run with the lock released. Set the
 * callbacks before start(), because the tasks read them without the lock.
 */
#include "vorn/finder_sync/state_feed.h"

#include <algorithm>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "vorn/base/try.h"
#include "vorn/finder_sync/log.h"
#include "vorn/finder_sync/paths.h"

namespace vorn::finder_sync {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

spdlog::logger& feedLog() { return categoryLog("state-feed"); }

// The first step of a task started while `lock` is held: the start may run the task inline, up to
// its first suspension, on the starting thread, which must not meet the lock again there.
asio::awaitable<void> leaveTheStarter() { co_await asio::post(asio::use_awaitable); }

asio::awaitable<bool> cancelled() {
  const auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// A `kept` the daemon did not send counts as false.
Known knownOf(std::uint64_t id, WireItemState state, WirePinState pin, std::optional<WireStatus> status,
              std::optional<bool> kept, bool folder) {
  return Known{.id = id, .state = state, .pin = pin, .status = status, .kept = kept.value_or(false), .folder = folder};
}

}  // namespace

// Gives 16 ports, 1000 apart, shifted by the uid. Uid 501 yields 11150, 12150 and so on to 26150;
// uid 502 yields 11151 first. A uid below 501 wraps around in unsigned arithmetic: uid 0 has
// offset 795 and starts at 11945. The highest possible port is 11150 + 999 + 15000 = 27149, so the
// narrowing cast loses nothing.
std::vector<std::uint16_t> candidatePorts(std::uint32_t uid) {
  const std::uint32_t offset = static_cast<std::uint32_t>(uid - 501u) % 1000u;
  std::vector<std::uint16_t> out;
  for (std::uint32_t i = 0; i < 16; ++i) out.push_back(static_cast<std::uint16_t>(11150u + offset + 1000u * i));
  return out;
}

// The feed has to be owned by a shared_ptr, since its tasks are started from weak_from_this().
std::shared_ptr<StateFeed> StateFeed::make(Options options) {
  return std::make_shared<StateFeed>(Private{}, std::move(options));
}

StateFeed::StateFeed(Private, Options options) : options_(std::move(options)) {}

void StateFeed::setCallbacks(OnBadge onBadge, OnMountpoint onMountpoint) {
  onBadge_ = std::move(onBadge);
  onMountpoint_ = std::move(onMountpoint);
}

// Cannot be part of the constructor, where weak_from_this() is still empty. Each loop gets a
// strand of its own, so the two may run at the same time and share state only through `lock`.
void StateFeed::start() {
  tasks_.push_back(runtime::spawn_task(asio::make_strand(options_.executor), runLoop(weak_from_this()), "state feed"));
  tasks_.push_back(
      runtime::spawn_task(asio::make_strand(options_.executor), recheckLoop(weak_from_this()), "state feed recheck"));
}

// Cancels the two loops, a waiting flush and the folder loads, then closes the connection.
// `tasks_` is touched without the lock, so start() and shutdown() must not overlap.
void StateFeed::shutdown() {
  for (auto& t : tasks_) t.cancel();
  std::shared_ptr<DaemonClient> client;
  {
    std::lock_guard g(lock);
    if (dueFlush_) dueFlush_->cancel();
    for (auto& [path, task] : loading_) task.cancel();
    // Copied out so that the connection is closed after the lock is released.
    client = client_;
  }
  if (client) client->close_connection();
}

// Runs `f` on the blocking pool and suspends the caller meanwhile. Callers pass lambdas that refer
// to their own locals, which works because those live in the suspended coroutine's frame.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> StateFeed::blocking(F f) {
  co_return co_await runtime::run_blocking(*options_.blocking, std::move(f));
}

// Hands out a shared copy: a request can then run without the lock, and the client object outlives
// a lose() that happens meanwhile. Null while disconnected.
std::shared_ptr<DaemonClient> StateFeed::takeClient() const {
  std::lock_guard g(lock);
  return client_;
}

// Call without `lock`: the callback is foreign code and may come back into the feed.
void StateFeed::report(const std::vector<std::pair<std::string, std::optional<Badge>>>& pairs, bool force) const {
  if (!onBadge_) return;
  for (const auto& [url, badge] : pairs) onBadge_(url, badge, force);
}

// ---- The reconnect loop --------------------------------------------------------------------------

asio::awaitable<void> StateFeed::runLoop(std::weak_ptr<StateFeed> weak) {
  runtime::Clock::Duration delay = 1s;
  for (;;) {
    const bool stop = co_await cancelled();
    if (stop) co_return;
    std::shared_ptr<runtime::Clock> clock;
    bool connected = false;
    {
      // The strong reference ends with this block, before the sleep, so the feed can be destroyed
      // during a long backoff; the clock was copied out for that reason.
      auto self = weak.lock();
      if (!self) co_return;
      clock = self->options_.clock;
      connected = co_await self->follow();
    }
    // A connection that had worked resets the wait to 1 s. Failed attempts double it first, so
    // from the start they wait 2 s, 4 s, 8 s and so on, up to max_backoff.
    delay = connected ? runtime::Clock::Duration(1s) : std::min<runtime::Clock::Duration>(2 * delay, max_backoff);
    try {
      co_await clock->sleep(delay);
    } catch (const boost::system::system_error&) {
      // A sleep cut short by cancellation: the top of the loop ends the task.
    }
  }
}

// Serves one connection from opening to loss. Returns false if it fails before the first stats
// reply, true if it was lost later; runLoop uses this to choose between backing off and a quick
// retry.
asio::awaitable<bool> StateFeed::follow() {
  const std::string host = options_.host;
  const std::uint16_t port = options_.port;
  const fskit_module::ClientOptions client_options = options_.client;
  auto open = [&] { return DaemonClient::connect(host, port, client_options); };
  auto opened = co_await blocking(std::move(open));
  if (!opened) co_return false;
  std::shared_ptr<DaemonClient> client(std::move(*opened));
  client->set_request_timeout(request_timeout);
  DaemonClient& c = *client;
  auto handshake = [&c] { return c.authenticate(); };
  auto proved = co_await blocking(std::move(handshake));
  if (!proved) {
    client->close_connection();
    co_return false;
  }
  auto askStats = [&c] { return stats(c); };
  auto st = co_await blocking(askStats);
  if (!st) {
    client->close_connection();
    co_return false;
  }
  {
    std::lock_guard g(lock);
    client_ = client;
    // States from an earlier connection are dropped. `paths_` points at keys owned by `items_`, so
    // both are emptied under one lock.
    items_.clear();
    paths_.clear();
  }
  feedLog().info("connected to Vorn on port {}", port);

  for (;;) {
    // Polls stats until the daemon reports a mounted drive with a path. Until then the mountpoint
    // is unset, so contains() rejects every folder and no folder loads.
    if (st->mounted && st->mountpoint) {
      setMountpoint(standardizedPath(*st->mountpoint));
      break;
    }
    setMountpoint(std::nullopt);
    try {
      co_await options_.clock->sleep(mount_poll);
    } catch (const boost::system::system_error&) {
      // The client is given up before the exception leaves, or takeClient() would go on handing it
      // out.
      lose(client);
      throw;
    }
    st = co_await blocking(askStats);
    if (!st) {
      lose(client);
      co_return true;
    }
  }
  // Needs the mountpoint set above, because pin paths are joined to it.
  co_await loadKeptRoots();
  reloadObserved();

  // Empty for the first poll, which therefore sends no cursor; each reply supplies the cursor for
  // the next one.
  std::optional<std::uint64_t> since;
  for (;;) {
    const bool stop = co_await cancelled();
    if (stop) {
      lose(client);
      co_return true;
    }
    auto poll = [&c, &since] { return stateChanges(c, since); };
    auto reply = co_await blocking(std::move(poll));
    if (!reply) {
      lose(client);
      co_return true;
    }
    since = reply->cursor;
    // The reply's changes are not applied here; the observed folders are read afresh, and polling
    // goes on from the new cursor.
    if (reply->lost) {
      reloadObserved();
      continue;
    }
    bool anySubtree = false;
    for (const auto& change : reply->changes) {
      std::vector<std::pair<std::string, std::optional<Badge>>> pairs;
      {
        std::lock_guard g(lock);
        pairs = apply(change);
      }
      report(pairs, false);
      // A subtree change reaches items it does not name, so the observed folders are loaded again.
      // Any other change only leaves its parent folders due for a flush.
      if (change.subtree) {
        anySubtree = true;
        reloadObserved();
      } else {
        std::lock_guard g(lock);
        scheduleFlush();
      }
    }
    // Once per reply, however many subtree changes it held.
    if (anySubtree) co_await loadKeptRoots();
  }
}

void StateFeed::lose(const std::shared_ptr<DaemonClient>& client) {
  client->close_connection();
  {
    std::lock_guard g(lock);
    // Leaves a newer client in place if one has been stored since.
    if (client_ == client) client_.reset();
  }
  feedLog().info("lost Vorn on port {}; reconnecting", options_.port);
}

// Both loops call this; the early return means the callback hears of changes only. It is called
// after the lock is released, so it may use methods that lock.
void StateFeed::setMountpoint(const std::optional<std::string>& mountpoint) {
  {
    std::lock_guard g(lock);
    if (mountpoint_ == mountpoint) return;
    mountpoint_ = mountpoint;
  }
  if (mountpoint) {
    feedLog().info("badging {}", privateValue(lastComponent(*mountpoint)));
  } else {
    feedLog().info("the drive is out of Finder: badging nothing");
  }
  if (onMountpoint_) onMountpoint_(mountpoint);
}

// ---- The backstop --------------------------------------------------------------------------------

asio::awaitable<void> StateFeed::recheckLoop(std::weak_ptr<StateFeed> weak) {
  std::shared_ptr<runtime::Clock> clock;
  {
    auto self = weak.lock();
    if (!self) co_return;
    clock = self->options_.clock;
  }
  for (;;) {
    co_await clock->sleep(recheck_every);
    auto self = weak.lock();
    if (!self) co_return;
    co_await self->recheck();
  }
}

// Refreshes the mountpoint and reloads each observed folder. Does nothing while disconnected, and
// a failed stats request leaves the mountpoint as it was.
asio::awaitable<void> StateFeed::recheck() {
  auto client = takeClient();
  if (!client) co_return;
  DaemonClient& c = *client;
  auto askStats = [&c] { return stats(c); };
  auto st = co_await blocking(std::move(askStats));
  if (st) {
    if (st->mounted && st->mountpoint) {
      setMountpoint(standardizedPath(*st->mountpoint));
    } else {
      setMountpoint(std::nullopt);
    }
  }
  std::set<std::string> folders;
  {
    std::lock_guard g(lock);
    // A copy, because the lock cannot be held across the waits below and `observed_` may change
    // during them.
    folders = observed_;
  }
  for (const auto& folder : folders) {
    runtime::TaskHandle task;
    {
      std::lock_guard g(lock);
      task = loadTask(folder);
    }
    // Waits for one folder before starting the next, so a recheck does not send all its loads at
    // once.
    co_await task.join();
  }
}

// ---- Kept roots and folder loads -----------------------------------------------------------------

asio::awaitable<void> StateFeed::loadKeptRoots() {
  auto client = takeClient();
  if (!client) co_return;
  DaemonClient& c = *client;
  auto ask = [&c] { return pins(c); };
  auto reply = co_await blocking(std::move(ask));
  if (!reply) co_return;
  std::lock_guard g(lock);
  if (!mountpoint_) co_return;
  std::set<std::string> roots;
  for (const auto& p : reply->pins) {
    if (!p.path) continue;
    std::string_view rel = *p.path;
    if (rel.starts_with('/')) rel.remove_prefix(1);
    // A pin on "/" is empty once the slash is gone and stands for the mountpoint itself.
    roots.insert(rel.empty() ? *mountpoint_ : standardizedPath(childPath(*mountpoint_, rel)));
  }
  keptRoots_ = std::move(roots);
}

void StateFeed::reloadObserved() {
  std::lock_guard g(lock);
  for (const auto& folder : observed_) (void)loadTask(folder);
}

// Call with `lock` held. A folder that is already loading gets the running task's handle, so
// callers that ask at the same moment share one request.
runtime::TaskHandle StateFeed::loadTask(const std::string& folderUrl) {
  const std::string path = standardizedPath(folderUrl);
  if (auto it = loading_.find(path); it != loading_.end()) return it->second;
  auto task = runtime::spawn_task(asio::make_strand(options_.executor), loadTaskBody(weak_from_this(), path),
                                  "state feed load");
  // Stored while the lock is still held. The task needs the lock to erase its entry, so it cannot
  // do so before the entry exists.
  loading_[path] = task;
  return task;
}

asio::awaitable<void> StateFeed::loadTaskBody(std::weak_ptr<StateFeed> weak, std::string url) {
  co_await leaveTheStarter();
  {
    auto self = weak.lock();
    if (!self) co_return;
    co_await self->loadFolder(url);
  }
  auto self = weak.lock();
  if (!self) co_return;
  std::lock_guard g(self->lock);
  // Lets the next loadTask() start a new load; while the entry stands, callers get this task's
  // handle. `url` is the standardized path used as the key.
  self->loading_.erase(url);
}

asio::awaitable<void> StateFeed::loadFolder(const std::string& url) {
  if (!contains(url)) co_return;
  auto client = takeClient();
  if (!client) co_return;
  DaemonClient& c = *client;
  // The daemon lists a folder by id, so the path is resolved first. Both requests run in one
  // blocking call, and the error of either ends up in `reply`.
  auto ask = [&c, &url]() -> Requested<WireDirStates> {
    VORN_TRY(auto resolved, resolve(c, url));
    return dirStates(c, resolved.attr.id);
  };
  auto reply = co_await blocking(std::move(ask));
  if (!reply) {
    feedLog().warn("could not load the states of {}: {}", privateValue(url), reply.error().text());
    co_return;
  }
  takeFolder(url, *reply);
}

// Stores the folder's entries and reports those that are new or whose badge changed. The pairs are
// gathered under the lock and reported after it.
void StateFeed::takeFolder(const std::string& url, const WireDirStates& reply) {
  std::vector<std::pair<std::string, std::optional<Badge>>> pairs;
  {
    std::lock_guard g(lock);
    items_.reserve(items_.size() + reply.entries.size());
    paths_.reserve(paths_.size() + reply.entries.size());
    pairs.reserve(reply.entries.size());
    for (const auto& e : reply.entries) {
      std::string child = childPath(url, e.name);
      const Known known = knownOf(e.id, e.state, e.pin, e.status, e.kept, e.kind == WireKind::Directory);
      // `child` is moved only after remember() has stored its own copy.
      if (remember(child, known)) pairs.emplace_back(std::move(child), badgeForKnown(known));
    }
  }
  if (pairs.empty()) return;
  feedLog().info("badged {} of {} item(s) in {}", pairs.size(), reply.entries.size(), privateValue(url));
  report(pairs, false);
}

// Holds pointers to the keys of `items_`, sorted by the text they point to, without duplicates.
// Pass the map's own key: a pointer to a temporary string would dangle.
void StateFeed::PathSet::insert(const std::string& itemKey) {
  const auto at = std::lower_bound(keys_.begin(), keys_.end(), itemKey,
                                   [](const std::string* k, const std::string& p) { return *k < p; });
  if (at != keys_.end() && **at == itemKey) return;
  keys_.insert(at, &itemKey);
}

// Matches by text, so `path` need not be the stored key object. It reads every key it passes, so
// call it before the item leaves `items_`.
void StateFeed::PathSet::erase(const std::string& path) {
  const auto at = std::find_if(keys_.begin(), keys_.end(), [&](const std::string* k) { return *k == path; });
  if (at != keys_.end()) keys_.erase(at);
}

// Call with `lock` held. Returns whether the badge needs reporting: true for a path not seen
// before, even if it has no badge, otherwise only if the badge differs.
bool StateFeed::remember(const std::string& path, const Known& known) {
  auto [it, inserted] = items_.try_emplace(path, known);
  if (inserted) {
    paths_[known.id].insert(it->first);
    return true;
  }
  const Known old = it->second;
  it->second = known;
  // Another item now has this path, so the key moves from the old id's set to the new one's. An
  // emptied set is removed.
  if (old.id != known.id) {
    if (auto p = paths_.find(old.id); p != paths_.end()) {
      p->second.erase(path);
      if (p->second.empty()) paths_.erase(p);
    }
    paths_[known.id].insert(it->first);
  }
  return badgeForKnown(old) != badgeForKnown(known);
}

// Call with `lock` held. Updates every path known for the changed id and returns those whose badge
// differs; an unknown id gives an empty result. Only values in `items_` are written, so the key
// pointers being walked stay valid.
std::vector<std::pair<std::string, std::optional<Badge>>> StateFeed::apply(const WireStateChange& change) {
  std::vector<std::pair<std::string, std::optional<Badge>>> out;
  const auto p = paths_.find(change.id);
  if (p == paths_.end()) return out;
  for (const std::string* key : p->second) {
    const std::string& path = *key;
    const auto it = items_.find(path);
    if (it == items_.end()) continue;
    const Known old = it->second;
    Known now = old;
    now.state = change.state;
    now.pin = change.pin;
    now.status = change.status;
    now.kept = change.kept.value_or(false);
    it->second = now;
    if (badgeForKnown(now) != badgeForKnown(old)) out.emplace_back(path, badgeForKnown(now));
    // A folder's state can depend on what is inside it, so the cached folders above the item are
    // marked for a new request. With /m as the mountpoint, a change to /m/a/b/c marks /m/a/b and
    // /m/a if both are cached.
    for (std::string folder = parentPath(path); mountpoint_ && pathBelow(folder, *mountpoint_);
         folder = parentPath(folder)) {
      if (items_.contains(folder)) dueFolders_.insert(folder);
    }
  }
  return out;
}

// ---- Flushes of due folders -----------------------------------------------------------------------

void StateFeed::scheduleFlush() {
  if (dueFlush_ || dueFolders_.empty()) return;
  dueFlush_ = runtime::spawn_task(asio::make_strand(options_.executor), flushTaskBody(weak_from_this()),
                                  "state feed flush");
}

asio::awaitable<void> StateFeed::flushTaskBody(std::weak_ptr<StateFeed> weak) {
  co_await leaveTheStarter();
  std::shared_ptr<runtime::Clock> clock;
  {
    auto self = weak.lock();
    if (!self) co_return;
    clock = self->options_.clock;
  }
  try {
    co_await clock->sleep(flush_after);
  } catch (const boost::system::system_error&) {
    // Cut short by cancellation: the controller is going; flushing is harmless all the same.
  }
  auto self = weak.lock();
  if (!self) co_return;
  co_await self->flush();
}

// Asks for the states of all due folders at once and reports the badges that changed.
asio::awaitable<void> StateFeed::flush() {
  std::vector<std::pair<std::string, std::uint64_t>> due;
  std::shared_ptr<DaemonClient> client;
  {
    std::lock_guard g(lock);
    for (const auto& folder : dueFolders_) {
      if (auto it = items_.find(folder); it != items_.end()) due.emplace_back(folder, it->second.id);
    }
    // Cleared in the same locked step that reads the set: a change that arrives during the request
    // finds no flush pending and schedules its own. Folders taken here are dropped if there is no
    // client.
    dueFolders_.clear();
    dueFlush_.reset();
    client = client_;
  }
  if (!client || due.empty()) co_return;
  std::vector<std::uint64_t> ids;
  for (const auto& [path, id] : due) ids.push_back(id);
  DaemonClient& c = *client;
  auto ask = [&c, &ids] { return itemStates(c, ids); };
  auto reply = co_await blocking(std::move(ask));
  if (!reply) co_return;
  // The pointers lead into `reply`, which must outlive the map.
  std::map<std::uint64_t, const WireItemStateEntry*> byId;
  for (const auto& e : reply->states) byId.emplace(e.id, &e);  // the first entry of an id counts
  std::vector<std::pair<std::string, std::optional<Badge>>> pairs;
  {
    std::lock_guard g(lock);
    for (const auto& [path, id] : due) {
      const auto e = byId.find(id);
      // Looked up again because the lock was free during the request and the item may have been
      // forgotten.
      const auto it = items_.find(path);
      if (e == byId.end() || it == items_.end()) continue;
      const Known old = it->second;
      const Known now = knownOf(old.id, e->second->state, e->second->pin, e->second->status, e->second->kept, old.folder);
      it->second = now;
      if (badgeForKnown(now) != badgeForKnown(old)) pairs.emplace_back(path, badgeForKnown(now));
    }
  }
  report(pairs, false);
}

// ---- Finder's badge requests ----------------------------------------------------------------------

void StateFeed::badge(const std::string& url) {
  const std::string path = standardizedPath(url);
  std::optional<Known> known;
  bool observed = false;
  {
    std::lock_guard g(lock);
    if (auto it = items_.find(path); it != items_.end()) known = it->second;
    // Tells the lookup whether a load of the whole parent folder would cover this item.
    observed = observed_.contains(parentPath(path));
  }
  if (known) {
    if (onBadge_) onBadge_(url, badgeForKnown(*known), true);
    return;
  }
  runtime::spawn(asio::make_strand(options_.executor), lookUpBody(weak_from_this(), url, parentPath(path), observed),
                 "state feed lookup");
}

asio::awaitable<void> StateFeed::lookUpBody(std::weak_ptr<StateFeed> weak, std::string url, std::string folder,
                                            bool observed) {
  co_await leaveTheStarter();
  auto self = weak.lock();
  if (!self) co_return;
  co_await self->lookUp(url, folder, observed);
}

asio::awaitable<void> StateFeed::lookUp(const std::string& url, const std::string& folder, bool observed) {
  const std::string path = standardizedPath(url);
  // Waits for the folder's load, shared with other lookups in that folder, so that many items can
  // be answered by one listing.
  if (observed) {
    runtime::TaskHandle task;
    {
      std::lock_guard g(lock);
      task = loadTask(folder);
    }
    co_await task.join();
  }
  // Read only now, since the load or another task may have filled it in.
  std::optional<Known> known;
  std::shared_ptr<DaemonClient> client;
  {
    std::lock_guard g(lock);
    if (auto it = items_.find(path); it != items_.end()) known = it->second;
    client = client_;
  }
  if (known) {
    if (onBadge_) onBadge_(url, badgeForKnown(*known), true);
    co_return;
  }
  if (!client) co_return;
  DaemonClient& c = *client;
  // Still unknown, so this one item is resolved and its state requested. If either request fails,
  // or no state comes back, the callback is not called.
  auto ask = [&c, &path]() -> Requested<std::pair<WireResolved, WireItemStates>> {
    VORN_TRY(auto resolved, resolve(c, path));
    const std::uint64_t id = resolved.attr.id;
    VORN_TRY(auto states, itemStates(c, std::span<const std::uint64_t>(&id, 1)));
    return std::pair{std::move(resolved), std::move(states)};
  };
  auto reply = co_await blocking(std::move(ask));
  if (!reply || reply->second.states.empty()) co_return;
  const auto& e = reply->second.states.front();
  const Known now = knownOf(e.id, e.state, e.pin, e.status, e.kept, reply->first.attr.kind == WireKind::Directory);
  {
    std::lock_guard g(lock);
    (void)remember(path, now);
  }
  if (onBadge_) onBadge_(url, badgeForKnown(now), true);
}

// Takes the lock itself, so do not call it while holding it. False as long as no mountpoint is
// set.
bool StateFeed::contains(const std::string& url) {
  std::lock_guard g(lock);
  if (!mountpoint_) return false;
  return pathWithin(standardizedPath(url), *mountpoint_);
}

// Takes no lock although it changes guarded state, so the caller must hold `lock`. Forgets the
// folder's direct children; the folder's own entry and deeper items stay.
void StateFeed::stopObserving(const std::string& folderPath) {
  observed_.erase(folderPath);
  for (auto it = items_.begin(); it != items_.end();) {
    if (it->first != folderPath && parentPath(it->first) == folderPath) {
      if (auto p = paths_.find(it->second.id); p != paths_.end()) {
        // Has to come before the erase from `items_`, which destroys the key this set points to.
        p->second.erase(it->first);
        if (p->second.empty()) paths_.erase(p);
      }
      it = items_.erase(it);
    } else {
      ++it;
    }
  }
}

// Finds the nearest kept folder above `path`; a path that is itself a kept root gives nothing.
// With /m mounted and /m/a kept, /m/a/b/c climbs to /m/a/b, then returns /m/a. Takes no lock, so
// the caller must hold it.
std::optional<std::string> StateFeed::keptRoot(const std::string& path) const {
  if (keptRoots_.contains(path)) return std::nullopt;
  std::string folder = parentPath(path);
  for (;;) {
    if (!mountpoint_) return std::nullopt;
    // A path shorter than the mountpoint cannot lie inside it, so the climb has left the drive.
    if (folder.size() < mountpoint_->size()) return std::nullopt;
    // Tested before the stop at the mountpoint, which can be a kept root too.
    if (keptRoots_.contains(folder)) return folder;
    if (folder == *mountpoint_ || folder == "/") return std::nullopt;
    folder = parentPath(folder);
  }
}

std::optional<Known> StateFeed::known(const std::string& path) const {
  if (auto it = items_.find(path); it != items_.end()) return it->second;
  return std::nullopt;
}

// ---- Menu commands --------------------------------------------------------------------------------

asio::awaitable<void> StateFeed::perform(std::string label, std::vector<std::string> urls, Operation operation) {
  auto client = takeClient();
  if (!client) {
    feedLog().error("{}: Vorn is not running", label);
    co_return;
  }
  std::vector<std::uint64_t> ids;
  for (const auto& url : urls) {
    const std::string path = standardizedPath(url);
    std::optional<std::uint64_t> id;
    {
      std::lock_guard g(lock);
      if (auto it = items_.find(path); it != items_.end()) id = it->second.id;
    }
    if (!id) {
      DaemonClient& c = *client;
      auto ask = [&c, &path] { return resolve(c, path); };
      auto resolved = co_await blocking(std::move(ask));
      // An item that cannot be resolved is left out and the others go ahead; if none is left,
      // nothing is sent.
      if (!resolved) continue;
      id = resolved->attr.id;
    }
    ids.push_back(*id);
  }
  if (ids.empty()) co_return;
  DaemonClient& c = *client;
  auto run = [&c, &ids, &operation] { return operation(c, ids); };
  auto failed = co_await blocking(std::move(run));
  // An Operation returns its error, so a value here means failure.
  if (failed) feedLog().error("{} failed: {}", label, failed->text());
}

StateFeed::Operation StateFeed::pinOperation(bool on) {
  return [on](DaemonClient& c, const std::vector<std::uint64_t>& ids) -> std::optional<RequestError> {
    auto r = pin(c, ids, on, false);
    if (!r) return std::move(r).error();
    return std::nullopt;
  };
}

StateFeed::Operation StateFeed::freeUpSpaceOperation() {
  return [](DaemonClient& c, const std::vector<std::uint64_t>& ids) -> std::optional<RequestError> {
    auto r = freeUpSpace(c, ids);
    if (!r) return std::move(r).error();
    feedLog().info("removed downloads: {} bytes", r->bytes);
    return std::nullopt;
  };
}

}  // namespace vorn::finder_sync
