// The first byte picks a request reader, the rest is its body. No reader may crash or reserve
// memory for a variable part the body does not hold: everything a parsed record owns fits in
// the body it came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "proto/messages.h"

namespace {

using namespace vorn::smb_server;

void within(std::size_t owned, std::size_t body) {
  if (owned > body) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ByteView body(data + 1, size - 1);
  const std::size_t n = body.size();
  switch (data[0] % 13) {
    case 0:
      if (auto r = NegotiateRequest::parse(body)) within(r->dialects.size() * 2, n);
      break;
    case 1:
      if (auto r = SessionSetupRequest::parse(body)) within(r->security_buffer.size(), n);
      break;
    case 2:
      if (auto r = TreeConnectRequest::parse(body)) {
        within(r->path.size(), n);
        (void)r->path_str();
      }
      break;
    case 3:
      if (auto r = CreateRequest::parse(body)) within(r->name.size() + r->create_contexts.size(), n);
      break;
    case 4: (void)CloseRequest::parse(body); break;
    case 5: (void)FlushRequest::parse(body); break;
    case 6:
      if (auto r = ReadRequest::parse(body)) within(r->buffer.size(), n);
      break;
    case 7:
      if (auto r = WriteRequest::parse(body)) within(r->data.size(), n);
      break;
    case 8:
      if (auto r = IoctlRequest::parse(body)) within(r->input.size(), n);
      break;
    case 9:
      if (auto r = QueryDirectoryRequest::parse(body)) within(r->file_name.size(), n);
      break;
    case 10: (void)ChangeNotifyRequest::parse(body); break;
    case 11:
      if (auto r = QueryInfoRequest::parse(body)) within(r->input_buffer.size(), n);
      break;
    case 12:
      if (auto r = SetInfoRequest::parse(body)) within(r->buffer.size(), n);
      break;
  }
  return 0;
}
