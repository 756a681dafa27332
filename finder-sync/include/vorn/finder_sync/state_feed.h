// `StateFeed`: follows the one daemon that answers on one candidate port. It connects, proves the
// channel key, learns where the drive is mounted, long-polls the daemon's state changes, and keeps
// the states of the items in the folders Finder shows, so most badges come from memory. It tells
// the controller where the drive is mounted, knows the drive's Keep Downloaded roots, and turns
// selected URLs into item ids for the menu's commands.
//
// Ownership: made shared (`make`); every task of the feed holds it weakly between its steps and
// ends when it is gone. `shutdown` cancels the two long-lived tasks and the pending flush and
// closes the client, so that a long poll in flight ends at once.
//
// Threads and locks: the feed's work runs as tasks on the runtime's executor (each on a strand of
// its own); requests block a thread of the blocking pool, never a runtime thread. `lock` guards
// the fields listed beside it; it is never held across a request, a sleep, a wait for a task, or a
// call of `onBadge` or `onMountpoint`. Operations marked "with the lock held" expect the caller to
// hold `lock`; the controller takes it itself around them, and never holds two feeds' locks.
// Sleeps use the clock the feed is given.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <unordered_map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/container/small_vector.hpp>

#include "vorn/finder_sync/badge.h"
#include "vorn/finder_sync/requests.h"
#include "vorn/fskit_module/client.h"
#include "vorn/runtime/clock.h"
#include "vorn/runtime/runtime.h"

namespace vorn::finder_sync {

// The sixteen ports a user's daemons may listen on: 11150 + ((uid − 501) mod 2^32) mod 1000 +
// 1000 × i, the rule by which the daemon picks its default port.
std::vector<std::uint16_t> candidatePorts(std::uint32_t uid);

class StateFeed : public std::enable_shared_from_this<StateFeed> {
  struct Private {};

 public:
  using Known = finder_sync::Known;
  // (item URL, badge or none, force): force is true when the report answers Finder's own request.
  using OnBadge = std::function<void(const std::string& url, std::optional<Badge>, bool force)>;
  using OnMountpoint = std::function<void(const std::optional<std::string>& mountpoint)>;
  // A menu command run with the client and the resolved ids; the error, if it failed.
  using Operation =
      std::function<std::optional<RequestError>(DaemonClient& client, const std::vector<std::uint64_t>& ids)>;

  static constexpr std::chrono::seconds request_timeout{30};
  static constexpr std::chrono::seconds max_backoff{30};
  static constexpr std::chrono::seconds mount_poll{5};
  static constexpr std::chrono::seconds recheck_every{60};
  static constexpr std::chrono::milliseconds flush_after{250};

  struct Options {
    std::uint16_t port = 0;
    std::string host = "127.0.0.1";
    fskit_module::ClientOptions client;  // where the channel key is looked for
    std::shared_ptr<runtime::Clock> clock;
    boost::asio::any_io_executor executor;
    boost::asio::thread_pool* blocking = nullptr;  // for the requests, which block
  };

  static std::shared_ptr<StateFeed> make(Options options);
  StateFeed(Private, Options options);
  StateFeed(const StateFeed&) = delete;
  StateFeed& operator=(const StateFeed&) = delete;

  // Set right after creation, before `start`; they do not change afterwards.
  void setCallbacks(OnBadge onBadge, OnMountpoint onMountpoint);
  // Starts the reconnect loop and the once-a-minute backstop, kept in `tasks`.
  void start();
  // Cancels both tasks and the pending flush, and closes the client.
  void shutdown();

  std::uint16_t port() const { return options_.port; }

  // Reports the URL's badge through `onBadge` (force set): from memory when the item is known,
  // else after a lookup; an item the daemon cannot resolve gets no answer.
  void badge(const std::string& url);
  // Whether the standardized URL is the mount point or lies below it.
  bool contains(const std::string& url);
  // Resolves the URLs to item ids and runs the operation; failures are logged.
  boost::asio::awaitable<void> perform(std::string label, std::vector<std::string> urls, Operation operation);
  // The menu's two operations: "pin" with "evict" false, and "free_up_space" (which logs the bytes).
  static Operation pinOperation(bool on);
  // Takes a folder's "dir_states" reply: remembers each child and reports the badges that changed.
  // The second half of a folder's load, after its two requests.
  void takeFolder(const std::string& folderUrl, const WireDirStates& reply);
  static Operation freeUpSpaceOperation();

  // ---- With the lock held --------------------------------------------------------------------
  mutable std::mutex lock;  // "state feed": client_, mountpoint_, items_, paths_, observed_,
                            // loading_, dueFolders_, dueFlush_, keptRoots_

  // The folder's load under way, or a new one.
  runtime::TaskHandle loadTask(const std::string& folderUrl);
  void addObserved(const std::string& folderPath) { observed_.insert(folderPath); }
  // Forgets the folder: its children's entries go; the folder's own entry and deeper items stay.
  void stopObserving(const std::string& folderPath);
  // The Keep Downloaded root above the item; none when the item is a root itself.
  std::optional<std::string> keptRoot(const std::string& path) const;
  const std::optional<std::string>& mountpoint() const { return mountpoint_; }
  // The controller's take-over when another feed reports the same mount point: a plain change.
  void clearMountpoint() { mountpoint_.reset(); }
  std::optional<Known> known(const std::string& path) const;
  const std::set<std::string>& observed() const { return observed_; }
  bool connected() const { return client_ != nullptr; }
  // ----------------------------------------------------------------------------------------------

 private:
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> blocking(F f);
  static boost::asio::awaitable<void> runLoop(std::weak_ptr<StateFeed> weak);
  static boost::asio::awaitable<void> recheckLoop(std::weak_ptr<StateFeed> weak);
  static boost::asio::awaitable<void> loadTaskBody(std::weak_ptr<StateFeed> weak, std::string url);
  static boost::asio::awaitable<void> flushTaskBody(std::weak_ptr<StateFeed> weak);
  static boost::asio::awaitable<void> lookUpBody(std::weak_ptr<StateFeed> weak, std::string url, std::string folder,
                                                 bool observed);
  boost::asio::awaitable<bool> follow();
  void lose(const std::shared_ptr<DaemonClient>& client);
  void setMountpoint(const std::optional<std::string>& mountpoint);
  boost::asio::awaitable<void> recheck();
  boost::asio::awaitable<void> loadKeptRoots();
  void reloadObserved();
  boost::asio::awaitable<void> loadFolder(const std::string& url);
  boost::asio::awaitable<void> lookUp(const std::string& url, const std::string& folder, bool observed);
  boost::asio::awaitable<void> flush();
  void report(const std::vector<std::pair<std::string, std::optional<Badge>>>& pairs, bool force) const;
  std::shared_ptr<DaemonClient> takeClient() const;
  // With the lock held.
  bool remember(const std::string& path, const Known& known);
  std::vector<std::pair<std::string, std::optional<Badge>>> apply(const WireStateChange& change);
  void scheduleFlush();

  const Options options_;
  OnBadge onBadge_;
  OnMountpoint onMountpoint_;
  std::vector<runtime::TaskHandle> tasks_;

  // Guarded by `lock`.
  std::shared_ptr<DaemonClient> client_;
  std::optional<std::string> mountpoint_;  // standardized path
  std::unordered_map<std::string, Known> items_;
  // The paths an item id is shown at, in path order: the keys of `items_` themselves (its nodes
  // do not move), so a folder of many items keeps one copy of each path; a path leaves its set
  // before its item leaves `items_`. Nearly every id has one path.
  class PathSet {
   public:
    void insert(const std::string& itemKey);
    void erase(const std::string& path);
    bool empty() const { return keys_.empty(); }
    auto begin() const { return keys_.begin(); }
    auto end() const { return keys_.end(); }

   private:
    boost::container::small_vector<const std::string*, 1> keys_;
  };
  std::unordered_map<std::uint64_t, PathSet> paths_;
  std::set<std::string> observed_;
  std::map<std::string, runtime::TaskHandle> loading_;
  std::set<std::string> dueFolders_;
  std::optional<runtime::TaskHandle> dueFlush_;
  std::set<std::string> keptRoots_;
};

}  // namespace vorn::finder_sync
