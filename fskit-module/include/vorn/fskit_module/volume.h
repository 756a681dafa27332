// `Volume`: one mounted drive as the file-system module sees it. Every operation is one
// volume-protocol request over the volume's own `DaemonClient`; the answers of lookups and
// attribute reads are kept for a short while (1 s) so that the kernel's bursts of stat and lookup
// calls do not each cross the socket.
//
// Errors are the kernel's errno numbers: the daemon's errno names mapped by `errno_number`, a
// connection that is gone ENOTCONN, a daemon that does not answer in time EIO.
//
// Threads: every method may be called from several threads at once. `cache_mutex_` guards the two
// caches and is never held across a request.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vorn/fskit_module/client.h"

namespace vorn::fskit_module {

// The kernel's number for an errno name of the protocol ("ENOATTR" is Linux's ENODATA, "ENOTSUP"
// its EOPNOTSUPP); EIO for a name this side does not know.
int errno_number(std::string_view name);
// The kernel's number for a failed call: the daemon's errno, ENOTCONN when the connection is gone
// or cannot be made, EIO when the daemon did not answer in time or spoke nonsense.
int to_errno(const CallError& error);

// A resource name: "vorn-" and the decimal port, optionally "-" and more. None when it is not one.
std::optional<std::uint16_t> port_of_resource(std::string_view resource);
// The port in an endpoint file's text (a JSON object with "port", or with "resource" naming one).
std::expected<std::uint16_t, std::string> port_of_endpoint(std::string_view json);

template <typename T>
using Result = std::expected<T, int>;

struct DirEntry {
  std::string name;
  WireAttr attr;
};

struct VolumeStats {
  std::uint64_t total_bytes = 0;
  std::uint64_t free_bytes = 0;
  std::uint64_t used_bytes = 0;
  std::uint64_t files = 0;
};

// What hello says about the daemon's side.
struct HelloInfo {
  std::uint64_t root = 2;
  std::string volume;
  std::string drive;
};

enum class XattrPolicy : std::uint8_t { Any, MustCreate, MustReplace };

// One entry of the daemon's `changes` feed: an item whose attributes changed, a name in a folder
// that changed (what it names, if anything), or everything (pending records were rebased).
enum class ChangeKind : std::uint8_t { Attributes, Name, Everything };
struct WireChange {
  std::uint64_t id = 0;
  std::optional<std::uint64_t> parent;
  std::optional<std::string> name;
  ChangeKind kind = ChangeKind::Everything;
  friend bool operator==(const WireChange&, const WireChange&) = default;
};
// A `changes` reply: the entries after the cursor asked for, the cursor to ask with next, and
// whether entries were dropped from the feed before this side read them.
struct ChangeBatch {
  std::vector<WireChange> changes;
  std::uint64_t cursor = 0;
  bool lost = false;
};
// Reads a `changes` reply from its JSON form.
std::expected<ChangeBatch, std::string> change_batch_from_json(std::string_view json);

struct VolumeOptions {
  // How long a lookup's or an attribute read's answer is used before it is asked again.
  std::chrono::milliseconds cache_for{std::chrono::seconds(1)};
  // Namespace and attribute calls.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(60)};
  // Reads, writes, truncates and syncs, which may wait on the store.
  std::chrono::milliseconds transfer_timeout{std::chrono::seconds(1800)};
};

class Volume {
 public:
  // Connects, proves the channel key and says hello. A daemon that cannot prove the key, or
  // whose hello is not one, is refused with the reason.
  static std::expected<std::unique_ptr<Volume>, std::string> open(const std::string& host, std::uint16_t port,
                                                                  ClientOptions client = {},
                                                                  VolumeOptions options = {});
  Volume(std::unique_ptr<DaemonClient> client, HelloInfo hello, VolumeOptions options);

  const HelloInfo& hello() const { return hello_; }
  std::uint64_t root() const { return hello_.root; }

  Result<WireAttr> lookup(std::uint64_t dir, std::string_view name);
  Result<WireAttr> getattr(std::uint64_t id);
  // The folder's entries, without "." and "..". Each entry's attributes join the cache.
  Result<std::vector<DirEntry>> readdir(std::uint64_t dir);
  Result<WireAttr> mkdir(std::uint64_t dir, std::string_view name);
  Result<WireAttr> create(std::uint64_t dir, std::string_view name);
  Result<WireAttr> symlink(std::uint64_t dir, std::string_view name, std::string_view target);
  Result<std::string> readlink(std::uint64_t id);
  // unlink refuses a folder (EISDIR) and rmdir anything else (ENOTDIR); the protocol's unlink
  // removes both, so the kind is checked first.
  Result<void> unlink(std::uint64_t dir, std::string_view name);
  Result<void> rmdir(std::uint64_t dir, std::string_view name);
  // `no_replace`: fail with EEXIST when the destination name is taken (checked just before).
  Result<void> rename(std::uint64_t from_dir, std::string_view from_name, std::uint64_t to_dir,
                      std::string_view to_name, bool no_replace = false);
  Result<WireAttr> set_mode(std::uint64_t id, std::uint32_t mode);
  Result<WireAttr> set_modified(std::uint64_t id, std::uint64_t modified_ms);
  Result<WireAttr> truncate(std::uint64_t id, std::uint64_t size);
  Result<std::vector<std::uint8_t>> read(std::uint64_t id, std::uint64_t offset, std::uint64_t len);
  Result<WireAttr> write(std::uint64_t id, std::uint64_t offset, std::span<const std::uint8_t> bytes);
  // wait: until the item's data is durable; otherwise only asks for it soon.
  Result<void> flush(std::uint64_t id, bool wait);
  Result<void> sync();
  Result<VolumeStats> statfs();
  Result<std::vector<std::uint8_t>> getxattr(std::uint64_t id, std::string_view name);
  Result<void> setxattr(std::uint64_t id, std::string_view name, std::span<const std::uint8_t> value,
                        XattrPolicy policy);
  Result<std::vector<std::string>> listxattr(std::uint64_t id);
  Result<void> removexattr(std::uint64_t id, std::string_view name);

  // The namespace changes after `since` (waiting up to the daemon's 20 s for one), or, without
  // `since`, none and the feed's current cursor.
  Result<ChangeBatch> changes(std::optional<std::uint64_t> since);
  // A change made elsewhere: what this side keeps of the item, and of the name, goes.
  void changed(const WireChange& change);
  // Everything this side keeps goes (the feed lost changes, or records were rebased).
  void forget_all();

  // The kernel forgot the item: its cached attributes go too.
  void forget(std::uint64_t id);
  // Ends the connection: every call outstanding or to come fails with ENOTCONN.
  void disconnect();

 private:
  using Clock = std::chrono::steady_clock;
  struct CachedAttr {
    WireAttr attr;
    Clock::time_point until;
  };
  struct CachedName {
    std::uint64_t id = 0;
    Clock::time_point until;
  };

  Result<CallResult> call(std::string_view op, const std::string& fields, std::span<const std::uint8_t> payload = {},
                          bool transfer = false);
  Result<WireAttr> attr_call(std::string_view op, const std::string& fields,
                             std::span<const std::uint8_t> payload = {}, bool transfer = false);
  void remember(const WireAttr& attr);
  void remember_name(std::uint64_t dir, std::string_view name, const WireAttr& attr);
  void drop_name(std::uint64_t dir, std::string_view name);
  void drop_attr(std::uint64_t id);

  std::unique_ptr<DaemonClient> client_;
  HelloInfo hello_;
  VolumeOptions options_;
  std::mutex cache_mutex_;  // "volume cache": guards attrs_ and names_
  std::unordered_map<std::uint64_t, CachedAttr> attrs_;
  std::map<std::pair<std::uint64_t, std::string>, CachedName, std::less<>> names_;
};

}  // namespace vorn::fskit_module
