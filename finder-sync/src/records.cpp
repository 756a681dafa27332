/*
 * Converts record keys to camel case and reports bad JSON as a returned error rather than an
 * exception.
 */
#include "vorn/finder_sync/records.h"

namespace vorn::finder_sync {

// "last_used" becomes "lastUsed" and "part_2x" becomes "part2x", as only a to z are raised. out is
// cleared first, so key must not view it.
void camelKey(std::string_view key, std::string& out) {
  out.clear();
  out.reserve(key.size());
  bool upper = false;
  for (const char c : key) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out.push_back(upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    upper = false;
  }
}

namespace detail {

DecodeError wrongType(std::string_view where, std::string_view expected) {
  return DecodeError{"\"" + std::string(where) + "\" is not " + std::string(expected)};
}

Decoded<boost::json::value> parseBody(std::string_view body) {
  boost::system::error_code ec;
  auto value = boost::json::parse(body, ec);
  if (ec) return std::unexpected(DecodeError{"not JSON: " + ec.message()});
  return value;
}

}  // namespace detail
}  // namespace vorn::finder_sync
