// Request headers from arbitrary text: the seq and the request are read without fault, and a
// request that reads, written back, reads equal (under the seq it was written with).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vorn/fskit/request.h"

using namespace vorn::fskit;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto seq = read_seq(text);
  auto reading = read_header(text);
  if (reading.seq != seq) std::abort();
  if (!reading.request) return 0;
  // A header that reads as a request has a seq.
  if (!seq) std::abort();
  (void)debug(*reading.request);
  const std::string back = write_request(*seq, *reading.request);
  auto again = read_header(back);
  if (!again.request || !(*again.request == *reading.request) || again.seq != seq) std::abort();
  return 0;
}
