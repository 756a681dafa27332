// Feeds arbitrary answers to the credentials reader: refusals, never crashes, and a refusal text
// never quotes a string value (a secret sent in the wrong member must not reach a log).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vorn/codec/record.h"
#include "vorn/storage/credentials/credentials.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto r = vorn::storage::read_issued(body);
  if (!r) {
    const auto text = r.error().text();
    for (std::size_t at = text.find("string \""); at != std::string::npos; at = text.find("string \"", at + 1))
      if (text.compare(at + 8, 11, "<redacted>\"") != 0) std::abort();
    return 0;
  }
  // What was read writes back and reads again to the same answer.
  auto again = vorn::storage::read_issued(vorn::codec::to_json(*r));
  if (!again || !(*again == *r)) std::abort();
  (void)r->scoped(std::nullopt).key_set();
  return 0;
}
