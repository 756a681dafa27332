// The sync server's answers come from the network: any bytes must read as each record or be
// refused, never crash or allocate without bound; what reads must write back to JSON that reads
// as the same record. The first byte chooses the reader, the rest is the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vorn/meta/wal.h"
#include "vorn/sync/wire.h"

namespace {

template <class T>
void round_trip(std::string_view body) {
  auto r = vorn::sync::wire::read<T>(body);
  if (!r) {
    (void)r.error().text();
    return;
  }
  auto again = vorn::sync::wire::read<T>(vorn::codec::to_json(*r));
  if (!again || !(*again == *r)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  using namespace vorn::sync;
  switch (data[0] % 8) {
    case 0: round_trip<Accepted>(body); break;
    case 1: round_trip<Refused>(body); break;
    case 2: round_trip<wire::Head>(body); break;
    case 3: round_trip<Page>(body); break;
    case 4: round_trip<Moved>(body); break;
    case 5: round_trip<Push>(body); break;
    case 6: round_trip<vorn::meta::GlobalRecord>(body); break;
    default: round_trip<vorn::meta::WalRecord>(body); break;
  }
  return 0;
}
