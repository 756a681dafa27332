// Network shaping, a test tool: a store layer that makes the link to the store beneath slow,
// lossy, failing or offline, as a small text file says, without touching the network.
//
// The network-shape file holds one "key value" per line (white space between; other words,
// unknown keys and short lines are ignored; the last line of a key wins):
//   latency_ms N      delay before every request              (default 0)
//   bandwidth_kbps N  capacity of one simulated pipe, 0 none  (default 0)
//   loss_pct F        chance that a request first stalls      (default 0)
//   stall_ms N        length of such a stall                  (default 1000)
//   fail_pct F        chance that a request fails at once     (default 0)
//   offline W         "true", "yes" or "1": every request fails
// The file is read again at most every 200 ms, so it can be edited while the daemon runs; a file
// that cannot be read shapes nothing.
//
// Locks: "shape" (blocking; the held shape and when it was read; held while the file is read)
// and "pipe" (blocking; when the pipe is next free; held only to book a transfer). Sleeps are on
// the clock the store is given and never hold a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "vorn/runtime/clock.h"
#include "vorn/storage/blob_store.h"

namespace vorn::storage {

struct Shape {
  std::uint64_t latency_ms = 0;
  std::uint64_t bandwidth_kbps = 0;
  double loss_pct = 0;
  std::uint64_t stall_ms = 1000;
  double fail_pct = 0;
  bool offline = false;

  // Every field 0 or false, `stall_ms` included: no shaping.
  static Shape none() { return Shape{0, 0, 0, 0, 0, false}; }
  // "Shape { latency_ms: 250, bandwidth_kbps: 0, loss_pct: 0.0, stall_ms: 1000, fail_pct: 0.0, offline: false }"
  std::string debug() const;
  friend bool operator==(const Shape&, const Shape&) = default;
};

// The shape a file's text describes (see above); never fails.
[[nodiscard]] Shape parse_shape(std::string_view text);

class ShapedStore final : public ForwardingStore {
 public:
  static constexpr std::chrono::milliseconds reread_every{200};
  static constexpr std::uint64_t random_seed = 0x9e3779b97f4a7c15ull;

  // Logs "network shaping enabled" with the file. Sleeps and file rereads follow `clock` (the
  // real clock when none is given).
  ShapedStore(SharedStore inner, std::filesystem::path file, std::shared_ptr<runtime::Clock> clock = nullptr);

  // The shape now: the held one, or the file read again when 200 ms have passed since the last
  // read (logging "network shape changed" when it differs).
  Shape shape();
  // The step before every shaped request: offline, a drawn failure (both `Config`, not
  // permanent), a drawn stall, the latency, then `pay_for`. Gives the shape it used.
  [[nodiscard]] Task<Shape> before(model::ShardKey key, std::uint64_t bytes);
  // Waits until `bytes` have passed the one pipe that every request shares, in booking order.
  [[nodiscard]] boost::asio::awaitable<void> pay_for(std::uint64_t bytes, Shape shape);

  Task<void> put(model::ShardKey key, SharedBytes bytes) override;
  Task<SharedBytes> get(model::ShardKey key) override;
  Task<std::optional<std::uint64_t>> head(model::ShardKey key) override;
  Task<void> delete_(model::ShardKey key) override;
  Task<std::optional<std::uint64_t>> head_origin(model::ShardKey key) override;
  Task<SharedBytes> get_origin(model::ShardKey key) override;

  const std::filesystem::path& file() const { return file_; }

 private:
  double draw();
  Task<SharedBytes> shaped_get(model::ShardKey key, bool origin);

  const std::filesystem::path file_;
  const std::shared_ptr<runtime::Clock> clock_;
  std::mutex pipe_lock_;  // "pipe": guards pipe_free_
  runtime::Clock::Instant pipe_free_;
  std::atomic<std::uint64_t> random_{random_seed};
  std::mutex shape_lock_;  // "shape": guards read_at_ and shape_
  runtime::Clock::Instant read_at_;
  Shape shape_ = Shape::none();
};

}  // namespace vorn::storage
