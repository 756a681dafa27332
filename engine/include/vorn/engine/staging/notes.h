// The staging notes: the extended attributes a staged file carries on disk so that what matters
// survives a restart. Every value is UTF-8 text without a terminator (a value that is not UTF-8
// reads as a missing note); ids are in their hyphenated lower-case form.
//
//   "user.vorn.base"    the bases, each "unknown", "empty" or a version id, joined by spaces
//   "user.vorn.origin"  parent id, TAB, name
//   "user.vorn.parked"  at_ms, TAB, "1" when permanent else "0", TAB, the reason (TABs and line
//                       feeds replaced by spaces)
//   "user.vorn.sparse"  the sparse record's note
//
// Path-based reads never follow a final symbolic link, and any failure reads as a missing note;
// path-based writes ignore failures (a note is a help at restart, not the data itself).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/meta/ids.h"
#include "vorn/meta/version.h"
#include "vorn/platform/fs.h"
#include "vorn/platform/io.h"

namespace vorn::engine {

struct Parked {
  std::string reason;
  std::uint64_t at_ms = 0;
  bool permanent = false;  // the failure will not pass by itself
  friend bool operator==(const Parked&, const Parked&) = default;
};

// The folder and name a file had when its staging began.
struct Origin {
  meta::NodeId parent;  // the nil id is the root
  std::string name;
  friend bool operator==(const Origin&, const Origin&) = default;
};

namespace notes {

inline constexpr std::string_view base_attr = "user.vorn.base";
inline constexpr std::string_view origin_attr = "user.vorn.origin";
inline constexpr std::string_view parked_attr = "user.vorn.parked";
inline constexpr std::string_view sparse_attr = "user.vorn.sparse";

// Sets one attribute on an open file. Writes go through `disk`; reads see the disk as it is.
[[nodiscard]] platform::IoResult<void> write_note(int fd, std::string_view attr, std::string_view value,
                                                  platform::Fs& disk = *platform::posix_fs());
// A note's text read by path; none when missing, unreadable or not UTF-8.
std::optional<std::string> read_text(const std::string& path, std::string_view attr);
// The same through an open file (what opening the folder uses: the file is open already).
std::optional<std::string> read_text(int fd, std::string_view attr);

std::string bases_text(std::span<const meta::Base> bases);
std::vector<meta::Base> parse_bases(std::string_view text);
std::string origin_text(const Origin& o);
std::optional<Origin> parse_origin(std::string_view text);
std::string parked_text(const Parked& p);
std::optional<Parked> parse_parked(std::string_view text);

std::vector<meta::Base> read_bases(const std::string& path);
void write_bases(const std::string& path, std::span<const meta::Base> bases,
                 platform::Fs& disk = *platform::posix_fs());
std::optional<Origin> read_origin(const std::string& path);
void write_origin(const std::string& path, const Origin& origin, platform::Fs& disk = *platform::posix_fs());
std::optional<Parked> read_parked(const std::string& path);
void write_parked(const std::string& path, const Parked& parked, platform::Fs& disk = *platform::posix_fs());
void remove_xattr(const std::string& path, std::string_view attr, platform::Fs& disk = *platform::posix_fs());

}  // namespace notes
}  // namespace vorn::engine
