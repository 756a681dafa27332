/*
 * Turns two kinds of outside text into checked values: the XML body of an S3 error answer and the
 * URL of a bucket. The XML side matches one fixed shape rather than parsing in general:
 * read_error_body peels off the wrapping, element finds a child and decode_text resolves its
 * entities. parse_bucket_url splits a URL into a BucketUrl, which host_header and text put back
 * together. Nothing here keeps state between calls.
 */
#include "s3_wire.h"

#include <charconv>

#include "vorn/base/quote.h"
#include "vorn/base/utf8.h"
#include "vorn/model/checks.h"

namespace vorn::storage::s3 {

namespace {

bool visible_ascii(std::string_view s) {
  for (char c : s) {
    // Bytes from 0x80 up are refused whether char is signed or not: they are either negative or
    // above '~'. An empty string passes, so a caller that needs text has to test for it.
    if (c <= ' ' || c > '~') return false;
  }
  return true;
}

// Cuts `s` to at most `max` bytes without splitting a UTF-8 character.
std::string cut(std::string s, std::size_t max) {
  if (s.size() <= max) return s;
  // s[n] is the first byte cut off; while it is a continuation byte, the cut would fall inside a
  // character. With max 2, the bytes 61 C3 A9 are cut to 61.
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
  return s;
}

// cp must be a valid code point, which decode_text checks first. Example: U+00E9 gives 0xC0 | 3 =
// C3 and 0x80 | 0x29 = A9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Character data with the five named entities and numeric references decoded; none for an
// entity that is not one of them or a reference outside Unicode.
std::optional<std::string> decode_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '<') return std::nullopt;
    if (c != '&') {
      out += c;
      ++i;
      continue;
    }
    const std::size_t semi = s.find(';', i);
    // A reference to the highest code point, &#x10FFFF; has its semicolon 9 bytes after the
    // ampersand. 12 leaves room for a few leading zeros and stops a stray ampersand from pairing
    // with a distant semicolon.
    if (semi == std::string_view::npos || semi - i > 12) return std::nullopt;
    const std::string_view name = s.substr(i + 1, semi - i - 1);
    if (name == "amp") out += '&';
    else if (name == "lt") out += '<';
    else if (name == "gt") out += '>';
    else if (name == "quot") out += '"';
    else if (name == "apos") out += '\'';
    else if (name.size() >= 2 && name[0] == '#') {
      const bool hexadecimal = name[1] == 'x' || name[1] == 'X';
      const std::string_view digits = name.substr(hexadecimal ? 2 : 1);
      std::uint32_t cp = 0;
      const auto [end, ec] =
          std::from_chars(digits.data(), digits.data() + digits.size(), cp, hexadecimal ? 16 : 10);
      // from_chars stops at the first character it cannot use, so the end test is what refuses
      // digits such as 4z.
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
      if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
      append_utf8(out, cp);
    } else {
      return std::nullopt;
    }
    // Decoded text is not scanned again, so &amp;lt; yields the four characters &lt; as text.
    i = semi + 1;
  }
  return out;
}

// The text of the first element `name` directly inside `doc` (which holds the children of
// <Error>), or none when absent. Elements are matched by their exact open and close tags.
std::optional<std::string> element(std::string_view doc, std::string_view name) {
  // A tag with attributes, or one that is never closed, does not match and counts as absent.
  const std::string open = "<" + std::string(name) + ">";
  const std::string close = "</" + std::string(name) + ">";
  const std::size_t a = doc.find(open);
  if (a == std::string_view::npos) return std::nullopt;
  const std::size_t from = a + open.size();
  const std::size_t b = doc.find(close, from);
  if (b == std::string_view::npos) return std::nullopt;
  return decode_text(doc.substr(from, b - from));
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\n' || s.front() == '\r' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\r' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

// Only Code is required. An unusable Message or RequestId is left out and the rest kept, while a
// body of another shape, such as an HTML page, gives none.
std::optional<ErrorBody> read_error_body(std::string_view body) {
  if (body.size() > error_body_max_bytes) return std::nullopt;
  std::string_view doc = trim(body);
  if (doc.starts_with("\xEF\xBB\xBF")) doc.remove_prefix(3);
  if (doc.starts_with("<?xml")) {
    const std::size_t end = doc.find("?>");
    if (end == std::string_view::npos) return std::nullopt;
    doc = trim(doc.substr(end + 2));
  }
  if (!doc.starts_with("<Error>") || !doc.ends_with("</Error>")) return std::nullopt;
  // 7 and 8 are the lengths of the two tags. They cannot overlap, so passing both tests means at
  // least 15 bytes and the subtraction does not wrap.
  doc = doc.substr(7, doc.size() - 7 - 8);

  auto code = element(doc, "Code");
  if (!code) return std::nullopt;
  std::string c(trim(*code));
  if (c.empty() || c.size() > error_code_max_bytes || !visible_ascii(c)) return std::nullopt;

  ErrorBody out;
  out.code = std::move(c);
  if (auto m = element(doc, "Message")) {
    std::string msg = base::utf8::lossy(trim(*m));
    for (char& ch : msg) {
      if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) ch = ' ';
    }
    // The cut comes after the UTF-8 repair, so that the limit holds for the final text and cut
    // sees whole characters.
    out.message = cut(std::move(msg), error_message_max_bytes);
  }
  if (auto id = element(doc, "RequestId")) {
    std::string r(trim(*id));
    if (r.size() <= request_id_max_bytes && visible_ascii(r)) out.request_id = std::move(r);
  }
  return out;
}

std::string BucketUrl::host_header() const {
  const bool v6 = host.find(':') != std::string::npos;
  std::string h = v6 ? "[" + host + "]" : host;
  // The scheme's default port is left out: https on 443 gives just the host, while ::1 on 9000
  // gives [::1]:9000. The brackets keep the address's colons apart from the port's.
  if (port != (tls ? 443 : 80)) h += ":" + std::to_string(port);
  return h;
}

std::string BucketUrl::text() const {
  return std::string(tls ? "https://" : "http://") + host_header() + "/" + bucket;
}

std::expected<BucketUrl, std::string> parse_bucket_url(std::string_view url) {
  const auto refuse = [&](std::string_view why) {
    return std::unexpected("the bucket URL " + base::debug_quoted(url) + " " + std::string(why));
  };
  BucketUrl out;
  std::string_view rest;
  if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    out.tls = false;
    out.port = 80;
    rest = url.substr(7);
  } else {
    return refuse("is neither https nor http");
  }
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return refuse("names no bucket");
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = rest.substr(slash + 1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // Trailing slashes are already gone, so photos/ names the bucket photos, while a/b is refused.
  if (path.empty() || path.find('/') != std::string_view::npos || path.find_first_of("?#%") != std::string_view::npos)
    return refuse("must name one bucket as its path");
  if (authority.find('@') != std::string_view::npos) return refuse("carries user information");

  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with("[")) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return refuse("has an unclosed IPv6 address");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(":")) return refuse("has text after its IPv6 address");
      port = after.substr(1);
    }
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return refuse("names no host");
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == ':';
    if (!ok) return refuse("has a host that is not a name or an address");
  }
  // An empty port, as in "host:", keeps the scheme's default.
  if (!port.empty()) {
    unsigned p = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    // p is wider than 16 bits, so 65536 is seen as too large instead of wrapping to 0.
    if (ec != std::errc() || end != port.data() + port.size() || p == 0 || p > 65535)
      return refuse("has a port that is not a number from 1 to 65535");
    out.port = static_cast<std::uint16_t>(p);
  }
  out.host = std::string(host);
  out.bucket = std::string(path);
  // Checked once out.host is set, because the test is made on the host without brackets or port.
  if (!out.tls && !model::checks::is_loopback_host(out.host))
    return refuse("is plain http to another computer; the session token would cross the network in the clear");
  return out;
}

}  // namespace vorn::storage::s3
