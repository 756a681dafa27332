/*
 * Computes the headers that authenticate one HTTP request under AWS Signature Version 4. `sign`
 * reduces the request to a canonical text, puts that text's hash into the string to sign, and
 * signs it with a key derived from the secret. The server repeats the same steps on what it
 * receives, so a difference of one byte in encoding, order or spacing makes the signatures
 * disagree. Nothing is kept between calls. `digest` hashes a body separately, and its hex form is
 * one of the values `Request::payload_hash` takes.
 */
#include "sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <ctime>
#include <map>

#include "vorn/base/check.h"
#include "vorn/base/hex.h"
#include "vorn/model/checks.h"

namespace vorn::storage::sigv4 {

namespace {

using Mac = std::array<std::uint8_t, 32>;

Mac hmac(std::span<const std::uint8_t> key, std::string_view data) {
  Mac out{};
  unsigned int len = 0;
  const auto* r = HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &len);
  // Without this check a failed call would pass on the zero-filled `out` as if it were a MAC.
  VORN_CHECK(r != nullptr && len == out.size(), "sigv4: OpenSSL HMAC-SHA256 failed");
  return out;
}

std::string sha256_hex(std::string_view text) {
  return digest(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())).hex();
}

// Spelled out as ASCII ranges because `isalnum` depends on the locale, and the signed text must
// not.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// A '%' is encoded like other reserved bytes, so text that is already encoded gets a second layer:
// "a%20b" becomes "a%2520b". `double_encode_path` relies on this, and `canonical_query` decodes
// first to avoid it.
std::string encode(std::string_view text, bool keep_slash) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Plain `char` may be signed, and a negative value would index outside `digits`. Byte 0xC3
    // gives 12 and 3, written "%C3".
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c) || (keep_slash && c == '/')) {
      out += ch;
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Leading and trailing spaces dropped, inner runs of spaces and tabs made one space.
std::string trimmed(std::string_view v) {
  std::string out;
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      // A space is only noted here and written before the next visible character, which drops
      // trailing ones; the test on `out` drops leading ones. " a \t b " becomes "a b".
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// Decodes and encodes again, so that different spellings of the same query give one text:
// "b=2&a&c=%7e" becomes "a=&b=2&c=~". A name without '=' still gets one, with an empty value.
std::string canonical_query(std::string_view query) {
  if (query.empty()) return {};
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    // The first '=' splits the piece; later ones belong to the value, so "k=a=b" ends as
    // "k=a%3Db".
    const std::size_t eq = piece.find('=');
    const std::string name = model::shared::percent_decode(piece.substr(0, eq));
    const std::string value =
        eq == std::string_view::npos ? std::string() : model::shared::percent_decode(piece.substr(eq + 1));
    pairs.emplace_back(encode(name, false), encode(value, false));
  }
  // Sorts the encoded text, by name and then by value. The order can differ from that of the
  // decoded names: "é" encodes to "%C3%A9", which comes before "a", while its raw bytes come
  // after.
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [n, v] : pairs) {
    if (!out.empty()) out += '&';
    out += n;
    out += '=';
    out += v;
  }
  return out;
}

}  // namespace

std::string amz_date(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return std::string(buf, n);
}

std::string encode_path(std::string_view path) { return encode(path, true); }

// The output of one step is the key of the next, so the order of the four steps is fixed. The
// result fits one day, region and service.
std::array<std::uint8_t, 32> signing_key(std::string_view secret, std::string_view date8,
                                         std::string_view region, std::string_view service) {
  std::string k0 = "AWS4";
  k0 += secret;
  Mac k = hmac(std::span(reinterpret_cast<const std::uint8_t*>(k0.data()), k0.size()), date8);
  // `k0` holds the secret in the clear. `OPENSSL_cleanse` is used since a plain `memset` before
  // the end of a lifetime may be optimised away.
  OPENSSL_cleanse(k0.data(), k0.size());
  k = hmac(k, region);
  k = hmac(k, service);
  return hmac(k, "aws4_request");
}

Signed sign(const Request& request, const Credentials& credentials, const Scope& scope,
            std::chrono::system_clock::time_point when) {
  const std::string date = amz_date(when);
  const std::string date8 = date.substr(0, 8);

  Signed out;
  // These headers are added before the canonical text is built because they are signed too.
  // "authorization" has to wait until the end, as it carries the signature.
  out.headers.emplace_back("x-amz-date", date);
  if (request.content_sha256_header) out.headers.emplace_back("x-amz-content-sha256", request.payload_hash);
  if (credentials.session_token) out.headers.emplace_back("x-amz-security-token", credentials.session_token->expose());

  // Canonical headers: names in lower case, sorted; values trimmed; repeated names joined by ",".
  std::map<std::string, std::string> canon;
  // Names that differ in case share an entry: "X-A: 1" followed by "x-a: 2" gives "x-a:1,2". A
  // "host" among `request.headers` would likewise be joined to `request.host`, not replace it.
  auto add = [&](std::string_view name, std::string_view value) {
    auto [it, fresh] = canon.try_emplace(lower(name), trimmed(value));
    if (!fresh) {
      it->second += ',';
      it->second += trimmed(value);
    }
  };
  add("host", request.host);
  for (const auto& [n, v] : request.headers) add(n, v);
  for (const auto& [n, v] : out.headers) add(n, v);

  std::string header_block;
  std::string signed_names;
  // The map's order sorts both texts alike, so the list of signed names matches the header lines.
  for (const auto& [n, v] : canon) {
    header_block += n;
    header_block += ':';
    header_block += v;
    header_block += '\n';
    if (!signed_names.empty()) signed_names += ';';
    signed_names += n;
  }

  const std::string path = request.path.empty() ? std::string("/") : request.path;
  // `header_block` already ends in a newline, and the one added after it makes the blank line the
  // format requires. The payload hash is taken as given; no body is at hand to compare it with.
  out.canonical_request = request.method + '\n' +
                          (request.double_encode_path ? encode(path, true) : path) + '\n' +
                          canonical_query(request.query) + '\n' + header_block + '\n' + signed_names +
                          '\n' + request.payload_hash;

  // The scope must name the same day, region and service that go into `signing_key`, because the
  // server derives its key from what is stated here.
  const std::string credential_scope = date8 + '/' + scope.region + '/' + scope.service + "/aws4_request";
  out.string_to_sign = "AWS4-HMAC-SHA256\n" + date + '\n' + credential_scope + '\n' +
                       sha256_hex(out.canonical_request);

  Mac key = signing_key(credentials.secret_access_key.expose(), date8, scope.region, scope.service);
  const Mac sig = hmac(key, out.string_to_sign);
  // The derived key can sign further requests for its day and scope, so it is wiped once used.
  OPENSSL_cleanse(key.data(), key.size());
  out.signature = base::hex::encode(sig);

  out.headers.emplace_back("authorization", "AWS4-HMAC-SHA256 Credential=" + credentials.access_key_id.expose() +
                                                '/' + credential_scope + ", SignedHeaders=" + signed_names +
                                                ", Signature=" + out.signature);
  return out;
}

std::string BodyDigest::hex() const { return base::hex::encode(bytes); }

std::string BodyDigest::base64() const {
  // 32 bytes make 44 base64 characters, and `EVP_EncodeBlock` also writes a terminating zero, so
  // at least 45 bytes are needed. The returned count leaves that zero out.
  std::array<unsigned char, 48> out{};
  const int n = EVP_EncodeBlock(out.data(), bytes.data(), static_cast<int>(bytes.size()));
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(n));
}

// An empty body is valid and gives the digest whose hex form is `empty_payload_hash`.
BodyDigest digest(std::span<const std::uint8_t> body) {
  BodyDigest d;
  SHA256(body.data(), body.size(), d.bytes.data());
  return d;
}

}  // namespace vorn::storage::sigv4
