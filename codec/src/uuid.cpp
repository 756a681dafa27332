#include "vorn/base/check.h"
#include "vorn/base/try.h"
#include "vorn/codec/uuid.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace vorn::codec {

namespace {

constexpr std::string_view urn_prefix = "urn:uuid:";
constexpr std::size_t hyphen_offsets[] = {8, 13, 18, 23};
constexpr std::string_view expecting = "a formatted UUID string";
constexpr std::string_view parse_failed = "UUID parsing failed: ";

std::optional<std::uint8_t> hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

// A byte of the input as an error names it: printable ASCII as itself, anything else by value.
std::string shown(char c) {
  auto b = static_cast<unsigned char>(c);
  if (b >= 0x21 && b < 0x7f) return "`" + std::string(1, c) + "`";
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", b);
  return std::string("byte ") + buf;
}

bool is_hyphen_offset(std::size_t i) {
  for (auto h : hyphen_offsets)
    if (h == i) return true;
  return false;
}

// `body` is 32 digits (hyphenated = false) or the 36-character hyphenated form; `base` is where
// it starts in the whole input, so errors name offsets the caller can find.
std::expected<Uuid, std::string> parse_digits(std::string_view body, bool hyphenated, std::size_t base) {
  Uuid u;
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (hyphenated && is_hyphen_offset(i)) {
      if (c != '-')
        return std::unexpected("invalid group separator: expected `-` at offset " + std::to_string(base + i) +
                               ", found " + shown(c));
      continue;
    }
    auto v = hex_value(c);
    if (!v)
      return std::unexpected("invalid character: expected a hexadecimal digit at offset " +
                             std::to_string(base + i) + ", found " + shown(c));
    auto& byte = u.bytes[nibble / 2];
    byte = static_cast<std::uint8_t>(nibble % 2 == 0 ? *v << 4 : byte | *v);
    ++nibble;
  }
  return u;
}

bool prefix_matches(std::string_view text) {
  for (std::size_t i = 0; i < urn_prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != urn_prefix[i]) return false;
  }
  return true;
}

Error parse_error(std::string_view reason, Val at) {
  return Error(std::string(parse_failed) + std::string(reason)).at(at);
}

Result<Uuid> from_bytes(Val v) {
  if (v.size() != 16)
    return std::unexpected(
        parse_error("invalid length: expected 16 bytes, found " + std::to_string(v.size()), v));
  Uuid u;
  auto b = v.bytes();
  std::copy(b.begin(), b.end(), u.bytes.begin());
  return u;
}

Result<Uuid> from_text(Val v) {
  auto r = Uuid::parse(v.text());
  if (!r) return std::unexpected(parse_error(r.error(), v));
  return *r;
}

// Strict CBOR's second form: 16 integers 0 to 255. Elements are read in order, so a bad element
// is reported before a wrong count, as a reader that takes them one at a time would.
Result<Uuid> from_array(Val a, Ctx ctx) {
  Uuid u;
  Val e = a.first();
  const std::uint32_t n = a.size() < 16 ? a.size() : 16;
  for (std::uint32_t i = 0; i < n; ++i, e = e.after()) {
    VORN_TRY(auto b, read_uint(e, ctx, 255, "u8"));
    u.bytes[i] = static_cast<std::uint8_t>(b);
  }
  if (a.size() != 16) return std::unexpected(invalid_length(a.size(), "a 16 byte array").at(a));
  return u;
}

}  // namespace

Uuid Uuid::random_v4() {
  Uuid u;
  std::size_t filled = 0;
  while (filled < u.bytes.size()) {
    const ssize_t n = ::getrandom(u.bytes.data() + filled, u.bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      VORN_FATAL("the operating system's entropy source failed");
    }
    filled += static_cast<std::size_t>(n);
  }
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0f) | 0x40);
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3f) | 0x80);
  return u;
}

std::expected<Uuid, std::string> Uuid::parse(std::string_view text) {
  switch (text.size()) {
    case 32: return parse_digits(text, false, 0);
    case 36: return parse_digits(text, true, 0);
    case 38:
      if (text.front() != '{') return std::unexpected("invalid character: expected `{` at offset 0, found " + shown(text.front()));
      if (text.back() != '}') return std::unexpected("invalid character: expected `}` at offset 37, found " + shown(text.back()));
      return parse_digits(text.substr(1, 36), true, 1);
    case 45:
      if (!prefix_matches(text)) return std::unexpected(std::string("invalid prefix: expected `urn:uuid:`"));
      return parse_digits(text.substr(urn_prefix.size()), true, urn_prefix.size());
    default:
      return std::unexpected("invalid length: expected 32, 36, 38 or 45 characters, found " +
                             std::to_string(text.size()));
  }
}

bool Uuid::is_nil() const {
  for (auto b : bytes)
    if (b != 0) return false;
  return true;
}

std::string Uuid::text() const {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 0x0f]);
  }
  return out;
}

Result<Uuid> Codec<Uuid>::read(Val v, Ctx ctx) {
  if (ctx.strict_cbor()) {
    v = skip_tags(v, ctx);
    // Only a definite-length string is taken straight from CBOR; the collected forms do not care.
    if (v.kind() == Kind::Bytes && !v.item().flag) return from_bytes(v);
    if (v.kind() == Kind::Array) return from_array(v, ctx);
    return std::unexpected(invalid_type(v, ctx, expecting));
  }
  if (v.kind() == Kind::Text) return from_text(v);
  if (v.kind() == Kind::Bytes && v.format() == Format::Cbor) return from_bytes(v);
  return std::unexpected(invalid_type(v, ctx, expecting));
}

}  // namespace vorn::codec
