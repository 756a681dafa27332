// Small shared checks and helpers: pure, stateless, never failing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorn::model {

namespace checks {
// True when `host` is this computer's loopback: "localhost", 127.0.0.0/8 or ::1 (brackets allowed).
bool is_loopback_host(std::string_view host);
// True when `id` is 1 to 64 ASCII letters, digits, "-" or "_": safe as a folder name.
bool is_safe_drive_id(std::string_view id);
}  // namespace checks

namespace shared {
// Every byte but the unreserved set of RFC 3986 as %XX (upper-case hex).
std::string percent_encode(std::string_view text);
// %XX escapes decoded; anything else copied; invalid UTF-8 replaced by U+FFFD. Never fails.
std::string percent_decode(std::string_view text);
// Wall-clock milliseconds since the Unix epoch; 0 before it.
std::uint64_t now_ms();
}  // namespace shared

}  // namespace vorn::model
