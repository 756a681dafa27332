#include "vorn/base/quote.h"

#include <cstdint>
#include <cstdio>

#include "vorn/base/utf8.h"

namespace vorn::base {
namespace {

void append_code_point(std::string& out, std::uint32_t cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
  out += buf;
}

bool shown_as_code_point(std::uint32_t cp) {
  if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return true;
  if (cp == 0xad || (cp >= 0x600 && cp <= 0x605) || cp == 0x61c || cp == 0x6dd || cp == 0x70f || cp == 0x180e)
    return true;
  if ((cp >= 0x200b && cp <= 0x200f) || (cp >= 0x2028 && cp <= 0x202e) || (cp >= 0x2060 && cp <= 0x2064) ||
      (cp >= 0x2066 && cp <= 0x206f))
    return true;
  if (cp == 0xfeff || (cp >= 0xfff9 && cp <= 0xfffb)) return true;
  if ((cp >= 0xe000 && cp <= 0xf8ff) || cp >= 0xf0000) return true;            // private use
  // Masking off the plane and the lowest bit catches the last two code points of every plane:
  // 0x1fffe and 0x1ffff both give 0xfffe.
  if ((cp >= 0xfdd0 && cp <= 0xfdef) || (cp & 0xfffe) == 0xfffe) return true;  // non-characters
  if (cp >= 0xe0000 && cp <= 0xe0fff) return true;  // tags and variation selectors
  return false;
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    const utf8::Decoded d = utf8::decode_at(text, i);
    // An ill-formed byte is escaped alone and decoding resumes at the next one, so the loop moves
    // on even though the length is 0.
    if (d.length == 0) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(static_cast<unsigned char>(text[i])));
      out += buf;
      ++i;
      continue;
    }
    switch (d.code_point) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (shown_as_code_point(d.code_point)) append_code_point(out, d.code_point);
        else out.append(text.substr(i, d.length));
    }
    i += d.length;
  }
  out.push_back('"');
  return out;
}

}  // namespace vorn::base
