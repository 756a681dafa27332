// How the cycle reads the answers that fail: the request id of an answer, and the message of a
// status error.
#pragma once

#include <optional>
#include <string>

#include "vorn/net/http.h"

namespace vorn::sync::cycle {

// The answer's "x-request-id" when it is at most 64 bytes of ASCII letters, digits and hyphens
// (empty included); anything else is as if it were absent.
std::optional<std::string> answer_id(const net::Response& response);

// The status error's message: the body as text (invalid UTF-8 replaced), followed by
// " (request {})" when the answer carries a usable request id and `with_id` is set.
std::string status_message(const net::Response& response, bool with_id);

}  // namespace vorn::sync::cycle
