// The codec's one error type and the refusal texts every record reader shares.
//
// Texts follow one set of templates ("missing field `{}`", "invalid type: {}, expected {}", ...),
// the found value described by `describe` and the expectation given by each reader. A JSON
// refusal also knows where reading stopped, so `text()` can name the line and column.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "vorn/codec/value.h"

namespace vorn::codec {

// What kind of refusal an error is, so callers can tell damage from a cut-short input without
// reading texts: a store tells a torn row (Truncated) from a corrupt one (Malformed).
enum class ErrorKind : std::uint8_t {
  Malformed,  // not of the form asked for: a wrong type, value, length, field or byte
  Truncated,  // the input ends before the item does
  TooDeep,    // containers nest past the limit
  TooLarge,   // a number, length or input past what can be held
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Malformed)
      : message_(std::move(message)), kind_(kind) {}

  ErrorKind kind() const { return kind_; }

  // The refusal itself, without a position.
  const std::string& message() const { return message_; }
  // The full text: the message, and for JSON input " at line {} column {}" where reading stopped.
  std::string text() const;
  // Ties the error to the item where reading stopped, when it has none yet; a JSON reader turns
  // that into a line and column before the tape goes away.
  Error&& at(Val v) && {
    if (at_item_ == no_item) at_item_ = v.index();
    return std::move(*this);
  }
  std::uint32_t item() const { return at_item_; }
  bool has_line() const { return line_ != 0; }
  void set_line_column(std::uint64_t line, std::uint64_t column) {
    line_ = line;
    column_ = column;
  }
  friend bool operator==(const Error&, const Error&) = default;

  static constexpr std::uint32_t no_item = 0xffffffffu;

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::Malformed;
  std::uint32_t at_item_ = no_item;
  std::uint64_t line_ = 0;
  std::uint64_t column_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;

// How a value is being read: which input it comes from and whether it sits inside a record that
// was first taken in whole because a tag key inside it names its kind ("buffered"). Buffered and
// JSON readers take the lenient forms (structures as arrays, ids as text, unit variants as
// one-entry maps, field positions as CBOR keys); strict CBOR readers skip tags in front of values.
struct Ctx {
  Format format = Format::Cbor;
  bool buffered = false;

  bool strict_cbor() const { return format == Format::Cbor && !buffered; }
  bool structs_as_arrays() const { return format == Format::Json || buffered; }
  bool positional_keys() const { return format == Format::Cbor && buffered; }
  bool unit_variant_maps() const { return buffered; }
  bool ids_as_text() const { return format == Format::Json || buffered; }
  Ctx inside_record() const { return {format, true}; }
};

// How a found value is named inside "invalid type" and "invalid value" texts.
std::string describe(Val v, Ctx ctx);
std::string describe_uint(std::uint64_t n);             // integer `5`
std::string describe_int(std::int64_t n);               // integer `-5`
std::string describe_float(double d);                   // floating point `1.0`
std::string describe_string(std::string_view s);        // string "a\n"
// The shortest digits that read back as the same double, without an exponent and always with a
// decimal point (1.0, 1e300 spelled out); inf, -inf and NaN by name.
std::string shortest_fixed_text(double d);

// Expectation lists: `a`; `a` or `b`; one of `a`, `b`, `c`.
std::string one_of(std::initializer_list<std::string_view> names);
std::string one_of(const std::string_view* names, std::size_t count);

Error missing_field(std::string_view name);
Error duplicate_field(std::string_view name);
Error invalid_type(std::string_view found, std::string_view expected);
Error invalid_value(std::string_view found, std::string_view expected);
Error invalid_length(std::uint64_t len, std::string_view expected);
Error unknown_variant(std::string_view name, std::string_view expected);
Error invalid_type(Val found, Ctx ctx, std::string_view expected);

// "1 element in sequence", "3 elements in sequence"
std::string in_sequence(std::size_t n);
// "struct Manifest with 6 elements", "... with 1 element"
std::string with_elements(std::string_view what, std::size_t n);

inline constexpr std::string_view tag_refusal =
    "untagged and internally tagged enums do not support enum input";

}  // namespace vorn::codec
