/*
 * Cuts quoted string values out of codec error texts, keeping the words around them.
 */
#include "credentials/redact.h"

namespace vorn::storage::detail {

std::string redact_quoted_strings(std::string_view text) {
  static constexpr std::string_view opener = "string \"";
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto at = text.find(opener, i);
    if (at == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, at - i + opener.size()));
    std::size_t j = at + opener.size();
    // The codec escapes quotes and backslashes inside, so the first bare quote ends the value.
    while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? std::size_t{2} : std::size_t{1};
    out += "<redacted>";
    if (j < text.size()) out += '"';
    i = j + 1;
  }
  return out;
}

std::string redacted_text(const codec::Error& e) { return redact_quoted_strings(e.text()); }

codec::Error redacted(const codec::Error& e) { return codec::Error(redact_quoted_strings(e.text())); }

}  // namespace vorn::storage::detail
