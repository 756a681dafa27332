#include "vorn/codec/error.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

#include "vorn/codec/json.h"

namespace vorn::codec {

__extension__ typedef unsigned __int128 u128;

std::string Error::text() const {
  if (line_ == 0) return message_;
  return message_ + " at line " + std::to_string(line_) + " column " + std::to_string(column_);
}

std::string shortest_fixed_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // The shortest digits that read back as the same number, spelled out without an exponent,
  // and always with a decimal point.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string describe_uint(std::uint64_t n) { return "integer `" + std::to_string(n) + "`"; }
std::string describe_int(std::int64_t n) { return "integer `" + std::to_string(n) + "`"; }
std::string describe_float(double d) { return "floating point `" + shortest_fixed_text(d) + "`"; }

std::string describe_string(std::string_view s) {
  std::string out = "string \"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char u[12];
          std::snprintf(u, sizeof u, "\\u{%x}", c);
          out += u;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

// A negative integer -1 - n: within 64 bits when n fits i64, else spelled out in 128 bits.
static std::string negative_text(std::uint64_t n) {
  if (n <= static_cast<std::uint64_t>(INT64_MAX)) return std::to_string(-1 - static_cast<std::int64_t>(n));
  u128 m = static_cast<u128>(n) + 1;
  std::string digits;
  while (m) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
    m /= 10;
  }
  return "-" + digits;
}

std::string describe(Val v, Ctx ctx) {
  const bool strict = ctx.strict_cbor();
  switch (v.kind()) {
    case Kind::Uint: return describe_uint(v.uint());
    case Kind::Nint: return "integer `" + negative_text(v.uint()) + "`";
    case Kind::Float: return describe_float(v.real());
    case Kind::Bool: return v.boolean() ? "boolean `true`" : "boolean `false`";
    case Kind::Null: return strict ? "null" : (v.format() == Format::Json ? "unit value" : "Option value");
    case Kind::Undefined: return strict ? "undefined" : "Option value";
    case Kind::Simple: return "simple";
    case Kind::Text: return strict ? "string" : describe_string(v.text());
    case Kind::Bytes: return strict ? "bytes" : "byte array";
    case Kind::Array: return "sequence";
    case Kind::Map: return "map";
    case Kind::Tag: return strict ? "tag" : "enum";
  }
  return "value";
}

std::string one_of(const std::string_view* names, std::size_t count) {
  auto q = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  if (count == 0) return "there are no variants";
  if (count == 1) return q(names[0]);
  if (count == 2) return q(names[0]) + " or " + q(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ", ";
    out += q(names[i]);
  }
  return out;
}

std::string one_of(std::initializer_list<std::string_view> names) { return one_of(names.begin(), names.size()); }

Error missing_field(std::string_view name) { return Error("missing field `" + std::string(name) + "`"); }
Error duplicate_field(std::string_view name) { return Error("duplicate field `" + std::string(name) + "`"); }
Error invalid_type(std::string_view found, std::string_view expected) {
  return Error("invalid type: " + std::string(found) + ", expected " + std::string(expected));
}
Error invalid_value(std::string_view found, std::string_view expected) {
  return Error("invalid value: " + std::string(found) + ", expected " + std::string(expected));
}
Error invalid_length(std::uint64_t len, std::string_view expected) {
  return Error("invalid length " + std::to_string(len) + ", expected " + std::string(expected));
}
Error unknown_variant(std::string_view name, std::string_view expected) {
  return Error("unknown variant `" + std::string(name) + "`, expected " + std::string(expected));
}
Error invalid_type(Val found, Ctx ctx, std::string_view expected) {
  return invalid_type(describe(found, ctx), expected).at(found);
}

std::string in_sequence(std::size_t n) {
  return n == 1 ? std::string("1 element in sequence") : std::to_string(n) + " elements in sequence";
}

std::string with_elements(std::string_view what, std::size_t n) {
  return std::string(what) + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

Error positioned(Error e, const Tape& tape) {
  if (e.has_line() || tape.format() != Format::Json) return e;
  std::uint32_t at = e.item() == Error::no_item ? 0 : e.item();
  auto [line, col] = json_position_after(tape, at);
  e.set_line_column(line, col);
  return e;
}

}  // namespace vorn::codec
