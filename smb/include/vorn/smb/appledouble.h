// The AppleDouble file (version 2) a Mac keeps beside a file on an SMB share as "._" and its name:
// the layout this system writes from an item's extended attributes and the subset it reads back.
// All integers are big-endian.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vorn/base/bytes.h"

namespace vorn::smb::appledouble {

inline constexpr std::uint8_t magic[4] = {0x00, 0x05, 0x16, 0x07};
inline constexpr std::uint8_t version[4] = {0x00, 0x02, 0x00, 0x00};
inline constexpr std::size_t header_bytes = 26;       // magic, version, filler, entry count
inline constexpr std::size_t descriptor_bytes = 12;   // id, offset, length
inline constexpr std::uint32_t resource_fork_id = 2;
inline constexpr std::uint32_t finder_info_id = 9;
inline constexpr std::size_t finder_info_bytes = 32;
// Finder information, 2 bytes of padding, then the attribute header from "ATTR" to the count.
inline constexpr std::size_t attr_header_at = 34;
inline constexpr std::size_t attr_header_bytes = 36;
inline constexpr std::size_t attr_count_at = 68;
inline constexpr std::size_t attr_entry_header_bytes = 11;  // offset, length, flags, name length

inline constexpr std::string_view finder_info_name = "com.apple.FinderInfo";
inline constexpr std::string_view resource_fork_name = "com.apple.ResourceFork";

using Attributes = std::map<std::string, base::Bytes, std::less<>>;

// Whether the bytes start as an AppleDouble file of this version.
bool has_header(std::span<const std::uint8_t> bytes);
// The file for these attributes; none when there is neither Finder information, nor a resource
// fork, nor any other attribute. Finder information is its first 32 bytes, zero-filled.
std::optional<base::Bytes> encode(const Attributes& attributes);
// The attributes a file holds; empty when the bytes are not an AppleDouble file. Entries and
// values that lie outside the bytes are skipped, and so are attribute names no attribute can have
// (empty, holding a zero byte, or the Finder information's or resource fork's own); all-zero
// Finder information counts as none.
Attributes decode(std::span<const std::uint8_t> bytes);

}  // namespace vorn::smb::appledouble
