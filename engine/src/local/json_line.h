// One line of the engine's own JSON-lines journals (the Trash journal, the import journal): a map
// read by its keys. A key the journal knows given twice makes the line unreadable; keys it does
// not know are ignored, so a later writer may add some. Each reader answers none for a field that
// is missing or of another kind.
//
// The journals' files: read whole at open and split into lines, and written whole through a
// sibling (written, flushed, moved over the journal in one step, its folder flushed after).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vorn/codec/uuid.h"
#include "vorn/codec/value.h"
#include "vorn/engine/error.h"
#include "vorn/platform/fs.h"

namespace vorn::engine {

class JsonLine {
 public:
  // `ok()` is false when the line is no JSON map or names a known key twice.
  JsonLine(std::string_view line, std::span<const std::string_view> known);
  JsonLine(const JsonLine&) = delete;  // the fields point into this line's own tape
  JsonLine& operator=(const JsonLine&) = delete;

  bool ok() const { return ok_; }
  std::optional<codec::Val> field(std::string_view key) const;
  std::optional<std::string> text(std::string_view key) const;
  std::optional<std::uint64_t> uint(std::string_view key) const;
  // A whole number that fits in 64 signed bits, either sign.
  std::optional<std::int64_t> int64(std::string_view key) const;
  // An id in its 36-character text form.
  std::optional<codec::Uuid> uuid(std::string_view key) const;

 private:
  codec::Tape tape_;
  std::map<std::string_view, codec::Val> fields_;
  bool ok_ = false;
};

namespace journal_file {

// The whole file; none when it does not exist. Any other failure is returned, so an unreadable
// journal is never taken for an empty one.
[[nodiscard]] EngineResult<std::optional<std::string>> read(const std::filesystem::path& path);
// Each line of `text` in order, the last one also when no newline ends it (a torn line does not
// parse as a map, so its reader drops it).
void each_line(std::string_view text, const std::function<void(std::string_view)>& fn);
// Replaces `dir/name` by `text` through the sibling `dir/tmp_name` (made with `mode` before the
// creation mask), then flushes the folder: a line added after the rename must not be lost with a
// rename a power cut undid.
[[nodiscard]] EngineResult<void> replace(platform::Fs& disk, const std::filesystem::path& dir, std::string_view name,
                                         std::string_view tmp_name, std::string_view text, std::uint32_t mode);

}  // namespace journal_file

}  // namespace vorn::engine
