// Rotation of the log file the companion app sends the daemon's output to: once it has grown past
// 10 MiB it moves to ".1", the older copies to ".2" and ".3" (the oldest goes). The app keeps
// writing to its open descriptor, so the file is copied aside and cut to nothing in place rather
// than renamed: the writer's next line lands at the start of the same file.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "vorn/runtime/clock.h"

namespace vorn::daemon {

inline constexpr std::uint64_t log_rotate_bytes = 10ull << 20;
inline constexpr std::chrono::seconds log_check_every{600};
inline constexpr int log_copies = 3;

// One check: rotates when the file is larger than `limit`. True when it rotated; the text of what
// failed otherwise (a missing file is no failure).
std::expected<bool, std::string> rotate_if_large(const std::filesystem::path& file,
                                                 std::uint64_t limit = log_rotate_bytes);

// Checks at once and then every `every` on `clock` until cancelled; failures are logged.
boost::asio::awaitable<void> rotate_logs(std::filesystem::path file, std::shared_ptr<runtime::Clock> clock,
                                         runtime::Clock::Duration every = log_check_every);

}  // namespace vorn::daemon
