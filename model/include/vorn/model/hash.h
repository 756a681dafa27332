// Content hashes and the keys that name stored chunks.
//
// Every stored chunk is named by the SHA-256 of its bytes exactly as stored (sealed when the drive
// seals). `ShardKey::path` gives the chunk's object key, the one name it has in the object store,
// the edge cache, the disk cache and the chunk-reference table. All values here are immutable.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "vorn/codec/record.h"

namespace vorn::model {

enum class HashAlgorithm : std::uint8_t { Sha256 };

std::string_view name_of(HashAlgorithm a);   // "sha256"
std::string debug_of(HashAlgorithm a);       // "Sha256"

// Why a text is not a content hash. Readers that parse hash text report their own refusal, so
// `text()` serves diagnosis only.
struct [[nodiscard]] HashParseError {
  struct Length {
    std::size_t expected;
    std::size_t found;  // in bytes
    friend bool operator==(const Length&, const Length&) = default;
  };
  struct NotHex {
    friend bool operator==(const NotHex&, const NotHex&) = default;
  };
  std::variant<Length, NotHex> v;

  std::string text() const;
  friend bool operator==(const HashParseError&, const HashParseError&) = default;
};

struct ContentHash {
  std::array<std::uint8_t, 32> bytes{};

  [[nodiscard]] static std::expected<ContentHash, HashParseError> parse(std::string_view text);
  std::string text() const;   // 64 lower-case hex digits
  std::string debug() const;  // ContentHash(<hex>)
  friend bool operator==(const ContentHash&, const ContentHash&) = default;
  friend auto operator<=>(const ContentHash&, const ContentHash&) = default;
};

// The SHA-256 of `data`.
ContentHash hash(HashAlgorithm a, std::span<const std::uint8_t> data);

struct ShardKey {
  HashAlgorithm algorithm = HashAlgorithm::Sha256;
  ContentHash hash;

  static ShardKey for_stored_bytes(std::span<const std::uint8_t> stored);
  bool verifies(std::span<const std::uint8_t> stored) const;
  // blocks/sha256/<2 hex>/<2 hex>/<64 hex>: always 84 characters.
  std::string path() const;
  std::string text() const { return path(); }
  std::string debug() const;
  friend bool operator==(const ShardKey&, const ShardKey&) = default;
};

struct ShardKeyHash {
  std::size_t operator()(const ShardKey& k) const noexcept;
};

inline constexpr codec::UnitEnum<HashAlgorithm, 1> algorithm_names{{"sha256"}};

}  // namespace vorn::model

template <>
struct std::hash<vorn::model::ShardKey> : vorn::model::ShardKeyHash {};

namespace vorn::codec {
template <>
struct Codec<model::HashAlgorithm> : UnitEnumCodec<model::HashAlgorithm, model::algorithm_names> {};
template <>
struct Codec<model::ContentHash> {
  static void write(CborWriter& w, const model::ContentHash& h);
  static void write(JsonWriter& w, const model::ContentHash& h);
  [[nodiscard]] static Result<model::ContentHash> read(Val v, Ctx ctx);
};
}  // namespace vorn::codec
