// Small shared checks and helpers: pure, stateless, never failing, safe on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorn::model {

namespace checks {
// True when `host` is this computer's loopback: exactly "localhost", or (after every leading "["
// and trailing "]" is dropped) a strict dotted-quad address in 127.0.0.0/8 or an IPv6 address equal
// to ::1. No zone, port, space or other name passes; an IPv4-mapped address is not loopback.
bool is_loopback_host(std::string_view host);
// True when `id` is 1 to 64 ASCII letters, digits, "-" or "_": safe as a folder name.
bool is_safe_drive_id(std::string_view id);
}  // namespace checks

namespace shared {
// Every byte but the unreserved set of RFC 3986 as %XX (upper-case hex).
std::string percent_encode(std::string_view text);
// %XX escapes (either case) decoded; anything else copied, "+" included; the bytes are then read
// as UTF-8 with each maximal invalid subpart replaced by one U+FFFD. Never fails.
std::string percent_decode(std::string_view text);
// Wall-clock milliseconds since the Unix epoch, read from the system clock; 0 before it.
std::uint64_t now_ms();
// The same count for a given time: whole milliseconds since the epoch, rounded down; 0 for a time
// before it.
std::uint64_t ms_since_epoch(std::chrono::system_clock::time_point t);
}  // namespace shared

}  // namespace vorn::model
