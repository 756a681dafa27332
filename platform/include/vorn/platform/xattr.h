// Extended attributes by path (never following a final symbolic link) and on an open file.
//
// Names are the system's own names as macOS would store them ("com.vorn.local-id",
// "com.apple.FinderInfo"). Linux keeps only namespaced names for unprivileged users, so each name
// N is stored as "user." + N, and only "user." names are listed, with the prefix cut. The rule is
// one reversible mapping: "user.vorn.base" is "user.user.vorn.base" on disk. Names or paths that
// hold a NUL byte are refused with EINVAL before the system is asked. A value larger than the file
// system holds (ext4: one block) fails with the system's E2BIG or ENOSPC, as it came.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/platform/io.h"

namespace vorn::platform {

inline constexpr std::string_view xattr_disk_prefix = "user.";

// The name on disk for `name`, and back (none for a name outside the "user." namespace).
std::string xattr_disk_name(std::string_view name);
std::optional<std::string_view> xattr_name_from_disk(std::string_view disk_name);

// Reading a value or a list asks the size first, then reads; when the value grew in between
// (ERANGE) it asks again, at most four reads in all, and a fourth ERANGE is the error.
[[nodiscard]] IoResult<std::vector<std::uint8_t>> get_xattr(const std::string& path, std::string_view name);
[[nodiscard]] IoResult<void> set_xattr(const std::string& path, std::string_view name,
                                       std::span<const std::uint8_t> value);
[[nodiscard]] IoResult<void> remove_xattr(const std::string& path, std::string_view name);
// The names in the order the system lists them; names outside "user." are left out.
[[nodiscard]] IoResult<std::vector<std::string>> list_xattrs(const std::string& path);

[[nodiscard]] IoResult<std::vector<std::uint8_t>> get_xattr(int fd, std::string_view name);
[[nodiscard]] IoResult<void> set_xattr(int fd, std::string_view name, std::span<const std::uint8_t> value);
[[nodiscard]] IoResult<void> remove_xattr(int fd, std::string_view name);
[[nodiscard]] IoResult<std::vector<std::string>> list_xattrs(int fd);

// Copies every attribute of one open file onto another (what a clone or a copy keeps); the first
// failure to set one is returned.
[[nodiscard]] IoResult<void> copy_xattrs(int from_fd, int to_fd);

// The mirror's helpers over the calls above, with its answers: a read gives none on any
// failure; a write refuses a NUL in the path or name with EINVAL.
std::optional<std::vector<std::uint8_t>> read_xattr(const std::string& path, std::string_view name);
[[nodiscard]] IoResult<void> write_xattr(const std::string& path, std::string_view name,
                                         std::span<const std::uint8_t> value);
// Splits a name listing at NUL bytes, dropping empty pieces, each piece made valid text (bytes
// that are not UTF-8 replaced by U+FFFD).
std::vector<std::string> names_in(std::string_view listing);

}  // namespace vorn::platform
