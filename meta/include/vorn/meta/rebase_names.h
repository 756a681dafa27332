// Who settled a record, and the names that settling gives: conflict names, recovery names and
// conflicted copies, and reading such a name back.
//
// Every name here is a pure function of its inputs (the name, the author's label and device, a
// record's time and a counter), so two devices settling the same records build the same names.
// A note goes in parentheses before the name's extension, and the whole name stays within 255
// bytes whenever the note itself does; a cut never splits a UTF-8 character.
//
// `Author` is a plain value built from the metadata store's identity fields (`author_of`); it
// does no I/O and copies freely. Nothing here fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vorn/meta/ids.h"

namespace vorn::meta::rebase {

// The offset from UTC, in seconds, in force at a time given in ms since the Unix epoch.
using UtcOffset = std::function<std::int64_t(std::uint64_t)>;

namespace names {
// The offset function a store starts with: always UTC.
std::int64_t utc(std::uint64_t at_ms);
}  // namespace names

// The identity that conflict names and branch records carry.
struct Author {
  std::optional<std::string> label;   // the device's display name, as the user gave it
  UtcOffset utc_offset = names::utc;  // an empty function counts as UTC
  DeviceId device;                    // nil when the store has no device
  bool keep_branches = false;         // branch keeping switched on
  bool branches_off = false;          // branch keeping switched off

  // How the author is shown in a name: the cleaned label with its white space runs made single
  // spaces, cut to 40 characters, trailing space removed; when that leaves nothing (or there is
  // no label), the device's 12-digit short form; none for the nil device.
  std::optional<std::string> who() const;
  // The author's local date at `at_ms`, "YYYY-MM-DD" (more year digits past 9999). The offset is
  // added with saturation; a time before the epoch counts as the epoch.
  std::string date(std::uint64_t at_ms) const;
};

// The author of a store with these fields: `device` none gives the nil id; `branches` unset sets
// neither `keep_branches` nor `branches_off`.
Author author_of(const std::optional<DeviceId>& device, const std::optional<std::string>& device_label,
                 UtcOffset utc_offset, std::optional<bool> branches);

namespace names {

// Names are at most this many bytes.
inline constexpr std::size_t max_noted_bytes = 255;
// `Author::who` keeps at most this many characters of a label.
inline constexpr std::size_t max_who_chars = 40;

// A label made fit for a name: '/' and ':' become '-', every white-space character a space,
// control characters are removed. Bytes that are not UTF-8 become U+FFFD, so the result is
// always valid UTF-8.
std::string clean_label(std::string_view label);

// `name` with the note "conflict from <who>" (n = 0) or "conflict from <who> <n + 1>"; who is
// `Author::who`, or the device's short form (twelve zeros for the nil device).
std::string conflict_name(std::string_view name, const Author& author, std::uint32_t n);
// `name` with the note "recovered from <who>", who as for `conflict_name`.
std::string recovered_name(std::string_view name, const Author& author);
// `name` with the note "conflicted copy [from <who> ]<date>" and, for n > 0, " <n + 1>"; the
// "from" part only when `Author::who` gives a name.
std::string conflicted_copy_name(std::string_view name, const Author& author, std::uint64_t at_ms, std::uint32_t n);

// `name` with " (<note>)" inserted before its extension (the bytes after its last '.', when that
// dot is not the first byte and the extension fits beside the note), else appended. The stem is
// cut, back to a UTF-8 character boundary, so the result is at most 255 bytes when " (<note>)"
// and the extension are.
std::string noted(std::string_view name, std::string_view note);

enum class NoteKind { ConflictedCopy, ConflictFrom, RecoveredFrom };

// What a name built by the functions above says.
struct ConflictNote {
  std::string plain_name;          // the name without its note, extension included
  std::optional<std::string> who;  // the author; none for a conflicted copy made without one
  NoteKind kind = NoteKind::ConflictFrom;
  friend bool operator==(const ConflictNote&, const ConflictNote&) = default;
};

// Reads a note back from a name, or none when the name carries no note of these three kinds (or
// one whose words do not have the shape the builders write). A trailing all-digit word is taken
// as the counter of a conflict name, so an author whose last word is a number loses that word.
std::optional<ConflictNote> conflict_note(std::string_view name);

}  // namespace names
}  // namespace vorn::meta::rebase
