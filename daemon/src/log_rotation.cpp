// Log rotation (see log_rotation.h).
#include "vorn/daemon/log_rotation.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <system_error>

#include "vorn/runtime/log.h"

namespace vorn::daemon {

namespace fs = std::filesystem;

namespace {
fs::path copy_name(const fs::path& file, int n) { return file.string() + "." + std::to_string(n); }
}  // namespace

// Returns false when the file is missing or its size is at most the limit, true once it has been
// copied aside and cut, and an error otherwise. A missing log is not an error, as nothing may have
// been written yet.
std::expected<bool, std::string> rotate_if_large(const fs::path& file, std::uint64_t limit) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return false;
    return std::unexpected(fmt::format("could not measure the log file: {}", ec.message()));
  }
  if (size <= limit) return false;
  fs::remove(copy_name(file, log_copies), ec);
  // Runs from the highest number down so each copy moves onto a name already vacated. Counting up
  // would move .1 over .2 before .2 had moved to .3.
  for (int n = log_copies - 1; n >= 1; --n) {
    const fs::path from = copy_name(file, n);
    if (!fs::exists(from, ec)) continue;
    fs::rename(from, copy_name(file, n + 1), ec);
    if (ec) return std::unexpected(fmt::format("could not move an old log copy: {}", ec.message()));
  }
  fs::copy_file(file, copy_name(file, 1), fs::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected(fmt::format("could not copy the log file aside: {}", ec.message()));
  // Cut in place: whoever writes to it keeps its descriptor (opened for appending, its next
  // write lands at the new end).
  if (::truncate(file.c_str(), 0) != 0)
    return std::unexpected(fmt::format("could not cut the log file: {}", std::error_code(errno, std::system_category()).message()));
  return true;
}

// Checks once at the start, then after each sleep. A failed pass is logged and the next one tries
// again. The path and the clock are taken by value so the coroutine keeps them across its
// suspensions.
boost::asio::awaitable<void> rotate_logs(fs::path file, std::shared_ptr<runtime::Clock> clock,
                                         runtime::Clock::Duration every) {
  auto& log = runtime::log::target("daemon::log_rotation");
  for (;;) {
    auto done = rotate_if_large(file);
    if (!done) {
      log.warn("could not rotate the log file; will retry event=log_rotate_failed error={}", done.error());
    } else if (*done) {
      log.info("rotated the log file event=log_rotated");
    }
    co_await clock->sleep(every);
  }
}

}  // namespace vorn::daemon
