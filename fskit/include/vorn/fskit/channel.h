// The channel key: the 32-byte secret the daemon and its local clients share, so that only they
// talk to each other on the loopback port. Each side proves it holds the key with an HMAC-SHA256
// over the other side's fresh nonce; the key never travels.
//
// The daemon keeps the key in a file (64 lower-case hex digits and a newline, mode 0600). Making
// the file is crash-safe: the key is written to a private sibling, synced, and linked into place,
// so the file either does not exist or holds a whole key; two daemons racing to make it end up
// with the same key (the loser loads the winner's).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "vorn/base/secret.h"
#include "vorn/fskit/channel_labels.h"

namespace vorn::fskit {

// An I/O failure of the key file or the random device: the system's error and the text to show.
struct KeyError {
  std::error_code code;
  std::string message;
  std::string text() const { return message; }
};

class ChannelKey {
 public:
  using Bytes = std::array<std::uint8_t, channel::key_bytes>;

  explicit ChannelKey(const Bytes& bytes) : bytes_(bytes) {}

  // The key in the file, making the file first when there is none.
  [[nodiscard]] static std::expected<ChannelKey, KeyError> load_or_make(const std::filesystem::path& path);
  // The key in an existing file: refused when group or others have any permission on it
  // ("<path> can be read by others (mode 640); it must be 0600") or when it holds anything but
  // 64 hex digits once trimmed ("<path> does not hold a channel key").
  [[nodiscard]] static std::expected<ChannelKey, KeyError> load(const std::filesystem::path& path);

  // HMAC-SHA256 under the key of the 12 label bytes and then the nonce's bytes.
  std::array<std::uint8_t, 32> mac(std::string_view label, std::string_view nonce) const;
  // The daemon's proof over a client's nonce, as 64 lower-case hex digits.
  std::string daemon_proof(std::string_view client_nonce) const;
  // Whether `proof` decodes (either case) to exactly the client's MAC over the daemon's nonce;
  // compared over its whole length.
  bool verify_client(std::string_view daemon_nonce, std::string_view proof) const;

  const base::Secret<Bytes>& bytes() const { return bytes_; }

 private:
  base::Secret<Bytes> bytes_;
};

namespace channel {

// 32 bytes from "/dev/urandom".
[[nodiscard]] std::expected<std::array<std::uint8_t, 32>, KeyError> random();
// A fresh daemon nonce: 32 random bytes as 64 lower-case hex digits.
[[nodiscard]] std::expected<std::string, KeyError> nonce();
std::string hex(std::span<const std::uint8_t> bytes);
// The bytes of consecutive digit pairs (either case); none for an odd length or a bad pair.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

// The proofs a client computes, for the clients of this tree (the daemon uses `ChannelKey`).
std::string client_proof(std::span<const std::uint8_t> key, std::string_view daemon_nonce);
std::string expected_daemon_proof(std::span<const std::uint8_t> key, std::string_view client_nonce);
// Two proof texts are equal, compared in time that depends only on their length.
bool same_proof(std::string_view a, std::string_view b);

}  // namespace channel

}  // namespace vorn::fskit
