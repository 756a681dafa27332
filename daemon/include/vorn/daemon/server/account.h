// The account service's records of one drive, as the daemon follows them: the access record
// (what the drive may hold, whether this device may change it, and the sync server's address)
// and the drive keys. Both are fetched with the device token as bearer (read afresh per request)
// from GET "<service>/v1/drives/<drive>/access" and ".../keys", and kept in the drive root as
// "access.json" and "keys.json", each written whole (a ".tmp" sibling synced and moved over it),
// so that a start without the network still knows them.
//
// Start-up calls `prepare` before the engine opens (one fetch of the access record, the kept
// keys); after open, `start` applies the kept access record and runs the two watchers, which
// fetch again periodically (the keys watcher also when `Keys::want` wakes it), keep what they
// fetched and hand it to the engine (`apply_keys`, `apply_allowance` then `retry_held`). A failed
// fetch is logged and retried at the next period; the kept record stays in force.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vorn/engine/keys.h"
#include "vorn/model/token.h"
#include "vorn/net/http.h"
#include "vorn/runtime/clock.h"
#include "vorn/runtime/runtime.h"
#include "vorn/storage/drive_keys.h"

namespace vorn::engine {
class Engine;
}

namespace vorn::daemon::server {

inline constexpr std::string_view access_file = "access.json";
inline constexpr std::string_view keys_file = "keys.json";
inline constexpr std::chrono::seconds access_every{300};
inline constexpr std::chrono::seconds keys_every{600};
inline constexpr std::size_t access_max_bytes = 64 * 1024;

// The least of an access record the engine needs, and the sync server's address when the
// service names one. Unknown fields are ignored; a missing number is 0, a missing flag false.
struct AccessRecord {
  std::uint64_t capacity = 0;
  std::uint64_t pool = 0;
  std::uint64_t used_elsewhere = 0;
  bool view_only = false;
  std::optional<std::string> sync_url;
  friend bool operator==(const AccessRecord&, const AccessRecord&) = default;
};

// The record of a JSON object, or the text of why not.
std::expected<AccessRecord, std::string> read_access_record(std::string_view json);
std::string write_access_record(const AccessRecord& r);

// Writes `text` to `dir/name` whole: a ".tmp" sibling, synced, moved over the file, the folder
// synced. The text of what failed.
std::expected<void, std::string> write_whole(const std::filesystem::path& dir, std::string_view name,
                                             std::string_view text);

// The engine's key state for a keys record of the drive `drive` (its id's bytes bind the keyring).
std::expected<engine::Keys::State, std::string> key_state(const storage::DriveKeys& keys, std::string_view drive);

struct Prepared {
  std::optional<AccessRecord> access;       // fetched now, else kept
  std::shared_ptr<engine::Keys> keys;       // from keys.json; unknown when none is kept
  std::optional<std::string> sync_server;   // the service's answer, else the drive root's "sync-url"
};

class Account {
 public:
  // `service` is the account service's base URL (checked by the options: https or this computer).
  Account(boost::asio::any_io_executor ex, std::string service, std::string drive, model::DeviceToken token,
          std::filesystem::path root, std::optional<std::string> ca_file = std::nullopt);

  // Before the engine opens. Fails only on a kept record that cannot be read or a sync address
  // the service gives that would carry the token in the clear.
  boost::asio::awaitable<std::expected<Prepared, std::string>> prepare();

  // After open: applies the kept access record and starts both watchers as one task.
  runtime::TaskHandle start(const std::shared_ptr<engine::Engine>& engine, std::shared_ptr<runtime::Clock> clock);

  // One fetch of each record (what the watchers do per period).
  boost::asio::awaitable<std::expected<AccessRecord, std::string>> fetch_access();
  boost::asio::awaitable<std::expected<storage::DriveKeys, std::string>> fetch_keys();

 private:
  boost::asio::awaitable<std::expected<std::string, std::string>> get(std::string_view name, std::size_t max_bytes);
  // The two watchers' loop. Its inputs are parameters, kept in the task's own frame: the task
  // outlives the call that starts it.
  boost::asio::awaitable<void> watch(std::weak_ptr<engine::Engine> weak, std::shared_ptr<runtime::Clock> clock,
                                     std::shared_ptr<engine::Keys> keys_state);

  boost::asio::any_io_executor ex_;
  std::string service_;
  std::string drive_;
  model::DeviceToken token_;
  std::filesystem::path root_;
  std::shared_ptr<net::Client> client_;
  std::optional<AccessRecord> kept_access_;
  std::optional<storage::DriveKeys> kept_keys_;
  std::shared_ptr<engine::Keys> keys_;  // the state the engine was opened with
};

}  // namespace vorn::daemon::server
