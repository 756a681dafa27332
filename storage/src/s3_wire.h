// What the S3 client reads from a bucket's answers: the XML error body, and the bucket URL it is
// given. Both readers take outside input and are bounded: they never read past their limits, and
// anything malformed is refused (an error body that does not parse gives none, never a crash).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::storage::s3 {

// Longest error body the client reads; the rest of a longer body is not read at all.
inline constexpr std::size_t error_body_max_bytes = 16 * 1024;
// Longest code, message and request id kept from an error body (in bytes, cut at a character).
inline constexpr std::size_t error_code_max_bytes = 64;
inline constexpr std::size_t error_message_max_bytes = 512;
inline constexpr std::size_t request_id_max_bytes = 128;

// The parts of an S3 error answer that go into error texts. Only these are taken: the body may
// echo the request (the string to sign, the canonical request, the access key id), which must not
// reach a text.
struct ErrorBody {
  std::string code;        // "NoSuchKey", "SlowDown", ...; visible ASCII only
  std::string message;     // entities decoded, control characters made spaces, valid UTF-8
  std::string request_id;  // visible ASCII only; may be empty
  friend bool operator==(const ErrorBody&, const ErrorBody&) = default;
};

// Reads `<Error><Code>..</Code><Message>..</Message><RequestId>..</RequestId>..</Error>` (an XML
// declaration before it is allowed, other elements skipped). None for a body longer than
// `error_body_max_bytes`, one that is not such a document, or one without a usable code.
std::optional<ErrorBody> read_error_body(std::string_view body);

// A bucket reached by path-style URLs: "http[s]://host[:port]/bucket".
struct BucketUrl {
  bool tls = true;
  std::string host;       // a name, a dotted address, or an IPv6 address without brackets
  std::uint16_t port = 443;
  std::string bucket;
  // The Host header's value: the host, with the port when it is not the scheme's default.
  std::string host_header() const;
  std::string text() const;
};

// Reads a bucket URL; the text says what is wrong. Plain http is taken only to a loopback host:
// a request carries the session token, which must not cross a network in the clear.
std::expected<BucketUrl, std::string> parse_bucket_url(std::string_view url);

}  // namespace vorn::storage::s3
