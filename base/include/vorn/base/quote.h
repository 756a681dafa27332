// The debug-quoted form of a text, as refusal texts and debug forms show names: in double
// quotes, with \" \\ \t \r \n \0 escaped, bytes that are not UTF-8 as \xNN, and characters that
// print as nothing or move text around (controls, invisible formatting, private use,
// non-characters) as \u{hex}, so two names that print alike can still be told apart.
#pragma once

#include <string>
#include <string_view>

namespace vorn::base {

std::string debug_quoted(std::string_view text);

}  // namespace vorn::base
