// Refusal texts of records that carry secrets: the codec quotes a found string value in its
// "invalid type" and "invalid value" texts, which for a malformed credentials or keys answer may
// be a secret in the wrong member. These helpers keep the house templates and drop the value.
#pragma once

#include <string>
#include <string_view>

#include "vorn/codec/error.h"

namespace vorn::storage::detail {

// `text` with the contents of every `string "..."` replaced by <redacted>.
std::string redact_quoted_strings(std::string_view text);
// The error's full text (with its position), redacted.
std::string redacted_text(const codec::Error& e);
// An error whose message is the redacted full text (position included).
codec::Error redacted(const codec::Error& e);

}  // namespace vorn::storage::detail
