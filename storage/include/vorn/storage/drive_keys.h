// The drive keys record: whether a drive seals its chunks, the version that seals new ones, and
// every key the drive has used, as the account service hands them out and as this Mac keeps them.
//
// Keys are secrets: a `WireKey` wipes its text when it goes, each copy its own; nothing here has a
// text form that shows a key, and refusals never quote one. No I/O, no locks; values only.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/codec/record.h"
#include "vorn/model/seal.h"

namespace vorn::storage {

// One key as the service writes it: its version and 64 hexadecimal digits (either case; checked
// only when a keyring is built).
struct WireKey {
  std::uint32_t version = 0;
  std::string key;  // secret

  WireKey() = default;
  WireKey(std::uint32_t v, std::string k) : version(v), key(std::move(k)) {}
  WireKey(const WireKey& o) : version(o.version), key(o.key) {}
  WireKey(WireKey&& o) noexcept;
  WireKey& operator=(const WireKey& o);
  WireKey& operator=(WireKey&& o) noexcept;
  ~WireKey();
  friend bool operator==(const WireKey&, const WireKey&) = default;
};

struct DriveKeys {
  bool sealed = false;
  std::optional<std::uint32_t> current;
  std::vector<WireKey> keys;

  // A newly issued set merged into the held one (`*this`): the result, and the versions on which
  // the two disagreed (this Mac's text kept for those). A plain answer never turns a sealed drive
  // plain; versions the service no longer lists stay. Neither input changes; cannot fail.
  struct Merged;
  [[nodiscard]] Merged merged(const DriveKeys& issued) const;

  // Every key decoded, in list order, or the first decoding failure (`KeyLength`, `NotHex`).
  [[nodiscard]] std::expected<std::vector<model::DriveKey>, model::SealError> drive_keys() const;

  // None for a plain drive; for a sealed one the keyring bound to `context` (the drive id's bytes)
  // with the current version sealing, or the `SealError` that stops it (`NoSuchVersion` 0 without
  // a current version, a decoding failure, `NoSuchVersion` of a current version no key has). The
  // decoded key bytes are wiped whether or not the keyring is built.
  [[nodiscard]] std::expected<std::optional<model::Keyring>, model::SealError> keyring(
      std::span<const std::uint8_t> context) const;

  friend bool operator==(const DriveKeys&, const DriveKeys&) = default;
};

struct DriveKeys::Merged {
  DriveKeys keys;
  std::vector<std::uint32_t> conflicts;
};

// Largest keys record read; anything longer is refused before it is parsed.
inline constexpr std::size_t drive_keys_max_bytes = 1024 * 1024;

// Reads a `DriveKeys` from JSON; the codec's refusal text, with any quoted string in it replaced
// by "<redacted>", so that a key in a malformed record never reaches a log.
[[nodiscard]] codec::Result<DriveKeys> read_drive_keys(std::string_view json);
// Compact JSON: "sealed", then "current" when there is one, then "keys" when not empty.
[[nodiscard]] std::string write_drive_keys(const DriveKeys& keys);

}  // namespace vorn::storage

namespace vorn::codec {
template <>
struct Codec<storage::WireKey> {
  static void write(CborWriter& w, const storage::WireKey& k);
  static void write(JsonWriter& w, const storage::WireKey& k);
  static Result<storage::WireKey> read(Val v, Ctx ctx);
};
template <>
struct Codec<storage::DriveKeys> {
  static void write(CborWriter& w, const storage::DriveKeys& k);
  static void write(JsonWriter& w, const storage::DriveKeys& k);
  static Result<storage::DriveKeys> read(Val v, Ctx ctx);
};
}  // namespace vorn::codec
