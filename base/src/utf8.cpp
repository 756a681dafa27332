#include "vorn/base/utf8.h"

#include <cstring>

namespace vorn::base::utf8 {
namespace {

// The length of the sequence at s[i] and whether it is well-formed; when it is not, the length
// of its maximal subpart (at least 1): the longest prefix that could still begin a well-formed
// sequence. Ranges follow the table of well-formed byte sequences in the Unicode standard.
struct Step {
  std::size_t length;
  bool valid;
};

Step step(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {1, true};
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xbf;  // allowed range of the second byte
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    need = 1;
  } else if (b0 == 0xe0) {
    need = 2, lo = 0xa0;
  } else if ((b0 >= 0xe1 && b0 <= 0xec) || b0 == 0xee || b0 == 0xef) {
    need = 2;
  } else if (b0 == 0xed) {
    need = 2, hi = 0x9f;  // no surrogates
  } else if (b0 == 0xf0) {
    need = 3, lo = 0x90;  // no overlong forms
  } else if (b0 >= 0xf1 && b0 <= 0xf3) {
    need = 3;
  } else if (b0 == 0xf4) {
    need = 3, hi = 0x8f;  // nothing past U+10FFFF
  } else {
    return {1, false};  // a continuation byte, C0, C1 or F5 to FF: never starts a sequence
  }
  std::size_t taken = 1;
  for (std::size_t k = 0; k < need; ++k) {
    if (i + taken >= s.size()) return {taken, false};
    const auto b = static_cast<unsigned char>(s[i + taken]);
    const unsigned char min = k == 0 ? lo : 0x80;
    const unsigned char max = k == 0 ? hi : 0xbf;
    if (b < min || b > max) return {taken, false};
    ++taken;
  }
  return {taken, true};
}

}  // namespace

bool valid(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Fast path over ASCII, eight bytes at a time.
    while (s.size() - i >= 8) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= s.size()) break;
    const Step st = step(s, i);
    if (!st.valid) return false;
    i += st.length;
  }
  return true;
}

std::string lossy(std::string_view s) {
  if (valid(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    const Step st = step(s, i);
    if (st.valid) out.append(s, i, st.length);
    else out += "\xEF\xBF\xBD";
    i += st.length;
  }
  return out;
}

Decoded decode_at(std::string_view s, std::size_t i) {
  const Step st = step(s, i);
  if (!st.valid) return {0, 0};
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (st.length == 1) return {1, b0};
  static constexpr unsigned char lead_mask[] = {0, 0, 0x1f, 0x0f, 0x07};
  std::uint32_t cp = b0 & lead_mask[st.length];
  for (std::size_t k = 1; k < st.length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3fu);
  return {st.length, cp};
}

bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t piece = std::string_view::npos;
  for (std::size_t i = 0; i < s.size();) {
    const Decoded d = decode_at(s, i);
    const std::size_t len = d.length == 0 ? 1 : d.length;
    const bool space = d.length != 0 && is_white_space(d.code_point);
    if (space && piece != std::string_view::npos) {
      out.push_back(s.substr(piece, i - piece));
      piece = std::string_view::npos;
    } else if (!space && piece == std::string_view::npos) {
      piece = i;
    }
    i += len;
  }
  if (piece != std::string_view::npos) out.push_back(s.substr(piece));
  return out;
}

void append(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace vorn::base::utf8
