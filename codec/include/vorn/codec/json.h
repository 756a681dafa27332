// JSON: a compact writer and a parser onto a tape, built on Boost.JSON's SAX parser so that key
// order, repeated keys and exact 64-bit integers reach the record readers unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vorn/codec/error.h"
#include "vorn/codec/value.h"

namespace vorn::codec {

// Writes compact JSON: no white space, members in the order they are written, integers in plain
// decimal. The caller writes keys and values in turn; commas are placed here.
class JsonWriter {
 public:
  JsonWriter() = default;
  explicit JsonWriter(std::string& out) : out_(&out) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(std::string_view k);
  void uint(std::uint64_t v);
  void text(std::string_view s);
  void boolean(bool b);
  void null();

  std::string& out() { return out_ ? *out_ : own_; }
  std::string take() { return std::move(out()); }

  // Containers open at once; one more is a fatal fault (records nest only a few levels).
  static constexpr std::uint32_t max_depth = 64;

 private:
  void value_start();
  void open(char c);
  void close(char c);
  std::string* out_ = nullptr;
  std::string own_;
  // One bit per open container: whether a value was written in it yet. Depth is bounded by the
  // records, which nest only a few levels.
  std::uint64_t filled_ = 0;
  std::uint32_t depth_ = 0;
  bool after_key_ = false;
};

void append_json_string(std::string& out, std::string_view s);

struct JsonLimits {
  // Arrays and objects nested this deep or deeper are refused.
  std::uint32_t max_depth = 128;
};

// Parses one JSON text; only white space may follow it ("trailing characters" otherwise).
[[nodiscard]] Result<void> parse_json(std::string_view input, Tape& tape, JsonLimits limits = {});

// Line and column (both from 1) just after the item, for refusal texts.
std::pair<std::uint64_t, std::uint64_t> json_position_after(const Tape& tape, std::uint32_t index);

}  // namespace vorn::codec
