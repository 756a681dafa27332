// Helpers for tests of every room (the test-only target vorn_codec_testing): golden bytes written
// as spaced hex, reading a value the three ways readers are called (straight from CBOR, inside a
// buffered record, from JSON), and a matcher for refusals.
#pragma once

#include <gmock/gmock.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/base/hex.h"
#include "vorn/codec/record.h"

namespace vorn::codec::testing {

// "a2 61 76 02" as bytes; a malformed literal is a broken test, so it aborts.
inline std::vector<std::uint8_t> unhex(std::string_view h) {
  auto b = base::hex::spaced(h);
  if (!b) std::abort();
  return *b;
}

inline std::string hex_of(std::span<const std::uint8_t> b) { return base::hex::encode(b); }

template <class T>
[[nodiscard]] Result<T> read_strict(std::span<const std::uint8_t> bytes) {
  Tape tape;
  if (auto p = parse_cbor(bytes, tape); !p) return std::unexpected(p.error());
  return Codec<T>::read(tape.root(), Ctx{});
}

template <class T>
[[nodiscard]] Result<T> read_buffered(std::span<const std::uint8_t> bytes) {
  Tape tape;
  if (auto p = parse_cbor(bytes, tape); !p) return std::unexpected(p.error());
  if (auto c = check_collectable(tape.root()); !c) return std::unexpected(c.error());
  return Codec<T>::read(tape.root(), Ctx{Format::Cbor, true});
}

// JSON as it is read inside a record (the lenient forms).
template <class T>
[[nodiscard]] Result<T> read_json(std::string_view text) {
  Tape tape;
  if (auto p = parse_json(text, tape); !p) return std::unexpected(p.error());
  return Codec<T>::read(tape.root(), Ctx{Format::Json, true});
}

// "ok", or the refusal's message.
template <class T>
std::string outcome(const Result<T>& r) {
  return r ? std::string("ok") : r.error().message();
}

// Matches a result (any std::expected whose error has text()) that failed with exactly `text`:
//   EXPECT_THAT(read(x), RefusedWith("missing field `id`"));
MATCHER_P(RefusedWith, text, "is refused with \"" + std::string(text) + "\"") {
  if (arg.has_value()) {
    *result_listener << "which succeeded";
    return false;
  }
  const std::string got = arg.error().text();
  *result_listener << "whose refusal is \"" << got << "\"";
  return got == std::string(text);
}

}  // namespace vorn::codec::testing
