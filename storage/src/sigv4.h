// AWS Signature Version 4 for requests to an S3-compatible bucket.
//
// The signer is pure: the same request, credentials, scope and instant always give the same
// headers. It adds "x-amz-date", "x-amz-content-sha256" (hex SHA-256 of the body, when asked),
// "x-amz-security-token" (when the credentials carry a session token) and "authorization". The
// credentials are secrets: nothing here has a text form that shows them, and the canonical request
// and string to sign (kept for tests and for comparing with a server's complaint) hold the session
// token only as the server already sees it on the wire; callers never log them.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn/base/secret.h"

namespace vorn::storage::sigv4 {

struct Credentials {
  base::Secret<std::string> access_key_id;
  base::Secret<std::string> secret_access_key;
  std::optional<base::Secret<std::string>> session_token;
};

struct Scope {
  std::string region;   // "auto" for R2
  std::string service;  // "s3"
};

using Header = std::pair<std::string, std::string>;

struct Request {
  std::string method;  // "GET", "PUT", ...
  std::string host;    // the Host header's value: the host, and ":port" when not the scheme's default
  // The path as sent on the wire, already percent-encoded (`encode_path`); S3 signs it as it is,
  // other services sign it encoded once more (`double_encode_path`).
  std::string path;
  std::string query;             // as sent, without "?"; may be empty
  std::vector<Header> headers;   // further headers to sign and send (names in any case)
  // Hex SHA-256 of the body, or "UNSIGNED-PAYLOAD".
  std::string payload_hash;
  // Whether "x-amz-content-sha256" is added and signed (always for S3).
  bool content_sha256_header = true;
  bool double_encode_path = false;
};

struct Signed {
  // The headers to add to the request, in this order: x-amz-date, x-amz-content-sha256 (when
  // asked), x-amz-security-token (when there is one), authorization.
  std::vector<Header> headers;
  std::string canonical_request;
  std::string string_to_sign;
  std::string signature;  // 64 hex digits
};

// "YYYYMMDDTHHMMSSZ" of an instant, UTC.
std::string amz_date(std::chrono::system_clock::time_point when);
// Every byte but the unreserved set (A-Z a-z 0-9 - . _ ~) and "/" as %XX, upper-case hex.
std::string encode_path(std::string_view path);
// Hex SHA-256 of the empty body.
inline constexpr std::string_view empty_payload_hash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

Signed sign(const Request& request, const Credentials& credentials, const Scope& scope,
            std::chrono::system_clock::time_point when);

// The signing key: HMAC chain from "AWS4" + secret over the date, region, service and
// "aws4_request".
std::array<std::uint8_t, 32> signing_key(std::string_view secret, std::string_view date8,
                                         std::string_view region, std::string_view service);

// SHA-256 of a body with its two spellings: hex for x-amz-content-sha256, base64 for
// x-amz-checksum-sha256.
struct BodyDigest {
  std::array<std::uint8_t, 32> bytes{};
  std::string hex() const;
  std::string base64() const;
};
BodyDigest digest(std::span<const std::uint8_t> body);

}  // namespace vorn::storage::sigv4
