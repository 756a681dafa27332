// One line of the engine's own JSON-lines journals (the Trash journal, the import journal): a map
// read by its keys. A key the journal knows given twice makes the line unreadable; keys it does
// not know are ignored, so a later writer may add some. Each reader answers none for a field that
// is missing or of another kind.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vorn/codec/uuid.h"
#include "vorn/codec/value.h"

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

}  // namespace vorn::engine
