// UTF-8: the one validator and the one repair every room uses. Valid means well-formed as the
// Unicode standard's table has it: no overlong forms, no surrogates, nothing past U+10FFFF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::base::utf8 {

bool valid(std::string_view s);

// `s` with each ill-formed sequence (its maximal subpart, as the standard counts it) replaced by
// U+FFFD. Valid text comes back unchanged.
std::string lossy(std::string_view s);

// The well-formed sequence at s[i]: its length and code point, or length 0 when the bytes there
// do not start one.
struct Decoded {
  std::size_t length;
  std::uint32_t code_point;
};
Decoded decode_at(std::string_view s, std::size_t i);

// The Unicode White_Space property.
bool is_white_space(std::uint32_t code_point);
// The pieces of `s` between runs of white space (Unicode White_Space), none empty; bytes that are
// not UTF-8 count as part of a piece.
std::vector<std::string_view> split_white_space(std::string_view s);

// Appends the UTF-8 form of a code point (at most U+10FFFF; the caller passes no surrogate).
void append(std::string& out, std::uint32_t code_point);

}  // namespace vorn::base::utf8
