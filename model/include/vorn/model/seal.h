// Drive keys and sealed chunks.
//
// Sealing is deterministic: the same plain bytes under the same drive key and context always give
// the same sealed bytes, so equal chunks still share one stored object. A `DriveCipher` is derived
// once per drive key (three HKDF steps) and is immutable and shared; sealing and opening take no
// lock. Key material (the drive key, the derived keys, each chunk's key) is wiped when released,
// and no text or debug form ever shows it.
//
// Sealed form of n plain bytes (n + 60 bytes):
//   0  "VFE1" | 4 format 1 | 5 three zero bytes | 8 key version (u32 big-endian)
//   12 synthetic tag: HMAC-SHA256(mac_key, plain) | 44 AES-256-GCM ciphertext | 44+n GCM tag
// The first 44 bytes are the additional data, the nonce is 12 zero bytes, and the chunk's key is
// HKDF-Expand(chunk_prk, chunk-key label || synthetic tag).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vorn/base/bytes.h"
#include "vorn/codec/record.h"

namespace vorn::model {

using Bytes = base::Bytes;
// An immutable byte buffer shared between holders (a chunk's plain or stored bytes).
using SharedBytes = std::shared_ptr<const Bytes>;

inline constexpr std::size_t sealed_overhead_bytes = 60;

struct [[nodiscard]] SealError {
  struct KeyLength {
    std::size_t found;
    friend bool operator==(const KeyLength&, const KeyLength&) = default;
  };
  struct NotHex {
    friend bool operator==(const NotHex&, const NotHex&) = default;
  };
  struct NotSealed {
    friend bool operator==(const NotSealed&, const NotSealed&) = default;
  };
  struct WrongVersion {
    std::uint32_t found; std::uint32_t expected;
    friend bool operator==(const WrongVersion&, const WrongVersion&) = default;
  };
  struct Unopened {
    friend bool operator==(const Unopened&, const Unopened&) = default;
  };
  struct NoSuchVersion {
    std::uint32_t version;
    friend bool operator==(const NoSuchVersion&, const NoSuchVersion&) = default;
  };
  std::variant<KeyLength, NotHex, NotSealed, WrongVersion, Unopened, NoSuchVersion> v;

  std::string text() const;
  std::string debug() const;
  friend bool operator==(const SealError&, const SealError&) = default;
};

// 32 key bytes and their version; the bytes are wiped when the key is destroyed.
class DriveKey {
 public:
  [[nodiscard]] static std::expected<DriveKey, SealError> from_hex(std::uint32_t version, std::string_view hex);
  DriveKey(std::uint32_t version, const std::array<std::uint8_t, 32>& key);
  DriveKey(const DriveKey&);
  DriveKey& operator=(const DriveKey&);
  ~DriveKey();
  std::uint32_t version() const { return version_; }
  std::span<const std::uint8_t, 32> key() const { return key_; }

 private:
  std::array<std::uint8_t, 32> key_{};
  std::uint32_t version_ = 0;
};

class DriveCipher {
 public:
  // Derives the cipher of one drive key under a context (the drive id's text).
  DriveCipher(const DriveKey& key, std::span<const std::uint8_t> context);
  DriveCipher(const DriveCipher&) = delete;
  DriveCipher& operator=(const DriveCipher&) = delete;
  ~DriveCipher();

  std::uint32_t version() const { return version_; }
  Bytes seal(std::span<const std::uint8_t> plain) const;
  [[nodiscard]] std::expected<Bytes, SealError> open(std::span<const std::uint8_t> sealed) const;
  // Seals into `out`, which is resized to plain.size() + 60; `plain` must not lie inside `out`.
  void seal_into(std::span<const std::uint8_t> plain, Bytes& out) const;
  // Turns the plain bytes held in `buf` into their sealed form. When `buf` already has room for
  // 60 more bytes the chunk is sealed where it lies and no buffer is allocated; otherwise the
  // sealed form goes to a new buffer of exactly its size and the old one is released.
  void seal_in_place(Bytes& buf) const;

 private:
  std::array<std::uint8_t, 32> mac_key_{};
  std::array<std::uint8_t, 32> chunk_prk_{};
  std::uint32_t version_ = 0;
};

using SharedCipher = std::shared_ptr<const DriveCipher>;

class Keyring {
 public:
  Keyring() = default;  // the empty keyring: nothing opens, nothing seals
  [[nodiscard]] static std::expected<Keyring, SealError> make(std::span<const std::uint8_t> context,
                                                std::span<const DriveKey> keys, std::uint32_t current);
  SharedCipher opener(std::uint32_t version) const;
  SharedCipher sealer() const;
  std::optional<std::uint32_t> current() const { return current_; }
  const std::map<std::uint32_t, SharedCipher>& ciphers() const { return ciphers_; }

 private:
  std::optional<std::uint32_t> current_;
  std::map<std::uint32_t, SharedCipher> ciphers_;
};

// The bytes to store for a chunk: sealed with a cipher, else the very same plain buffer.
SharedBytes stored_form(const DriveCipher* cipher, SharedBytes plain);

enum class SealScheme : std::uint8_t { Aes256GcmV1 };

struct Sealing {
  SealScheme scheme = SealScheme::Aes256GcmV1;
  std::uint32_t key_version = 0;
  friend bool operator==(const Sealing&, const Sealing&) = default;
};

inline constexpr codec::UnitEnum<SealScheme, 1> seal_scheme_names{{"aes256-gcm-v1"}};

}  // namespace vorn::model

namespace vorn::codec {
template <>
struct Codec<model::SealScheme> : UnitEnumCodec<model::SealScheme, model::seal_scheme_names> {};
template <>
struct Codec<model::Sealing> {
  static void write(CborWriter& w, const model::Sealing& s);
  static void write(JsonWriter& w, const model::Sealing& s);
  [[nodiscard]] static Result<model::Sealing> read(Val v, Ctx ctx);
};
}  // namespace vorn::codec
