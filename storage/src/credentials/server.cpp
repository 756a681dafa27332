/*
 * Fetches credentials for one drive from the account service, using the device token as bearer.
 * ServerSource::fetch checks the address before anything is sent, posts a small JSON request, and
 * turns a 2xx answer into a Scoped set through read_issued and expiry_after. Other outcomes become
 * config errors, whose text draws on the service's own message and, when it is well formed, its
 * request id.
 */
#include "vorn/storage/credentials/server.h"

#include <boost/url/parse.hpp>

#include "vorn/base/check.h"
#include "vorn/base/quote.h"
#include "vorn/base/secret.h"
#include "vorn/base/try.h"
#include "vorn/base/utf8.h"
#include "vorn/codec/json.h"
#include "vorn/codec/record.h"
#include "vorn/model/checks.h"

namespace vorn::storage {

namespace {

// Shared by all sources in the process. It goes up once the address has passed its check and
// before the request, so failed requests count too.
std::atomic<std::uint64_t> fetch_count{0};

struct ErrorBody {
  std::optional<std::string> error;
};

constexpr auto error_body_desc = codec::describe_struct<ErrorBody>(
    "struct ErrorBody", codec::field("error", &ErrorBody::error, codec::Absent::Anywhere));

struct ErrorBodyCodec {
  static codec::Result<ErrorBody> read(codec::Val v, codec::Ctx ctx) { return codec::read_struct(v, ctx, error_body_desc); }
};

std::string status_text(unsigned status) {
  auto reason = net::standard_reason(status);
  return std::to_string(status) + " " + (reason.empty() ? std::string("<unknown status code>") : std::string(reason));
}

}  // namespace

std::uint64_t server_creds::fetches() { return fetch_count.load(); }

std::expected<void, StorageError> check_bearer_url(std::string_view url, std::string_view what) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  // The text names the scheme and host only: a path, query or user part may carry a secret.
  auto refuse = [&](std::string shown) {
    return std::unexpected(StorageError::config(std::string(what) + " at " + shown +
                                                " is neither https nor this computer; the device token is not sent there"));
  };
  // With an authority the path is empty or starts with "/"; Boost.URL 1.81 reads
  // "http://127.0.0.1.example.com/" as host 127.0.0.1 and path ".example.com/", so anything else
  // means the host was not read as written.
  if (!parsed || !parsed->has_authority() ||
      (!parsed->encoded_path().empty() && parsed->encoded_path().front() != '/'))
    return refuse("an address that does not parse as one");
  const auto scheme = parsed->scheme();
  if (scheme == "https" && !parsed->host().empty()) return {};
  if (scheme == "http" && model::checks::is_loopback_host(parsed->host())) return {};
  std::string shown = std::string(scheme) + "://" + std::string(parsed->encoded_host_and_port());
  return refuse(base::debug_quoted(shown));
}

// Takes the `error` member of a JSON object, so {"error":"no such drive"} gives "no such drive". A
// body that is no such object, or whose error is absent or empty, comes back whole, with invalid
// UTF-8 replaced.
std::string refusal_message(std::string_view body) {
  const std::string text = base::utf8::lossy(body);
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first != std::string::npos && text[first] == '{') {
    codec::Tape tape;
    if (codec::parse_json(text, tape)) {
      auto r = ErrorBodyCodec::read(tape.root(), codec::Ctx{codec::Format::Json, false});
      if (r && r->error && !r->error->empty()) return *r->error;
    }
  }
  return text;
}

std::optional<std::string> usable_request_id(std::optional<std::string_view> value) {
  // The id comes from a response header and ends up in an error text, so it is held to 64 letters,
  // digits and hyphens; "ab 1" gives nullopt because of its space.
  if (!value || value->empty() || value->size() > 64) return std::nullopt;
  for (char c : *value) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return std::nullopt;
  }
  return std::string(*value);
}

ServerSource::ServerSource(boost::asio::any_io_executor ex, std::string server_url, std::string drive_id,
                           model::DeviceToken token, ServerSourceSettings settings)
    : base_url_(std::move(server_url)),
      drive_id_(std::move(drive_id)),
      token_(std::move(token)),
      clock_(settings.clock ? settings.clock : runtime::real_clock()) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
  net::Settings s;
  s.request_timeout = settings.request_timeout;
  s.ca_file = settings.ca_file;
  s.clock = clock_;
  auto client = net::Client::make(std::move(ex), std::move(s));
  VORN_CHECK(client.has_value(), "a client with a timeout builds");
  client_ = std::move(*client);
}

std::string ServerSource::describe() const { return "vorn-server credentials for drive " + drive_id_; }

boost::asio::awaitable<std::expected<Scoped, StorageError>> ServerSource::fetch() {
  const std::string url = base_url_ + "/v1/creds";
  // Runs on every fetch, ahead of the count and of the Authorization header, so a refused address
  // never gets the token.
  VORN_CO_TRY(check_bearer_url(url, "the account service"));
  fetch_count.fetch_add(1);

  std::string body;
  codec::JsonWriter w(body);
  w.begin_object();
  w.key("drive_id");
  w.text(drive_id_);
  w.key("jurisdictions");
  w.boolean(true);
  w.end_object();

  net::Request req;
  req.method = net::Method::Post;
  req.url = url;
  req.headers.push_back({"Authorization", "Bearer " + token_.get(), true});
  req.headers.push_back({"Content-Type", "application/json", false});
  // The span points into `body`, which must be complete by now and unchanged until the answer is
  // in; as a local of this coroutine it outlives the wait.
  req.body = std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
  // The same limit that read_issued applies, so an oversized answer is stopped while it is being
  // received.
  req.max_body_bytes = issued_max_bytes;

  // The token's header is a secret of its own, wiped when the request goes.
  auto answer = co_await client_->request(req);

  net::Response res;
  bool body_read = true;
  if (!answer) {
    auto* big = std::get_if<net::Error::TooLarge>(&answer.error().v);
    if (big == nullptr)
      co_return std::unexpected(StorageError::config("asking " + url + " for credentials: " + answer.error().text()));
    // An answer whose body is over the limit still has its status and headers.
    res.status = big->status;
    res.headers = big->headers;
    body_read = false;
  } else {
    res = std::move(*answer);
  }
  const std::string_view text(reinterpret_cast<const char*>(res.body.data()), res.body.size());
  if (res.status >= 200 && res.status <= 299) {
    if (!body_read)
      co_return std::unexpected(StorageError::config(url + " returned unreadable JSON: " + answer.error().text()));
    auto issued = read_issued(text);
    if (!issued) co_return std::unexpected(StorageError::config(url + " returned unreadable JSON: " + issued.error().text()));
    // The life is counted from the clock as it reads once the answer has arrived.
    co_return issued->scoped(expiry_after(clock_->now(), issued->expires_in_secs));
  }
  const auto message = refusal_message(text);
  // Told apart from other refusals because signing in again is what helps here.
  if (res.status == 401)
    co_return std::unexpected(StorageError::config("this Mac is signed out of Vorn: " + message + ". Sign in again."));
  std::string out = "the credentials service answered " + status_text(res.status) + ": " + message;
  if (auto id = usable_request_id(res.header("x-request-id"))) out += " (request " + *id + ")";
  co_return std::unexpected(StorageError::config(std::move(out)));
}

}  // namespace vorn::storage
