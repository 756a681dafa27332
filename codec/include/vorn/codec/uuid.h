// 16-byte UUIDs as every identifier of the system carries them: random version 4, the text forms
// they parse from, and their encoded forms (a 16-byte string in CBOR, hyphenated text in JSON).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "vorn/codec/record.h"

namespace vorn::codec {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // A new random version-4 UUID from the operating system's entropy; aborts if there is none.
  static Uuid random_v4();
  static Uuid nil() { return {}; }
  // The 32-digit, hyphenated, braced and "urn:uuid:" forms, digits in either case. The error
  // says what was wrong.
  [[nodiscard]] static std::expected<Uuid, std::string> parse(std::string_view text);
  bool is_nil() const;
  std::string text() const;  // hyphenated, lower case
  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

// Strict CBOR: a 16-byte string, or an array of 16 integers 0 to 255. Buffered and JSON readers
// also take the UUID's text. Failures say "UUID parsing failed: {}" and the reason.
template <>
struct Codec<Uuid> {
  static void write(CborWriter& w, const Uuid& u) { w.bytes(u.bytes); }
  static void write(JsonWriter& w, const Uuid& u) { w.text(u.text()); }
  [[nodiscard]] static Result<Uuid> read(Val v, Ctx ctx);
};

}  // namespace vorn::codec
