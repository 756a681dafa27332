// CBOR: a writer of the one form the system stores, and a parser onto a tape.
//
// The writer produces definite lengths, integer heads in their shortest form and no tags; keys
// are whatever the record writes, in its field order. The parser takes any well-formed item
// (indefinite lengths, tags, any head width) and refuses malformed input with a text: truncation,
// a stray break, reserved simple values, invalid UTF-8 in a text string, nesting past the limit.
// It never allocates more than the input can hold: a length head larger than the bytes left is
// refused before anything is reserved.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/base/check.h"
#include "vorn/base/utf8.h"
#include "vorn/codec/error.h"
#include "vorn/codec/value.h"

namespace vorn::codec {

class CborWriter {
 public:
  CborWriter() = default;
  explicit CborWriter(std::vector<std::uint8_t>& out) : out_(&out) {}

  void uint(std::uint64_t v) { head(0, v); }
  // Text that is not UTF-8 would make the whole item unreadable later (every reader refuses it),
  // so writing it is a fault of the caller's checks, stopped here before it reaches storage.
  void text(std::string_view s) {
    VORN_CHECK(base::utf8::valid(s), "CBOR writer given text that is not UTF-8");
    head(3, s.size());
    append(s.data(), s.size());
  }
  void bytes(std::span<const std::uint8_t> b) {
    head(2, b.size());
    append(b.data(), b.size());
  }
  void array(std::size_t n) { head(4, n); }
  void map(std::size_t n) { head(5, n); }
  void boolean(bool b) { out().push_back(b ? 0xf5 : 0xf4); }
  void null() { out().push_back(0xf6); }

  std::vector<std::uint8_t>& out() { return out_ ? *out_ : own_; }
  std::vector<std::uint8_t> take() { return std::move(out()); }

 private:
  void head(std::uint8_t major, std::uint64_t v);
  void append(const void* p, std::size_t n) {
    auto* b = static_cast<const std::uint8_t*>(p);
    out().insert(out().end(), b, b + n);
  }
  std::vector<std::uint8_t>* out_ = nullptr;
  std::vector<std::uint8_t> own_;
};

struct CborLimits {
  // Arrays and maps nested deeper than this, the outermost counted as 1, are refused.
  std::uint32_t max_depth = 256;
};

// Parses the first item of `input` onto `tape`; bytes after it are not looked at.
[[nodiscard]] Result<void> parse_cbor(std::span<const std::uint8_t> input, Tape& tape, CborLimits limits = {});


}  // namespace vorn::codec
