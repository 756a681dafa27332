/*
 * Checks host names and drive ids, converts text to and from percent escapes, and turns clock
 * times into milliseconds. The loopback test strips brackets, then tries the strict IPv4 parser
 * and, if that refuses, the IPv6 one. Character classes are plain ASCII range comparisons, so the
 * locale has no say in them. No state is kept between calls.
 */
#include "vorn/base/utf8.h"
#include "vorn/model/checks.h"

#include "vorn/codec/cbor.h"

#include <arpa/inet.h>

#include <array>
#include <chrono>
#include <optional>

namespace vorn::model {

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The strict dotted quad: four parts of one to three digits, each at most 255, no leading zeros.
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  std::size_t part = 0;
  std::size_t i = 0;
  while (true) {
    const std::size_t start = i;
    unsigned value = 0;
    // Stopping after three digits keeps value at 999 or less, so it cannot overflow; a fourth
    // digit then fails the dot test or the end test below.
    while (i < s.size() && is_ascii_digit(s[i]) && i - start < 3) {
      value = value * 10 + static_cast<unsigned>(s[i] - '0');
      ++i;
    }
    const std::size_t digits = i - start;
    // No digits covers empty text and a doubled or trailing dot. A lone "0" passes, "01" does not.
    if (digits == 0 || value > 255 || (digits > 1 && s[start] == '0')) return std::nullopt;
    out[part++] = static_cast<std::uint8_t>(value);
    if (part == 4) break;
    if (i >= s.size() || s[i] != '.') return std::nullopt;
    ++i;
  }
  if (i != s.size()) return std::nullopt;
  return out;
}

// The standard IPv6 text form. inet_pton reads a C string, so text holding a NUL byte (which it
// would cut short) never reaches it; it takes no zone index, port or surrounding space.
std::optional<std::array<std::uint8_t, 16>> parse_ipv6(std::string_view s) {
  if (s.empty() || s.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string c_text(s);
  std::array<std::uint8_t, 16> out{};
  if (::inet_pton(AF_INET6, c_text.c_str(), out.data()) != 1) return std::nullopt;
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

namespace checks {

// The name is compared exactly and before brackets are stripped, so "LOCALHOST" and "[localhost]"
// are both false. Any IPv4 address starting with 127 counts, but in IPv6 only ::1 does.
bool is_loopback_host(std::string_view host) {
  if (host == "localhost") return true;
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  if (auto v4 = parse_ipv4(host)) return (*v4)[0] == 127;
  if (auto v6 = parse_ipv6(host)) {
    static constexpr std::array<std::uint8_t, 16> loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return *v6 == loopback;
  }
  return false;
}

bool is_safe_drive_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '-' && c != '_') return false;
  return true;
}

}  // namespace checks

namespace shared {

std::string percent_encode(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (is_ascii_letter(c) || is_ascii_digit(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(c);
    } else {
      // Where char is signed, a byte such as 0xC3 is negative and would index outside digits; as
      // unsigned it gives 12 and 3, hence "%C3".
      const auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(digits[b >> 4]);
      out.push_back(digits[b & 0x0f]);
    }
  }
  return out;
}

// Decodes in a single pass, so "%2541" becomes "%41" and no further. A percent sign without two
// hex digits after it stays as it is, and so does a plus sign.
std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_digit(text[i + 1]);
      const int lo = hex_digit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi << 4 | lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(text[i]);
  }
  // Runs on the whole result because one character's bytes may come from several escapes, as in
  // "%C3%A9".
  return base::utf8::lossy(bytes);
}

std::uint64_t ms_since_epoch(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  // A time before the epoch gives 0, since a negative count would wrap to a huge unsigned number.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::uint64_t now_ms() { return ms_since_epoch(std::chrono::system_clock::now()); }

}  // namespace shared

}  // namespace vorn::model
