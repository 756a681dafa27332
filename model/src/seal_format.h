// The sealed-chunk format: its header and the labels of its key derivation.
//
// These bytes are frozen. Every build must open every other build's chunks, so a change to any
// of them is a new format (a new magic or format byte), never an edit; seal_test pins them with a
// known-answer case.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vorn::model::seal_format {

inline constexpr std::array<std::uint8_t, 4> magic{'V', 'F', 'E', '1'};
inline constexpr std::uint8_t format = 1;

inline constexpr std::size_t magic_at = 0;
inline constexpr std::size_t format_at = 4;
inline constexpr std::size_t reserved_at = 5;  // three zero bytes
inline constexpr std::size_t version_at = 8;   // key version, u32 big-endian
inline constexpr std::size_t tag_at = 12;      // synthetic tag, HMAC-SHA256 of the plain bytes
inline constexpr std::size_t header_bytes = 44;  // also the GCM additional data
inline constexpr std::size_t synthetic_tag_bytes = 32;
inline constexpr std::size_t gcm_tag_bytes = 16;
inline constexpr std::size_t gcm_nonce_bytes = 12;  // all zero: each chunk key seals one message
inline constexpr std::size_t key_bytes = 32;
inline constexpr std::size_t overhead_bytes = header_bytes + gcm_tag_bytes;

// Salt of the HKDF-Extract over the drive key: 17 bytes, no terminator.
inline constexpr std::string_view drive_key_salt{"vorn drive key v1", 17};
// Starts of the HKDF-Expand infos; each ends in a zero byte that parts it from what follows.
inline constexpr std::string_view mac_key_label{"vorn hmac key\0", 14};
inline constexpr std::string_view chunk_prk_label{"vorn chunk root\0", 16};
inline constexpr std::string_view chunk_key_label{"vorn chunk key\0", 15};

static_assert(drive_key_salt.size() == 17 && drive_key_salt.back() != '\0');
static_assert(mac_key_label.size() == 14 && mac_key_label.back() == '\0');
static_assert(chunk_prk_label.size() == 16 && chunk_prk_label.back() == '\0');
static_assert(chunk_key_label.size() == 15 && chunk_key_label.back() == '\0');
static_assert(tag_at + synthetic_tag_bytes == header_bytes);
static_assert(overhead_bytes == 60);

}  // namespace vorn::model::seal_format
