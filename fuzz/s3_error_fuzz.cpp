// Feeds arbitrary bytes to the S3 error-body reader and the bucket-URL reader. Whatever the
// input, the reader stays within its limits and what it keeps is clean: a visible-ASCII code, a
// valid UTF-8 message without control characters, each within its length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "s3_wire.h"
#include "vorn/base/utf8.h"

namespace {
void require(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace s3 = vorn::storage::s3;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto body = s3::read_error_body(text)) {
    require(size <= s3::error_body_max_bytes);
    require(!body->code.empty() && body->code.size() <= s3::error_code_max_bytes);
    for (char c : body->code) require(c > ' ' && c <= '~');
    require(body->message.size() <= s3::error_message_max_bytes);
    require(vorn::base::utf8::valid(body->message));
    for (char c : body->message) require(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
    require(body->request_id.size() <= s3::request_id_max_bytes);
  }
  if (auto url = s3::parse_bucket_url(text)) {
    require(!url->host.empty() && !url->bucket.empty() && url->port != 0);
    (void)url->text();
  }
  return 0;
}
