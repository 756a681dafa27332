// The S3 bucket client: path-style requests signed with Signature Version 4, SHA-256 body
// checksums on uploads, bounded retries with back-off, over the shared HTTP client.
#include <algorithm>
#include <charconv>
#include <type_traits>
#include <utility>

#include <spdlog/spdlog.h>

#include "hashed_read.h"
#include "object_client.h"
#include "s3_wire.h"
#include "vorn/base/check.h"
#include "vorn/base/try.h"
#include "vorn/net/http.h"

namespace vorn::storage {

namespace {

namespace asio = boost::asio;

constexpr std::string_view store_name = "S3";
// Connections kept per bucket endpoint: every chunk task of a busy engine may hold one.
constexpr std::size_t idle_connections_kept = 32;

bool retryable_status(unsigned s) { return s == 408 || s == 429 || (s >= 500 && s <= 599); }

std::string visible(std::string_view s) {
  std::string out;
  for (char c : s.substr(0, 128)) out += (c >= ' ' && c <= '~') ? c : '?';
  return out;
}

net::Method method_of(std::string_view m) {
  if (m == "PUT") return net::Method::Put;
  if (m == "HEAD") return net::Method::Head;
  if (m == "DELETE") return net::Method::Delete;
  return net::Method::Get;
}

// An answer's body as the stored-bytes type (the same buffer when the two types agree), with
// its arrival digest when it has one.
model::SharedBytes shared_body(base::Bytes&& body, const std::optional<model::ContentHash>& sha256) {
  if constexpr (std::is_same_v<model::Bytes, base::Bytes>) {
    if (sha256) return with_arrival_digest(std::move(body), *sha256);
    return std::make_shared<const model::Bytes>(std::move(body));
  } else {
    return std::make_shared<const model::Bytes>(body.begin(), body.end());
  }
}

class S3Client final : public ObjectClient {
 public:
  S3Client(S3ClientConfig config, s3::BucketUrl url, std::shared_ptr<net::Client> http, std::string host)
      : config_(std::move(config)), url_(std::move(url)), http_(std::move(http)), host_(std::move(host)) {}

  ClientResult<void> put(std::string path, model::SharedBytes bytes) override {
    const auto d = sigv4::digest(*bytes);
    std::vector<sigv4::Header> extra;
    extra.emplace_back("content-type", "application/octet-stream");
    extra.emplace_back("x-amz-checksum-sha256", d.base64());
    VORN_CO_TRY(co_await call("PUT", path, bytes, d.hex(), std::move(extra), s3::error_body_max_bytes));
    co_return std::expected<void, ClientError>{};
  }

  ClientResult<model::SharedBytes> get(std::string path) override {
    // Hashed while it arrives, so that verifying it against its key costs no second pass.
    std::optional<model::ContentHash> sha256;
    std::vector<sigv4::Header> no_headers;
    VORN_CO_TRY(auto r, co_await call("GET", path, nullptr, std::string(sigv4::empty_payload_hash), std::move(no_headers),
                           config_.max_object_bytes, &sha256));
    if (const auto length = r.header("content-length"); length && *length != std::to_string(r.body.size()))
      co_return std::unexpected(generic(path, "GET " + path + ": the body is not as long as the answer says"));
    co_return shared_body(std::move(r.body), sha256);
  }

  ClientResult<std::uint64_t> head(std::string path) override {
    std::vector<sigv4::Header> no_headers;
    VORN_CO_TRY(auto r, co_await call("HEAD", path, nullptr, std::string(sigv4::empty_payload_hash), std::move(no_headers),
                           s3::error_body_max_bytes));
    const auto length = r.header("content-length");
    std::uint64_t n = 0;
    if (!length || length->empty() ||
        std::from_chars(length->data(), length->data() + length->size(), n).ptr != length->data() + length->size())
      co_return std::unexpected(generic(path, "HEAD " + path + ": the answer gives no usable Content-Length"));
    co_return n;
  }

  ClientResult<void> delete_(std::string path) override {
    std::vector<sigv4::Header> no_headers;
    VORN_CO_TRY(co_await call("DELETE", path, nullptr, std::string(sigv4::empty_payload_hash),
                           std::move(no_headers), s3::error_body_max_bytes));
    co_return std::expected<void, ClientError>{};
  }

 private:
  static ClientError generic(const std::string& path, std::string text) {
    return ClientError{ClientError::Kind::Generic, std::string(store_name), path, std::move(text)};
  }

  // Replaces every credential string in a text that came from outside (a server's message).
  std::string scrubbed(std::string text) const {
    const auto scrub = [&](const std::string& secret) {
      if (secret.size() < 4) return;
      for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
        text.replace(at, secret.size(), "<redacted>");
      }
    };
    scrub(config_.credentials.access_key_id.expose());
    scrub(config_.credentials.secret_access_key.expose());
    if (config_.credentials.session_token) scrub(config_.credentials.session_token->expose());
    return text;
  }

  ClientError answered_error(const std::string& method, const std::string& path, unsigned status,
                             std::string_view reason, std::span<const std::uint8_t> body,
                             std::optional<std::string_view> request_id) const {
    using K = ClientError::Kind;
    std::string source = method + " " + path + ": status code: " + std::to_string(status);
    if (!reason.empty()) source += " " + visible(reason);
    if (auto e = s3::read_error_body(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()))) {
      source += ": " + e->code;
      if (!e->message.empty()) source += ": " + e->message;
      if (!e->request_id.empty()) source += " (request " + e->request_id + ")";
    } else if (request_id && request_id->size() <= s3::request_id_max_bytes) {
      source += " (request " + visible(*request_id) + ")";
    }
    source = scrubbed(std::move(source));
    K kind = K::Generic;
    switch (status) {
      case 404: kind = K::NotFound; break;
      case 401: kind = K::Unauthenticated; break;
      case 403: kind = K::PermissionDenied; break;
      case 412: kind = K::Precondition; break;
      case 304: kind = K::NotModified; break;
      default: break;
    }
    return ClientError{kind, std::string(store_name), path, std::move(source)};
  }

  // With `body_sha256`, a successful answer's body is hashed as it arrives and its digest set
  // there (left empty when the body was not seen whole on its way).
  ClientResult<net::Response> call(std::string method, std::string path, model::SharedBytes body,
                                   std::string payload_hash, std::vector<sigv4::Header> extra,
                                   std::size_t body_limit, std::optional<model::ContentHash>* body_sha256 = nullptr) {
    runtime::Clock& clock = *config_.clock;
    const auto first = clock.now();
    auto backoff = std::chrono::duration<double, std::milli>(config_.retry.initial_backoff);
    const std::string target = sigv4::encode_path("/" + url_.bucket + "/" + path);
    const std::string url = std::string(url_.tls ? "https://" : "http://") + host_ + target;
    for (unsigned tries = 0;; ++tries) {
      sigv4::Request req{method, host_, target, "", extra, payload_hash, true, false};
      sigv4::Signed s = sigv4::sign(req, config_.credentials, sigv4::Scope{config_.region, "s3"}, clock.wall_now());
      net::Request http;
      http.method = method_of(method);
      http.url = url;
      for (const auto& [n, v] : extra) http.headers.push_back(net::Header{n, v, false});
      for (auto& [n, v] : s.headers) {
        const bool secret = n == "authorization" || n == "x-amz-security-token";
        http.headers.push_back(net::Header{std::move(n), std::move(v), secret});
      }
      if (body) http.body = std::span<const std::uint8_t>(body->data(), body->size());
      http.max_body_bytes = body_limit;
      // A hasher of this try's own: a try cut short leaves nothing behind for the next.
      std::shared_ptr<Sha256Stream> hasher;
      if (body_sha256) {
        hasher = std::make_shared<Sha256Stream>();
        http.on_body = [hasher](std::span<const std::uint8_t> part) { hasher->update(part); };
      }

      auto r = co_await http_->request(http);
      ClientError failed;
      bool again = false;
      if (r && r->status >= 200 && r->status <= 299) {
        // The digest stands for the body only when the hasher saw all of it on its way.
        if (hasher && hasher->seen() == r->body.size()) *body_sha256 = hasher->finish();
        co_return std::move(*r);
      } else if (r) {
        failed = answered_error(method, path, r->status, r->reason, r->body, r->header("x-amz-request-id"));
        again = retryable_status(r->status);
      } else if (const auto* big = std::get_if<net::Error::TooLarge>(&r.error().v);
                 big && !(big->status >= 200 && big->status <= 299)) {
        // An error answer whose body is past the bound: its status still decides.
        failed = answered_error(method, path, big->status, "", {}, std::nullopt);
        again = retryable_status(big->status);
      } else {
        failed = generic(path, method + " " + path + ": " + r.error().text());
        again = !std::holds_alternative<net::Error::TooLarge>(r.error().v) &&
                !std::holds_alternative<net::Error::InvalidUrl>(r.error().v) &&
                !std::holds_alternative<net::Error::Config>(r.error().v);
      }
      // No try starts once the retry time has passed since the first: when the next would start
      // at or after that point, the failure is the answer now rather than after a pointless pause.
      const auto next_start = clock.now() - first + std::chrono::duration_cast<runtime::Clock::Duration>(backoff);
      const bool in_time = next_start < config_.retry.retry_timeout;
      if (!again || tries >= config_.retry.max_retries || !in_time) co_return std::unexpected(std::move(failed));
      spdlog::debug("retrying an object-store request method={} path={} error={}", method, path, failed.text());
      co_await clock.sleep(std::chrono::duration_cast<runtime::Clock::Duration>(backoff));
      backoff = std::min(backoff * config_.retry.factor,
                         std::chrono::duration<double, std::milli>(config_.retry.max_backoff));
    }
  }

  const S3ClientConfig config_;
  const s3::BucketUrl url_;
  const std::shared_ptr<net::Client> http_;
  const std::string host_;  // the Host header the HTTP client sends, and signs
};

}  // namespace

std::expected<SharedClient, ClientError> s3_client(S3ClientConfig config) {
  auto url = s3::parse_bucket_url(config.bucket_url);
  if (!url) return std::unexpected(ClientError{ClientError::Kind::Generic, std::string(store_name), "", url.error()});
  if (!config.clock) config.clock = runtime::real_clock();
  net::Settings settings;
  settings.connect_timeout = config.connect_timeout;
  settings.request_timeout = config.request_timeout;
  settings.max_idle_per_host = idle_connections_kept;
  settings.clock = config.clock;
  auto http = net::Client::make(config.executor, std::move(settings));
  if (!http) return std::unexpected(ClientError{ClientError::Kind::Generic, std::string(store_name), "", http.error().text()});
  auto host = net::host_header(url->text());
  if (!host) return std::unexpected(ClientError{ClientError::Kind::Generic, std::string(store_name), "", host.error().text()});
  return std::make_shared<S3Client>(std::move(config), std::move(*url), std::move(*http), std::move(*host));
}

}  // namespace vorn::storage
