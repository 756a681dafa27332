// The S3 bucket client: path-style requests signed with Signature Version 4, SHA-256 body
// checksums on uploads, bounded retries with back-off.
#include <algorithm>
#include <utility>

#include <spdlog/spdlog.h>

#include "object_client.h"
#include "s3_http.h"
#include "vorn/storage/s3_wire.h"

namespace vorn::storage {

namespace {

namespace asio = boost::asio;
using s3::HttpAnswer;
using s3::HttpFailure;
using s3::HttpRequest;

constexpr std::string_view store_name = "S3";

bool retryable_status(unsigned s) { return s == 408 || s == 429 || (s >= 500 && s <= 599); }

class S3Client final : public ObjectClient {
 public:
  S3Client(S3ClientConfig config, s3::BucketUrl url)
      : config_(std::move(config)), url_(url), pool_(std::move(url), config_.connect_timeout) {}

  ClientResult<void> put(std::string path, model::SharedBytes bytes) override {
    const auto d = sigv4::digest(*bytes);
    std::vector<sigv4::Header> extra;
    extra.emplace_back("content-type", "application/octet-stream");
    extra.emplace_back("x-amz-checksum-sha256", d.base64());
    auto r = co_await call("PUT", path, bytes, d.hex(), std::move(extra), 0);
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return std::expected<void, ClientError>{};
  }

  ClientResult<model::SharedBytes> get(std::string path) override {
    auto r = co_await call("GET", path, nullptr, std::string(sigv4::empty_payload_hash), std::vector<sigv4::Header>{},
                           config_.max_object_bytes);
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return model::SharedBytes(std::make_shared<const model::Bytes>(std::move(r->body)));
  }

  ClientResult<std::uint64_t> head(std::string path) override {
    auto r = co_await call("HEAD", path, nullptr, std::string(sigv4::empty_payload_hash), std::vector<sigv4::Header>{}, 0);
    if (!r) co_return std::unexpected(std::move(r.error()));
    if (!r->content_length)
      co_return std::unexpected(ClientError{ClientError::Kind::Generic, std::string(store_name), path,
                                            "HEAD " + path + ": the answer gives no Content-Length"});
    co_return *r->content_length;
  }

  ClientResult<void> delete_(std::string path) override {
    auto r = co_await call("DELETE", path, nullptr, std::string(sigv4::empty_payload_hash), std::vector<sigv4::Header>{}, 0);
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return std::expected<void, ClientError>{};
  }

 private:
  // Replaces every credential string in a text that came from outside (a server's message).
  std::string scrubbed(std::string text) const {
    const auto scrub = [&](const std::string& secret) {
      if (secret.size() < 4) return;
      for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
        text.replace(at, secret.size(), "<redacted>");
      }
    };
    scrub(config_.credentials.access_key_id);
    scrub(config_.credentials.secret_access_key);
    if (config_.credentials.session_token) scrub(*config_.credentials.session_token);
    return text;
  }

  ClientError answered_error(const std::string& method, const std::string& path, const HttpAnswer& a) const {
    using K = ClientError::Kind;
    std::string source = method + " " + path + ": status code: " + std::to_string(a.status);
    if (!a.reason.empty()) source += " " + base_visible(a.reason);
    if (auto body = s3::read_error_body(std::string_view(reinterpret_cast<const char*>(a.body.data()), a.body.size()))) {
      source += ": " + body->code;
      if (!body->message.empty()) source += ": " + body->message;
      if (!body->request_id.empty()) source += " (request " + body->request_id + ")";
    } else if (const std::string* id = a.header("x-amz-request-id"); id && id->size() <= 128) {
      source += " (request " + base_visible(*id) + ")";
    }
    source = scrubbed(std::move(source));
    K kind = K::Generic;
    switch (a.status) {
      case 404: kind = K::NotFound; break;
      case 401: kind = K::Unauthenticated; break;
      case 403: kind = K::PermissionDenied; break;
      case 412: kind = K::Precondition; break;
      case 304: kind = K::NotModified; break;
      default: break;
    }
    return ClientError{kind, std::string(store_name), path, std::move(source)};
  }

  static std::string base_visible(std::string_view s) {
    std::string out;
    for (char c : s.substr(0, 128)) out += (c >= ' ' && c <= '~') ? c : '?';
    return out;
  }

  ClientResult<HttpAnswer> call(std::string method, std::string path, model::SharedBytes body,
                                std::string payload_hash, std::vector<sigv4::Header> extra,
                                std::size_t body_limit) {
    runtime::Clock& clock = *config_.clock;
    const auto first = clock.now();
    auto backoff = std::chrono::duration<double, std::milli>(config_.retry.initial_backoff);
    const std::string target = sigv4::encode_path("/" + url_.bucket + "/" + path);
    for (unsigned tries = 0;; ++tries) {
      sigv4::Request req{method, url_.host_header(), target, "", extra, payload_hash, true, false};
      sigv4::Signed s = sigv4::sign(req, config_.credentials, sigv4::Scope{config_.region, "s3"}, clock.wall_now());
      HttpRequest http{method, target, extra, body};
      for (auto& h : s.headers) http.headers.push_back(std::move(h));

      const auto deadline = std::chrono::steady_clock::now() + config_.request_timeout;
      auto r = co_await pool_.send(http, deadline, body_limit);
      ClientError failed;
      bool again = false;
      if (r && r->status >= 200 && r->status <= 299) {
        co_return std::move(*r);
      } else if (r) {
        failed = answered_error(method, path, *r);
        again = retryable_status(r->status);
      } else {
        std::string text = method + " " + path + ": " + r.error().text;
        if (r.error().timed_out)
          text = method + " " + path + ": timed out after " +
                 std::to_string(config_.request_timeout.count()) + " ms";
        failed = ClientError{ClientError::Kind::Generic, std::string(store_name), path, std::move(text)};
        again = true;
      }
      const bool in_time = clock.now() - first < config_.retry.retry_timeout;
      if (!again || tries >= config_.retry.max_retries || !in_time) co_return std::unexpected(std::move(failed));
      spdlog::debug("retrying an object-store request method={} path={} error={}", method, path, failed.text());
      co_await clock.sleep(std::chrono::duration_cast<runtime::Clock::Duration>(backoff));
      backoff = std::min(backoff * config_.retry.factor,
                         std::chrono::duration<double, std::milli>(config_.retry.max_backoff));
    }
  }

  const S3ClientConfig config_;
  const s3::BucketUrl url_;
  s3::HttpPool pool_;
};

}  // namespace

std::expected<SharedClient, ClientError> s3_client(S3ClientConfig config) {
  auto url = s3::parse_bucket_url(config.bucket_url);
  if (!url) return std::unexpected(ClientError{ClientError::Kind::Generic, std::string(store_name), "", url.error()});
  if (!config.clock) config.clock = runtime::real_clock();
  return std::make_shared<S3Client>(std::move(config), std::move(*url));
}

}  // namespace vorn::storage
