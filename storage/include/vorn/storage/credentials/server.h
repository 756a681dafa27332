// The account service as a credentials source: POST "{base}/v1/creds" with the device token as
// bearer authorization and {"drive_id":…,"jurisdictions":true}; the answer is an `Issued`.
//
// The device token is read from its shared handle at every request, so a token replaced at run
// time is used from the next request on. It is sent only over https, or plain http to this
// computer's loopback; any other address is refused with a `Config` error before anything is
// sent. Every failure is `Config` (not permanent: callers decide on retries); no failure text
// carries the token or a credential. One fetch makes at most one request.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "vorn/model/token.h"
#include "vorn/net/http.h"
#include "vorn/storage/credentials/credentials.h"

namespace vorn::storage {

namespace server_creds {
// Credentials requests sent by every `ServerSource` of the process, failed ones included.
[[nodiscard]] std::uint64_t fetches();
}  // namespace server_creds

// Whether a bearer token may go to `url`: an https URL, or an http URL whose host is this
// computer's loopback. A `Config` error naming the address otherwise (and for a URL that does
// not parse). `what` names the service in the text ("the account service", "the edge cache").
[[nodiscard]] std::expected<void, StorageError> check_bearer_url(std::string_view url, std::string_view what);

struct ServerSourceSettings {
  std::chrono::milliseconds request_timeout{15'000};
  // Tests: a CA file to trust instead of the system store, and a clock to drive time-outs.
  std::optional<std::string> ca_file;
  std::shared_ptr<runtime::Clock> clock;
};

class ServerSource final : public CredentialSource {
 public:
  // The base URL loses its trailing "/" characters. The HTTP client is built here; one that
  // cannot be built is a programming fault.
  ServerSource(boost::asio::any_io_executor ex, std::string server_url, std::string drive_id,
               model::DeviceToken token, ServerSourceSettings settings = {});

  boost::asio::awaitable<std::expected<Scoped, StorageError>> fetch() override;
  // "vorn-server credentials for drive {}"
  std::string describe() const override;

  const std::string& base_url() const { return base_url_; }

 private:
  std::string base_url_;
  std::string drive_id_;
  model::DeviceToken token_;
  std::shared_ptr<runtime::Clock> clock_;
  std::shared_ptr<net::Client> client_;
};

// The message of a refused answer: the "error" member of a JSON object body when it is a
// non-empty string, else the whole body as text (invalid UTF-8 replaced).
[[nodiscard]] std::string refusal_message(std::string_view body);
// The answer's "x-request-id" when it is 1 to 64 ASCII letters, digits or "-".
[[nodiscard]] std::optional<std::string> usable_request_id(std::optional<std::string_view> value);

}  // namespace vorn::storage
